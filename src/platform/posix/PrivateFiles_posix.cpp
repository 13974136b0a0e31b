#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "platform/posix/UniqueFd.h"

namespace nelvo::platform {

namespace {

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int OpenNew(const std::string& path, mode_t mode = 0600) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

TStatus MakePrivateFolder(const std::string& folder) {
    auto fail = [&](const char* what) {
        return TFailure{std::string(what) + " " + folder + ": " + LastErrorMessage()};
    };
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("Cannot create");
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail("Cannot inspect");
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return TFailure{"Not a private folder of this user: " + folder};
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail("Cannot protect");
    return {};
}

CreateResult CreatePrivateFile(const std::string& path, const std::string& text) {
    UniqueFd fd(OpenNew(path));
    if (!fd.Valid()) return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
    if (!WriteAll(fd.Get(), text) || !fd.Close()) return CreateResult::Failed;
    return CreateResult::Created;
}

UniqueFd OpenNewPrivateFile(const std::string& path, bool executable) {
    UniqueFd fd(OpenNew(path, executable ? 0700 : 0600));
    // The mode asked for passes through the umask; an owner-only file needs no more than that,
    // but a umask that takes the owner's own rights away would leave an installer unrunnable.
    if (fd.Valid() && ::fchmod(fd.Get(), executable ? 0700 : 0600) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        fd.Reset();
        errno = error;
    }
    return fd;
}

TResult<std::string> UserCacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string folder;
    if (cache && cache[0] == '/') {
        folder = cache;
    } else {
        const std::string home = HomeFolder();
        if (home.empty()) return TFailure{"No home folder for the cache folder"};
        folder = home + "/.cache";
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return TFailure{"Cannot create " + folder + ": " + LastErrorMessage()};
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        return TFailure{"Not a cache folder of this user closed to others: " + folder};
    }
    return folder;
}

bool WritePrivateFileAtomic(const std::string& path, const std::string& text) {
    const std::string staging = path + ".new";
    ::unlink(staging.c_str());  // left over by a run that died while writing
    UniqueFd fd(OpenNew(staging));
    if (!fd.Valid()) return false;
    if (!WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0 || !fd.Close()) return false;
    return ::rename(staging.c_str(), path.c_str()) == 0;
}

std::string MakeTempFolder(const std::string& base, const std::string& prefix) {
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

bool RemoveEmptyFolder(const std::string& folder) {
    return ::rmdir(folder.c_str()) == 0;
}

FileLock::FileLock(const std::string& path)
    : handle_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (!handle_.Valid()) {
        error_ = "Cannot open lock file " + path + ": " + LastErrorMessage();
        return;
    }
    while (::flock(handle_.Get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = "Cannot lock " + path + ": " + LastErrorMessage();
        handle_.Reset();
        return;
    }
}

// Closing the descriptor (the member's end) releases the lock.
FileLock::~FileLock() = default;

bool IsPrivateEntry(const std::string& path, bool folder) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    return info.st_uid == CurrentUserId() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool EntryExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int timeoutMs) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {false, LastErrorMessage()};
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing to read: a program that would ask (a database's password) fails at once
        // instead of waiting on the terminal, or on nothing, for ever.
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
        ::dup2(writeEnd.Get(), STDOUT_FILENO);
        ::dup2(writeEnd.Get(), STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    writeEnd.Reset();  // the child's copy is the only writer left: its end is our end of file
    RunResult result;
    if (pid < 0) return {false, LastErrorMessage()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool reaped = false;
    bool killed = false;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd ready{readEnd.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (polled < 0 && errno == EINTR) continue;
        // Out of time: the output is left; whether the program has ended decides below.
        if (polled == 0) break;
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    // A program that has ended while something it started still holds its output open has its
    // answer; one still running at the deadline is stopped.
    while (!reaped) {
        const pid_t got = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (got == pid) {
            reaped = true;
        } else if (got < 0 && errno != EINTR) {
            break;
        } else if (got == 0 && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        } else if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    result.ok = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (killed)
        result.output += (result.output.empty() ? "" : "\n") + program + " did not end within " +
                         std::to_string(timeoutMs) + " ms and was stopped";
    return result;
}

ScopedSigPipeBlock::ScopedSigPipeBlock() = default;

// A SIGPIPE raised while the block lived would act the moment the former mask returns: take it
// away first, unless an outer block still holds SIGPIPE back.
ScopedSigPipeBlock::~ScopedSigPipeBlock() {
    if (!block_.HeldBefore()) block_.TakePending();
}

}  // namespace nelvo::platform
