// A detached start is a double fork: the intermediate child starts the program and ends at once,
// so the program is handed to the system's reaper and we wait only for the intermediate one. A
// close-on-exec pipe tells whether the program really runs: the grandchild writes its errno into
// it when the exec fails, and a successful exec closes it unwritten.
//
// Between fork and exec the children of a threaded process may call only async-signal-safe
// functions, so everything they need (arguments, environment, /dev/null) is prepared before.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/DetachedProcess.h"
#include "platform/Platform.h"
#include "platform/posix/UniqueFd.h"

extern char** environ;

namespace nelvo::platform {

namespace {

// What a child reports through the pipe: the step that failed and its errno.
struct ChildFailure {
    int step = 0;  // 1: fork of the grandchild, 2: exec
    int error = 0;
};

[[noreturn]] void ReportAndExit(int pipeFd, int step) {
    const ChildFailure failure{step, errno};
    // Nothing left to do if the parent is no longer reading.
    [[maybe_unused]] const ssize_t n = ::write(pipeFd, &failure, sizeof failure);
    ::_exit(127);
}

// The grandchild: a clean start for a program that is not ours. The signal mask and ignored
// signals are inherited through exec (our threads hold back the termination signals), as are
// descriptors without close-on-exec; a listener socket left open in a long-running installer
// would keep our port taken after we end.
[[noreturn]] void ExecProgram(int pipeFd, int nullFd, const char* program, char* const argv[]) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The report pipe must not be one of the three standard descriptors replaced below.
    const int keep = pipeFd > 2 ? pipeFd : ::fcntl(pipeFd, F_DUPFD_CLOEXEC, 3);
    if (keep < 0) ReportAndExit(pipeFd, 2);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(nullFd, fd);
    // Everything else but the report pipe goes; the pipe closes itself on exec.
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    ::execve(program, argv, environ);
    ReportAndExit(keep, 2);
}

}  // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   std::string& error) {
    if (program.empty() || program.front() != '/') {
        error = "not an absolute program path: " + program;
        return false;
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);

    UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd.Valid()) {
        error = "cannot open /dev/null: " + LastErrorMessage();
        return false;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = "cannot make a pipe: " + LastErrorMessage();
        return false;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        error = "cannot fork: " + LastErrorMessage();
        return false;
    }
    if (child == 0) {
        ::setsid();  // the program's own session: our terminal and process group are not its
        const pid_t grandchild = ::fork();
        if (grandchild < 0) ReportAndExit(writeEnd.Get(), 1);
        if (grandchild == 0) ExecProgram(writeEnd.Get(), nullFd.Get(), argv[0], argv.data());
        ::_exit(0);
    }
    writeEnd.Reset();  // the children's copies are the only writers left
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildFailure failure;
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n =
            ::read(readEnd.Get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The exec closed the pipe unwritten, and the intermediate child ended as planned.
    if (got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (got < sizeof failure) {
        error =
            "the starting process ended without a report (status " + std::to_string(status) + ")";
        return false;
    }
    error = std::string(failure.step == 1 ? "cannot fork: " : "cannot run " + program + ": ") +
            ErrorMessage(failure.error);
    return false;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace nelvo::platform
