// The front of the per-user installer file: a small program that carries the product's version
// record (the update check reads it before it runs the file), then an archive of what gets
// installed, then a trailer. Before anything is unpacked the whole file is checked against the
// digest in its trailer, so a damaged or truncated download is refused before anything is
// touched. The archive is unpacked into a private temporary folder and its install script runs
// there with this program's arguments; the folder goes when the script ends.
//
// Trailer, the last 56 bytes: "NLVSETUP", the archive's offset and size (64-bit little-endian),
// and the SHA-256 of every byte before the end of the archive.
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[8] = {'N', 'L', 'V', 'S', 'E', 'T', 'U', 'P'};
constexpr std::size_t kTrailerBytes = 8 + 8 + 8 + 32;
constexpr const char* kName = "nelvo-host installer";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int Fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
    return 1;
}

bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (count > 0) {
        const ssize_t got = ::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t LittleEndian64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

struct Archive {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The archive's place, once the file's digest matches its trailer; an error text otherwise.
bool CheckFile(int fd, Archive& archive, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error = std::strerror(errno), false;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char trailer[kTrailerBytes];
    if (fileSize < kTrailerBytes ||
        !ReadAt(fd, fileSize - kTrailerBytes, trailer, sizeof trailer) ||
        std::memcmp(trailer, kMagic, sizeof kMagic) != 0)
        return error = "the file is damaged or truncated (no trailer)", false;
    archive.offset = LittleEndian64(trailer + 8);
    archive.size = LittleEndian64(trailer + 16);
    const std::uint64_t covered = fileSize - kTrailerBytes;
    if (archive.offset > covered || archive.size != covered - archive.offset || archive.size == 0)
        return error = "the file is damaged or truncated (sizes do not match)", false;

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return error = "SHA-256 is not available", false;
    std::vector<unsigned char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < covered;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), covered - at));
        if (!ReadAt(fd, at, buffer.data(), chunk))
            return error = "the file cannot be read: " + std::string(std::strerror(errno)), false;
        EVP_DigestUpdate(digest.get(), buffer.data(), chunk);
        at += chunk;
    }
    unsigned char sum[32];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), sum, &length) != 1 || length != sizeof sum ||
        std::memcmp(sum, trailer + 24, sizeof sum) != 0)
        return error = "the file is damaged (its checksum does not match)", false;
    return true;
}

// Runs argv with the archive's bytes on its standard input; its exit status, or -1.
int PipeArchive(int fd, const Archive& archive, const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipeFds[0], STDIN_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipeFds[0]);
    const int writeEnd = pipeFds[1];
    std::vector<unsigned char> buffer(1 << 20);
    bool written = true;
    for (std::uint64_t at = 0; at < archive.size && written;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), archive.size - at));
        if (!ReadAt(fd, archive.offset + at, buffer.data(), chunk)) break;
        for (std::size_t done = 0; done < chunk;) {
            const ssize_t put = ::write(writeEnd, buffer.data() + done, chunk - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                written = false;
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        at += chunk;
    }
    ::close(writeEnd);  // the end of the archive for tar
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!written) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunScript(const std::string& script, const std::string& self, char** argv) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args{const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str())};
        for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
        args.push_back(nullptr);
        ::setenv("NELVO_SETUP_FILE", self.c_str(), 1);
        ::execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Removes the unpacked folder whatever happens to the script.
class TempFolder {
public:
    bool Make(std::string& error) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nelvo-setup.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return error = "cannot make a temporary folder: " + std::string(std::strerror(errno)),
                   false;
        path_ = pattern;
        return true;
    }
    ~TempFolder() {
        if (!path_.empty()) ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string SelfPath() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    return n > 0 ? path.substr(0, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int, char** argv) {
    // A tar that stops reading must not end this program before it can say so.
    ::signal(SIGPIPE, SIG_IGN);
    // The file as it is now, through one descriptor: checked and unpacked from the same bytes.
    const Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (self.Get() < 0)
        return Fail("cannot open its own file: " + std::string(std::strerror(errno)));
    Archive archive;
    std::string error;
    if (!CheckFile(self.Get(), archive, error)) return Fail(error + "; nothing was changed");
    ::umask(077);
    TempFolder folder;
    if (!folder.Make(error)) return Fail(error + "; nothing was changed");
    if (PipeArchive(self.Get(), archive, {"tar", "-x", "-z", "-f", "-", "-C", folder.Path()}) != 0)
        return Fail("the archive cannot be unpacked; nothing was changed");
    ::umask(022);
    const int status = RunScript(folder.Path() + "/install.sh", SelfPath(), argv);
    if (status < 0) return Fail("the install script cannot be run");
    return status;
}
