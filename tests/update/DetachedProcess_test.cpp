// Starting the installer: a program in a session of its own that starts clean (no inherited
// signal mask, descriptors or terminal input), whose end we see, and which gets its path through
// the command interpreter intact whatever characters the path holds.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/DetachedProcess.h"
#include "platform/PrivateFiles.h"
#include "update/UpdateTestSupport.h"

namespace nelvo::test {
namespace {

// The marker the stand-in installer writes: its arguments in order, and its facts by name.
struct Started {
    std::vector<std::string> args;
    std::map<std::string, std::string> facts;
};

Started ReadMarker(const std::string& program) {
    Started started;
    std::string text = ReadFile(program + ".args");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        const std::size_t equals = line.find('=');
        if (line.rfind("arg=", 0) == 0)
            started.args.push_back(line.substr(4));
        else if (equals != std::string::npos)
            started.facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return started;
}

// A copy of the stand-in installer in a folder whose name needs quoting (on Windows, where a
// name holds no double quote, one that the command interpreter would act on).
std::string CopyInstaller(const TempDir& dir) {
#ifdef _WIN32
    const std::string folder = dir / "it's a %folder% & ^x";
    const std::string path = folder + "\\setup.exe";
#else
    const std::string folder = dir / "it's a \"folder\" $HOME";
    const std::string path = folder + "/setup";
#endif
    std::filesystem::create_directory(std::filesystem::u8path(folder));
    std::filesystem::copy_file(std::filesystem::u8path(InstallerFile),
                               std::filesystem::u8path(path));
    return path;
}

class DetachedStart : public UpdateTest {};

// Waits for the child's end as the update thread does: looking, never blocking.
bool WaitForEnd(int pid, platform::TChildEnd& end) {
    return Eventually([&] {
        const std::optional<platform::TChildEnd> ended = platform::ChildEnded(pid);
        if (ended) end = *ended;
        return ended.has_value();
    });
}

#ifndef _WIN32
TEST_F(DetachedStart, ProgramStartsCleanInItsOwnSessionAndItsEndIsSeen) {
    const std::string program = CopyInstaller(dir_);
    const std::vector<std::string> args = {"a b", "it's", "$HOME", "", "--mode"};
    ScopedEnv exitCode("NELVO_TEST_INSTALLER_EXIT", "7");
    // What a thread of the host looks like: termination signals held back, and a descriptor
    // opened without close-on-exec.
    std::optional<TResult<int>> child;
    std::thread starter([&] {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        const int leaky = ::open("/dev/null", O_RDONLY);
        child = platform::StartChild(program, args);
        ::close(leaky);
    });
    starter.join();
    ASSERT_TRUE(*child) << child->Error();
    const int pid = **child;
    platform::TChildEnd end;
    ASSERT_TRUE(WaitForEnd(pid, end));
    EXPECT_EQ(end.exitCode, 7);
    EXPECT_EQ(end.how, "exit code 7");
    EXPECT_FALSE(end.Succeeded());
    const Started started = ReadMarker(program);
    EXPECT_EQ(started.args, args);
    EXPECT_EQ(started.facts.at("sigterm-blocked"), "0");
    EXPECT_EQ(started.facts.at("fds"), "0,1,2");
    EXPECT_EQ(started.facts.at("stdin"), "/dev/null");
    EXPECT_EQ(started.facts.at("session"), std::to_string(pid));
    EXPECT_EQ(started.facts.at("parent"), std::to_string(getpid()));
    // Its end was collected: no child of ours is left, running or as a zombie.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
#endif

#ifndef _WIN32
TEST_F(DetachedStart, EndsAreTold) {
    const struct {
        const char* script;
        int exitCode;
        const char* how;
    } cases[] = {
        {"exit 0", 0, "exit code 0"},
        {"exit 126", 126, "exit code 126"},
        {"kill -9 $$", -1, "signal 9"},
    };
    for (const auto& c : cases) {
        const TResult<int> pid = platform::StartChild("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(pid) << pid.Error();
        platform::TChildEnd end;
        ASSERT_TRUE(WaitForEnd(*pid, end)) << c.script;
        EXPECT_EQ(end.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(end.how, c.how);
        EXPECT_EQ(end.Succeeded(), c.exitCode == 0);
    }
    // A process id that is not ours (any more) counts as ended, with the reason.
    const std::optional<platform::TChildEnd> end = platform::ChildEnded(1);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how.rfind("not a child of ours", 0), 0u) << end->how;
}
#endif

#ifndef _WIN32
TEST_F(DetachedStart, ProgramThatCannotRunIsReported) {
    const std::string notExecutable = dir_ / "setup.txt";
    WriteFile(notExecutable, "#!/bin/sh\n");
    const struct {
        std::string program;
        const char* reason;
    } cases[] = {
        {"setup", "not an absolute program path: setup"},
        {dir_ / "missing", "No such file or directory"},
        {notExecutable, "Permission denied"},
    };
    for (const auto& c : cases) {
        const TResult<int> pid = platform::StartChild(c.program, {});
        ASSERT_FALSE(pid) << c.program;
        EXPECT_NE(pid.Error().find(c.reason), std::string::npos) << pid.Error();
    }
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}
#endif

#ifdef _WIN32
// Windows splits one command line again in the child: every argument must come back as given,
// the awkward ones too, and the child's end and exit code are seen.
TEST_F(DetachedStart, ArgumentsArriveAsGivenAndTheEndIsSeen) {
    const std::string program = CopyInstaller(dir_);
    const std::vector<std::string> args = {
        "a b", "it's", "%PATH%", "", "--mode", "say \"hi\"", "trailing\\", "x & y ^ z", "ünïcode"};
    ScopedEnv exitCode("NELVO_TEST_INSTALLER_EXIT", "7");
    const TResult<int> child = platform::StartChild(program, args);
    ASSERT_TRUE(child) << child.Error();
    platform::TChildEnd end;
    ASSERT_TRUE(WaitForEnd(*child, end));
    EXPECT_EQ(end.exitCode, 7);
    EXPECT_EQ(end.how, "exit code 7");
    EXPECT_FALSE(end.Succeeded());
    EXPECT_EQ(ReadMarker(program).args, args);
}

TEST_F(DetachedStart, ProgramThatCannotRunIsReported) {
    const std::string notExecutable = dir_ / "setup.txt";
    WriteFile(notExecutable, "not a program");
    const struct {
        std::string program;
        std::string reason;
    } cases[] = {
        {"setup.exe", "not an absolute program path: setup.exe"},
        {dir_ / "missing.exe", platform::ErrorMessage(2)},  // ERROR_FILE_NOT_FOUND
        {notExecutable, ""},                                // the system's words vary: any refusal
    };
    for (const auto& c : cases) {
        const TResult<int> pid = platform::StartChild(c.program, {});
        ASSERT_FALSE(pid) << c.program;
        EXPECT_NE(pid.Error().find(c.reason), std::string::npos) << pid.Error();
    }
}
#endif

TEST_F(DetachedStart, InstallerRunsWithTheUnattendedArgumentsFromAnyPath) {
    const std::string program = CopyInstaller(dir_);
    TUpdateThread thread(TUpdateConfig{});
    ASSERT_TRUE(thread.RunInstaller(program));
    ASSERT_TRUE(Eventually([&] { return platform::FileExists(program + ".args"); }));
    EXPECT_EQ(ReadMarker(program).args,
              (std::vector<std::string>{"--mode", "unattended", "--unattendedmodeui", "none"}));
}

TEST_F(DetachedStart, InstallerGetsEveryArgumentAsGivenAndTheLogTheCommand) {
    const std::string program = CopyInstaller(dir_);
    const struct {
        std::vector<std::string> args;
        std::string commandTail;  // after the quoted path; empty: not checked
    } cases[] = {
        {{"--mode", "unattended", "--unattendedmodeui", "none"},
         " --mode unattended --unattendedmodeui none"},
#ifdef _WIN32
        {{"a b", "it's", "%HOME%", "", "say \"hi\"", "x;y"},
         " \"a b\" it's %HOME% \"\" \"say \\\"hi\\\"\" x;y"},
#else
        {{"a b", "it's", "$HOME", "", "`id`", "x;y"}, " 'a b' 'it'\\''s' '$HOME' '' '`id`' 'x;y'"},
#endif
    };
    for (const auto& c : cases) {
        std::filesystem::remove(program + ".args");
        const TResult<platform::TStartedProgram> child = platform::StartInstaller(program, c.args);
        ASSERT_TRUE(child) << child.Error();
#ifdef _WIN32
        EXPECT_EQ(child->command, "\"" + program + "\"" + c.commandTail);
#else
        EXPECT_EQ(child->command, "/bin/sh -c " + platform::ShellQuote(program) + c.commandTail);
#endif
        platform::TChildEnd end;
        ASSERT_TRUE(WaitForEnd(child->pid, end));
        EXPECT_EQ(ReadMarker(program).args, c.args);
    }
}

#ifndef _WIN32
TEST(ShellQuote, EveryTextComesBackFromTheShellAsItWas) {
    const std::vector<std::string> texts = {
        "plain", "",      "a b",         "it's", "''", "$HOME",      "`id`",      "$(id)",
        "a\\b",  "\"q\"", "line\nbreak", "-n",   "*",  "; rm -rf x", "tab\there", "ünïcode"};
    for (const std::string& text : texts) {
        const platform::RunResult run =
            platform::RunProgram("/bin/sh", {"-c", "printf '%s' " + platform::ShellQuote(text)});
        EXPECT_TRUE(run.ok) << text;
        EXPECT_EQ(run.output, text);
    }
}
#endif

}  // namespace
}  // namespace nelvo::test
