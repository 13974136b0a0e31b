// `--install-ca` and `--remove-ca` from outside, and the trust look-up at start that follows them:
// the user's Root store on Windows, the browsers' NSS databases on Linux (through certutil, in
// the sandbox's HOME).
#include <gtest/gtest.h>

#include <string>

#include "support/E2eHost.h"
#include "support/E2eLog.h"

namespace e2e {
namespace {

constexpr char kUntrusted[] = "Browsers do not trust the host's CA in: ";

TEST(CaTrust, InstallTrustsTheCaForTheNextStartAndRemoveTakesItAway) {
    Sandbox::RunResult installed;
    RunningHost::Options options;
    options.prepare = [&installed](Sandbox& box) { installed = box.Run({"--install-ca"}); };
    RunningHost host(options);
    ASSERT_EQ(installed.code, 0) << installed.output;
    EXPECT_NE(installed.output.find("CA installed into "), std::string::npos) << installed.output;
    // The look-up ends before the program does, and says nothing when the CA is trusted.
    ASSERT_EQ(host.Process().Terminate(), 0) << host.Describe();
    EXPECT_EQ(CountMessages(ReadLogRecords(host.Box().LogDir()), kUntrusted), 0);

    const Sandbox::RunResult removed = host.Box().Run({"--remove-ca"});
    ASSERT_EQ(removed.code, 0) << removed.output;
    EXPECT_NE(removed.output.find("CA removed from "), std::string::npos) << removed.output;
    host.Start(host.HttpPort(), host.HttpsPort());
    EXPECT_TRUE(WaitForMessage(host.Box().LogDir(), kUntrusted, Scaled(15s)))
        << "the start after --remove-ca must say the CA is not trusted\n"
        << host.Describe();
}

}  // namespace
}  // namespace e2e
