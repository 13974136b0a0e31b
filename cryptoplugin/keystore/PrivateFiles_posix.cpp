/*
 * Creates and replaces this user's key store files and folders on POSIX systems with owner-only
 * modes (0600 for files, 0700 for folders), and reports whether a folder is private. Content is
 * first written under a hidden temporary name beside the target, flushed with fsync and then moved
 * into place with rename, so the final name shows either the old entry or the complete new one.
 * FileDescriptor and TemporaryFolder close or delete what they hold when an exception leaves
 * early, which is why the functions can simply throw through Fail.
 */
#include "keystore/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nelvo::cryptoplugin {

namespace fs = std::filesystem;

namespace {

// Every failure becomes a KeyStoreIoError joining the action, the path and strerror of the error
// code; callers pass errno straight after the failing call, before anything else can change it.
[[noreturn]] void Fail(const std::string& what, const fs::path& path, int error) {
    throw KeyStoreIoError(what + " " + path.string() + ": " + std::strerror(error));
}

// Owns one descriptor and closes it on destruction; a negative value, as a failed open gives, is
// held but never closed. Release hands the descriptor back so the caller can close it and check
// the result.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void WriteAll(int fd, std::string_view text, const fs::path& path) {
    // write may accept only part of the text, so the loop drops what went out and writes the rest;
    // EINTR just repeats the call.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write", path, errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The folder's entry list must reach the disk too, or a rename may be lost in a crash.
void SyncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or synced is passed over without an error.
    if (fd.Get() >= 0) ::fsync(fd.Get());
}

void WriteNewFile(const fs::path& file, std::string_view text) {
    // With O_EXCL the open fails if the name already exists, even as a symbolic link, so nothing
    // is written through an entry someone else left there; the umask may narrow 0600 further.
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) Fail("cannot create", file, errno);
    WriteAll(fd.Get(), text, file);
    if (::fsync(fd.Get()) != 0) Fail("cannot sync", file, errno);
    // Release comes first so the destructor does not close the descriptor a second time; close is
    // checked because a write error may be reported only there.
    if (::close(fd.Release()) != 0) Fail("cannot close", file, errno);
}

// A temporary name beside the final one, hidden from listings by its leading dot.
std::string TemporaryPattern(const fs::path& path) {
    // For /home/u/keys/a.pem this gives /home/u/keys/.a.pem.tmp-XXXXXX, whose six X's mkstemp or
    // mkdtemp replace; staying in the same folder keeps the later rename on one file system.
    return (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
}

// Deletes the tree at path on destruction unless keep is set; errors in that cleanup are ignored
// because a destructor must not throw.
struct TemporaryFolder {
    fs::path path;
    bool keep = false;
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!keep && !path.empty()) fs::remove_all(path, ignored);
    }
};

}  // namespace

// Creates missing parents first through recursion, each with mode 0700. A folder that already
// exists keeps whatever mode it has, and an existing entry that is not a folder fails with
// ENOTDIR.
void EnsurePrivateDirectory(const fs::path& folder) {
    if (folder.empty()) return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) Fail("not a folder:", folder, ENOTDIR);
        return;
    }
    // The root is its own parent, so this check ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        EnsurePrivateDirectory(folder.parent_path());
    }
    // EEXIST is accepted because another process may create the folder between the stat above and
    // this mkdir.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot create", folder, errno);
}

void WritePrivateFileAtomically(const fs::path& file, std::string_view text) {
    std::string pattern = TemporaryPattern(file);
    // mkstemp rewrites the X's in pattern and creates the file exclusively, so pattern afterwards
    // holds the real temporary name.
    FileDescriptor fd(::mkstemp(pattern.data()));
    if (fd.Get() < 0) Fail("cannot create a temporary file for", file, errno);
    const fs::path temporary = pattern;
    // From here on any failure unlinks the temporary file and rethrows the same exception.
    try {
        ::fchmod(fd.Get(), 0600);
        WriteAll(fd.Get(), text, temporary);
        if (::fsync(fd.Get()) != 0) Fail("cannot sync", temporary, errno);
        if (::close(fd.Release()) != 0) Fail("cannot close", temporary, errno);
        if (::rename(temporary.c_str(), file.c_str()) != 0) Fail("cannot rename into", file, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    SyncFolder(file.parent_path());
}

// Returns false, leaving the existing folder untouched, when an entry that rename will not replace
// already holds the name; the half-built temporary folder then goes with temporary's destructor.
bool CreatePrivateFolderAtomically(const fs::path& folder, const std::vector<NamedText>& files) {
    std::string pattern = TemporaryPattern(folder);
    if (::mkdtemp(pattern.data()) == nullptr)
        Fail("cannot create a temporary folder for", folder, errno);
    TemporaryFolder temporary{pattern};
    ::chmod(temporary.path.c_str(), 0700);
    // WriteNewFile opens with O_EXCL, so two entries in files with the same name make this throw
    // and the temporary folder is removed.
    for (const NamedText& file : files) WriteNewFile(temporary.path / file.name, file.text);
    SyncFolder(temporary.path);
    // rename() refuses to replace a folder that holds anything, which is what keeps two
    // writers of the same container name from overwriting each other.
    if (::rename(temporary.path.c_str(), folder.c_str()) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY) return false;
        Fail("cannot rename into", folder, errno);
    }
    // Set only after the rename succeeds, so the destructor leaves the temporary name alone once
    // its contents have moved.
    temporary.keep = true;
    SyncFolder(folder.parent_path());
    return true;
}

// Returns false when folder does not exist; the empty reserved folder is then removed by
// temporary's destructor. On success the old contents are deleted only after their name is gone.
bool RemovePrivateFolderAtomically(const fs::path& folder) {
    std::string pattern = TemporaryPattern(folder);
    if (::mkdtemp(pattern.data()) == nullptr)
        Fail("cannot create a temporary folder for", folder, errno);
    // rename() replaces the empty temporary folder in one step.
    TemporaryFolder temporary{pattern};
    if (::rename(folder.c_str(), temporary.path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        Fail("cannot remove", folder, errno);
    }
    SyncFolder(folder.parent_path());
    return true;  // the temporary folder, now holding the old one, goes with `temporary`
}

// stat follows symbolic links, so a link to a private folder counts as that folder, and any stat
// failure, not only a missing entry, reports Absent. OpenToOthers means the owner is not the
// effective user or that group or others may write; read permission is not checked.
FolderState InspectPrivateFolder(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return FolderState::Absent;
    if (!S_ISDIR(info.st_mode)) return FolderState::NotAFolder;
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return FolderState::OpenToOthers;
    return FolderState::Private;
}

}  // namespace nelvo::cryptoplugin
