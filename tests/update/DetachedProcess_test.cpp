// Starting the installer: a detached program that is nobody's child, starts clean (no inherited
// signal mask, descriptors or terminal input), and gets its path through the command interpreter
// intact whatever characters the path holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A copy of the stand-in installer in a folder whose name needs quoting.
std::string CopyInstaller(const TempDir& dir) {
    const std::string folder = dir / "it's a \"folder\" $HOME";
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/setup";
    std::filesystem::copy_file(InstallerFile, path);
    return path;
}

class DetachedStart : public UpdateTest {};

TEST_F(DetachedStart, ProgramStartsCleanAndLeavesNoChildBehind) {
    const std::string program = CopyInstaller(dir_);
    const std::vector<std::string> args = {"a b", "it's", "$HOME", "", "--mode"};
    // What a thread of the host looks like: termination signals held back, and a descriptor
    // opened without close-on-exec.
    bool ok = false;
    std::string error;
    std::thread starter([&] {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        const int leaky = ::open("/dev/null", O_RDONLY);
        ok = platform::StartDetached(program, args, error);
        ::close(leaky);
    });
    starter.join();
    ASSERT_TRUE(ok) << error;
    ASSERT_TRUE(Eventually([&] { return platform::FileExists(program + ".args"); }));
    const Started started = ReadMarker(program);
    EXPECT_EQ(started.args, args);
    EXPECT_EQ(started.facts.at("sigterm-blocked"), "0");
    EXPECT_EQ(started.facts.at("fds"), "0,1,2");
    EXPECT_EQ(started.facts.at("stdin"), "/dev/null");
    EXPECT_NE(started.facts.at("session"), std::to_string(getsid(0)));
    // The intermediate process was waited for and the program is not ours: no child of ours is
    // left, running or as a zombie.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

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
        std::string error;
        EXPECT_FALSE(platform::StartDetached(c.program, {}, error)) << c.program;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(DetachedStart, InstallerRunsWithTheUnattendedArgumentsFromAnyPath) {
    const std::string program = CopyInstaller(dir_);
    TUpdateThread thread(TUpdateConfig{});
    ASSERT_TRUE(thread.RunInstaller(program));
    ASSERT_TRUE(Eventually([&] { return platform::FileExists(program + ".args"); }));
    EXPECT_EQ(ReadMarker(program).args,
              (std::vector<std::string>{"--mode", "unattended", "--unattendedmodeui", "none"}));
}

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

}  // namespace
}  // namespace nelvo::test
