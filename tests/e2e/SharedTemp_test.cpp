// %Temp% names a folder shared by every account (as /tmp is): the program does not use it, so
// another account cannot switch its log off or have it write into a folder of theirs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 4242;

TEST(SharedTemp, AFolderOthersMayWriteToIsNotTheTemporaryFolder) {
    if (WindowsHost())
        GTEST_SKIP() << "Windows gives every user a temporary folder of their own; Wine shows no "
                        "Linux modes or owners to test a shared one with";
    RunningHost::Options options;
    options.log = false;
    options.extraIni = "[Log]\nFileName=%Temp%/Nelvo/host.log\n";
    std::string shared;
    options.prepare = [&](Sandbox& box) {
        // What another account does first: its own "Nelvo" in the shared folder (when the test
        // may act for another account).
        shared = box.Root() + "/shared";
        fs::create_directories(shared + "/Nelvo");
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((shared + "/Nelvo").c_str(), kOtherUser, kOtherUser), 0);
        }
        box.SetEnv("TEMP", shared);
    };
    RunningHost host(options);
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
    const std::string output = host.Process().Output();
    EXPECT_EQ(output.find("Log file:  off"), std::string::npos) << output;
    // The user's own temporary folder instead (the sandbox's TMPDIR).
    EXPECT_NE(output.find(host.Box().Tmp() + "/Nelvo/host.log"), std::string::npos) << output;
    EXPECT_FALSE(ReadFile(host.Box().Tmp() + "/Nelvo/host.log").empty());
    EXPECT_EQ(ListDir(shared), std::vector<std::string>{"Nelvo"});
    EXPECT_EQ(ListDir(shared + "/Nelvo"), std::vector<std::string>{})
        << "nothing of ours in the other account's folder";
}

}  // namespace
}  // namespace e2e
