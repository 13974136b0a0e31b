#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "platform/LogFiles.h"
#include "platform/Platform.h"
#include "platform/posix/UniqueFd.h"

namespace nelvo::platform {

namespace {

// The system itself gives up after 40 links in one path; so do we.
constexpr int kMaxLinks = 40;

std::deque<std::string> SplitNames(const std::string& path) {
    std::vector<std::string> names = SplitNonEmpty(path, '/');
    return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

std::string Quoted(const std::string& path) {
    return "\"" + (path.empty() ? std::string("/") : path) + "\"";
}

bool Fail(LogFileError& error, LogFileError::Kind kind, std::string text) {
    error.kind = kind;
    error.text = std::move(text);
    return false;
}

bool Refuse(LogFileError& error, std::string why) {
    return Fail(error, LogFileError::Kind::Refused, std::move(why));
}

bool FailWithSystemError(LogFileError& error, LogFileError::Kind kind) {
    return Fail(error, kind, LastErrorMessage());
}

int OpenAt(int at, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(at, name.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool ReadLinkAt(int at, const std::string& name, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(at, name.c_str(), buffer, sizeof buffer);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// Walks from the root to the folder (an absolute path) one name at a time, so that no link is
// followed unless it passed the owner check, and answers the folder opened. The folders on the
// way may belong to anyone: each step opens the very folder it looked at, so a folder swapped
// behind our back is either refused at the end or is still ours.
bool OpenFolder(const std::string& folder, bool create, UniqueFd& result, LogFileError& error) {
    const uid_t me = ::geteuid();
    std::vector<UniqueFd> open;
    std::vector<std::string> shown;  // the path of each open folder, for the messages
    open.emplace_back(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    shown.emplace_back();
    if (open.back().Get() < 0) return FailWithSystemError(error, LogFileError::Kind::Folder);

    std::deque<std::string> names = SplitNames(folder);
    int detours = 0;  // links followed and folders created by a racing peer
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (open.size() > 1) {
                open.pop_back();
                shown.pop_back();
            }
            continue;
        }
        const int at = open.back().Get();
        const std::string here = shown.back() + "/" + name;
        struct stat info {};
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create)
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST)
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            if (++detours > kMaxLinks) {
                errno = ELOOP;
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            }
            names.push_front(name);  // look again at what is there now
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (info.st_uid != me && info.st_uid != 0)
                return Refuse(error, "link " + Quoted(here) + " belongs to another user");
            std::string target;
            if (++detours > kMaxLinks) errno = ELOOP;
            if (detours > kMaxLinks || !ReadLinkAt(at, name, target))
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            if (!target.empty() && target.front() == '/') {
                open.resize(1);
                shown.resize(1);
            }
            const std::deque<std::string> parts = SplitNames(target);
            names.insert(names.begin(), parts.begin(), parts.end());
            continue;
        }
        UniqueFd next(OpenAt(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0) return FailWithSystemError(error, LogFileError::Kind::Folder);
        open.push_back(std::move(next));
        shown.push_back(here);
    }

    struct stat info {};
    if (::fstat(open.back().Get(), &info) != 0)
        return FailWithSystemError(error, LogFileError::Kind::Folder);
    if (info.st_uid != me)
        return Refuse(error, "folder " + Quoted(shown.back()) + " belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refuse(error, "folder " + Quoted(shown.back()) + " is writable by other users");
    result = std::move(open.back());
    return true;
}

// The opening, with the error filled in by the checks on the way.
bool OpenInto(const std::string& path, File::Mode mode, File& file, LogFileError& error) {
    const std::size_t slash = path.rfind('/');
    error.folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (mode == File::Mode::Read || name.empty()) {
        errno = mode == File::Mode::Read ? EINVAL : EISDIR;
        return FailWithSystemError(error, LogFileError::Kind::File);
    }

    std::string folder = error.folder;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return FailWithSystemError(error, LogFileError::Kind::File);
        folder = std::string(cwd) + "/" + folder;
    }
    const bool existingOnly = mode == File::Mode::Write;
    UniqueFd dir;
    if (!OpenFolder(folder, !existingOnly, dir, error)) {
        // Without folder creation a missing folder means the file itself is gone.
        if (existingOnly && error.kind == LogFileError::Kind::Folder)
            error.kind = LogFileError::Kind::File;
        return false;
    }

    // Non-blocking, so that a pipe planted under the name cannot stop the logging thread.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (!existingOnly) flags |= O_CREAT;
    if (mode == File::Mode::Append) flags |= O_APPEND;
    UniqueFd fd(OpenAt(dir.Get(), name, flags, 0600));
    if (fd.Get() < 0) {
        if (errno == ELOOP) return Refuse(error, Quoted(path) + " is a symbolic link");
        return FailWithSystemError(error, LogFileError::Kind::File);
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return FailWithSystemError(error, LogFileError::Kind::File);
    if (!S_ISREG(info.st_mode)) return Refuse(error, Quoted(path) + " is not a regular file");
    if (info.st_uid != ::geteuid()) return Refuse(error, Quoted(path) + " belongs to another user");
    if (info.st_nlink > 1) return Refuse(error, Quoted(path) + " has another name (a hard link)");
    // Emptied only now: truncating before the checks would empty a file that is not ours.
    if (mode == File::Mode::Create && ::ftruncate(fd.Get(), 0) != 0)
        return FailWithSystemError(error, LogFileError::Kind::File);
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return FailWithSystemError(error, LogFileError::Kind::File);
    file.Adopt(fd.Release());
    return true;
}

}  // namespace

TResult<File, LogFileError> OpenLogFile(const std::string& path, File::Mode mode) {
    File file;
    LogFileError error;
    if (!OpenInto(path, mode, file, error)) return TFailure{std::move(error)};
    return file;
}

bool IsEmptyLogFile(const std::string& path, std::string_view mark) {
    struct stat info {};
    // Nothing visible under the name: the opening will create it or say why it cannot.
    if (::lstat(path.c_str(), &info) != 0) return true;
    if (!S_ISREG(info.st_mode)) return true;
    if (info.st_size == 0) return true;
    if (mark.empty() || info.st_size != static_cast<off_t>(mark.size())) return false;
    UniqueFd fd(OpenAt(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    std::string head(mark.size(), '\0');
    ssize_t n;
    do {
        n = ::read(fd.Get(), head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(mark.size()) && head == mark;
}

}  // namespace nelvo::platform
