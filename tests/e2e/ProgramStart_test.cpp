// How the program starts: on an account that has never run it, and as a second start next to a
// running instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"

namespace e2e {
namespace {

// The port of an address line the program prints on start ("  HTTP:      http://localhost:N/...").
std::optional<int> PrintedPort(const std::string& output, const std::string& label) {
    const std::regex line("  " + label + R"(:\s+https?://[^:/\s]+:(\d+)/)");
    std::smatch match;
    if (!std::regex_search(output, match, line)) return std::nullopt;
    return std::stoi(match[1]);
}

// A fresh account: no settings folder, so the default ports, and the default HTTP port taken by
// another program. The moved port cannot be saved yet (there is no folder to save it in); the
// program must run on it all the same instead of dying before it serves anything.
TEST(ProgramStart, AFreshAccountWithABusyDefaultPortRunsOnTheMovedPort) {
    constexpr int kDefaultHttpPort = 11741;
    Sandbox box;
    ASSERT_FALSE(std::filesystem::exists(box.SettingsDir()));
    Fd held;
    try {
        held = OccupyPort(kDefaultHttpPort);
    } catch (const std::exception&) {
        // Somebody else holds it already: just as busy for the program.
    }
    HostProcess host(box, {"--headless"}, box.Root() + "/host.out");
    std::optional<int> http, https;
    const bool printed = WaitFor(
        [&] {
            const std::string output = host.Output();
            http = PrintedPort(output, "HTTP");
            https = PrintedPort(output, "HTTPS");
            return (http && https) || !host.Running();
        },
        Scaled(20s), 50ms);
    ASSERT_TRUE(printed && http && https) << host.Output();
    EXPECT_GT(*http, kDefaultHttpPort);
    EXPECT_NE(*http, *https);

    const auto reply = ParseReply(Exchange(*http, TrustedGet("/api/v1/version"), Scaled(5s)).bytes);
    ASSERT_TRUE(reply) << host.Output();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(ConnectLoopback(*https, Scaled(5s)).Valid());
    EXPECT_TRUE(host.Running()) << host.Output();
    EXPECT_EQ(host.Output().find("did not start"), std::string::npos) << host.Output();
    EXPECT_EQ(host.Terminate(), 0) << host.Output();
}

// A second start ends before any module is set up: its log holds the hand-over and nothing the
// running instance's start would log (the address and OpenSSL status lines).
TEST(ProgramStart, ASecondStartLogsNothingBeforeItEnds) {
    RunningHost host;
    const std::vector<std::string> before = ListDir(host.Box().LogDir());
    const auto second = host.Box().Run({});
    ASSERT_EQ(second.code, 0) << second.output;

    std::vector<LogRecord> records;
    for (const std::string& name : ListDir(host.Box().LogDir()))
        if (std::find(before.begin(), before.end(), name) == before.end()) {
            const ParsedLog log = ParseLog(ReadFile(host.Box().LogDir() + "/" + name));
            ASSERT_EQ(log.error, "") << name;
            records.insert(records.end(), log.records.begin(), log.records.end());
        }
    const int handOver = FindMessage(records, kAnotherInstance);
    ASSERT_GE(handOver, 0) << "the second start's log is not a file of its own";
    for (int i = 0; i < handOver; ++i)
        ADD_FAILURE() << "logged before the hand-over: " << records[static_cast<size_t>(i)].Value();
    for (const LogRecord& record : records) {
        EXPECT_EQ(record.Value().find("OpenSSL"), std::string::npos) << record.Value();
        EXPECT_NE(record.Value().rfind("Адрес ", 0), 0u) << record.Value();
    }
    EXPECT_TRUE(host.Answers()) << "the running instance goes on";
}

// A plain start where no window can be shown ends at once with a message that names --headless,
// before it serves anything; the widget set neither crashes nor is left half set up.
TEST(ProgramStart, APlainStartWithoutADisplayEndsAndNamesHeadless) {
    if (WindowsHost())
        GTEST_SKIP() << "the Windows build has no windows yet: it runs headless only";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string why;
    } cases[] = {
        {"NoDisplay", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        // A display that names no server: the widget set is tried and gives up.
        {"DeadDisplay", {{"DISPLAY", ":97"}}, "no display could be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (kThreadSanitizer && !c.env.empty()) continue;  // loads Qt
        Sandbox box;
        for (const auto& [name, value] : c.env) box.SetEnv(name, value);
        const int port = FreePortRun(2);
        box.WriteIni(port, port + 1);
        const auto run = box.Run({});
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find(c.why), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("nelvo-host --headless"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("is running"), std::string::npos) << run.output;
        EXPECT_FALSE(ConnectLoopback(port, Scaled(1s)).Valid());
    }
}

}  // namespace
}  // namespace e2e
