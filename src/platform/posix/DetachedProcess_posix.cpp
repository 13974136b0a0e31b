// A child in a session of its own. A close-on-exec pipe tells whether the program really runs:
// the child writes its errno into it when the exec fails, and a successful exec closes it
// unwritten.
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
    int step = 0;  // 2: exec
    int error = 0;
};

[[noreturn]] void ReportAndExit(int pipeFd, int step) {
    const ChildFailure failure{step, errno};
    // Nothing left to do if the parent is no longer reading.
    [[maybe_unused]] const ssize_t n = ::write(pipeFd, &failure, sizeof failure);
    ::_exit(127);
}

// The child: a clean start for a program that is not ours. The signal mask and ignored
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

TResult<int> StartChild(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || program.front() != '/')
        return TFailure{"not an absolute program path: " + program};
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);

    UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd.Valid()) return TFailure{"cannot open /dev/null: " + LastErrorMessage()};
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return TFailure{"cannot make a pipe: " + LastErrorMessage()};
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    const pid_t child = ::fork();
    if (child < 0) return TFailure{"cannot fork: " + LastErrorMessage()};
    if (child == 0) {
        ::setsid();  // the program's own session: our terminal and process group are not its
        ExecProgram(writeEnd.Get(), nullFd.Get(), argv[0], argv.data());
    }
    writeEnd.Reset();  // the child's copy is the only writer left
    ChildFailure failure;
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n =
            ::read(readEnd.Get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The exec closed the pipe unwritten: the program runs.
    if (got == 0) return static_cast<int>(child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure) return TFailure{"the starting process ended without a full report"};
    return TFailure{"cannot run " + program + ": " + ErrorMessage(failure.error)};
}

TResult<TStartedProgram> StartInstaller(const std::string& path,
                                        const std::vector<std::string>& args) {
    // A word of letters, digits and the shell's inert punctuation stays as written, so the log
    // shows the arguments as a person would type them; any other word is quoted.
    const auto word = [](const std::string& text) {
        const bool plain =
            !text.empty() && text.find_first_not_of(
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "0123456789_@%+=:,./-") == std::string::npos;
        return plain ? text : ShellQuote(text);
    };
    std::string command = ShellQuote(path);
    for (const std::string& arg : args) command += " " + word(arg);
    TResult<int> child = StartChild("/bin/sh", {"-c", command});
    if (!child) return TFailure{child.Error()};
    return TStartedProgram{*child, "/bin/sh -c " + command};
}

std::optional<TChildEnd> ChildEnded(int pid) {
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    if (got < 0) return TChildEnd{-1, "not a child of ours: " + LastErrorMessage()};
    if (WIFEXITED(status))
        return TChildEnd{WEXITSTATUS(status), "exit code " + std::to_string(WEXITSTATUS(status))};
    if (WIFSIGNALED(status)) return TChildEnd{-1, "signal " + std::to_string(WTERMSIG(status))};
    return TChildEnd{-1, "status " + std::to_string(status)};
}

}  // namespace nelvo::platform
