// What a page, or any local program of the user, can make the running program hold: the raw
// plugin route's bodies and the plugin's instances, and connection threads held by clients that
// never finish their request head.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/E2eHost.h"
#include "support/E2eNet.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The resident memory of a process in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string RawCommandRequest(const std::string& command) {
    return Request("POST", "/",
                   {kOriginHeader, "Content-Length: " + std::to_string(command.size())}, command);
}

// The raw route refuses on the head what it would not serve: a body over its limit, before the
// body is sent.
TEST(Limits, RawPluginRouteRefusesALongBodyOnItsHead) {
    RunningHost host;
    Fd fd = ConnectLoopback(host.HttpPort(), Scaled(5s));
    ASSERT_TRUE(fd.Valid());
    const std::string head = "POST / HTTP/1.1\r\n" + kOriginHeader +
                             "\r\nContent-Length: 52428800\r\n\r\n";  // 50 MiB announced
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd.Get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const auto reply = ParseReply(ReadToClose(fd.Get(), Scaled(10s)).bytes);
    EXPECT_LT(Clock::now() - start, Scaled(3s)) << "answered without waiting for the body";
    ASSERT_TRUE(reply) << host.Describe();
    EXPECT_EQ(reply->status, 413);

    // A short command of the version object that is not the version read: refused at once.
    const std::string otherMethod = R"({"ID":"","Plugin":"VUDuded","Method":")" +
                                    std::string(2000, 'A') + R"(","Params":[{"Version":""}]})";
    const auto refused =
        ParseReply(Exchange(host.HttpPort(), RawCommandRequest(otherMethod), Scaled(5s)).bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(host.Answers());
}

// Posts of a version-object call with a long method name, the call fails in the plugin: the
// program's memory stays where it was after the first, whatever the mode. Outside developer
// mode the route refuses them on the head; in developer mode they reach the plugin, which keeps
// nothing of a failed call.
TEST(Limits, FailedRawCommandsLeaveNothingBehind) {
    constexpr std::size_t kMethodBytes = 8 * 1024 * 1024;
    const std::string command =
        R"({"Plugin":"VUDuded","Method":")" + std::string(kMethodBytes, 'A') + R"(","Params":[]})";
    const std::string request = RawCommandRequest(command);
    for (const bool devMode : {false, true}) {
        SCOPED_TRACE(devMode ? "developer mode" : "normal mode");
        RunningHost::Options options;
        options.log = false;  // the log would hold the long names, in developer mode at least
        if (devMode) options.extraIni = "[Server]\nDevMode=1\n";
        RunningHost host(options);
        const auto post = [&] {
            return ParseReply(Exchange(host.HttpPort(), request, Scaled(30s)).bytes);
        };
        const auto first = post();  // warms up what the program keeps for any request
        ASSERT_TRUE(first) << host.Describe();
        EXPECT_EQ(first->status, devMode ? 200 : 413);
        const long before = ResidentKiB(host.Process().Pid());
        ASSERT_GT(before, 0);
        for (int i = 0; i < 5; ++i) {
            const auto reply = post();
            ASSERT_TRUE(reply) << i;
            EXPECT_EQ(reply->status, devMode ? 200 : 413) << i;
        }
        const long after = ResidentKiB(host.Process().Pid());
        // Five kept calls would hold at least 40 MiB of names. (The plugin's own test shows under
        // every build that no instance is kept; the resident size tells it only without ASan.)
        if (!kAddressSanitizer) {
            EXPECT_LT(after - before, 16 * 1024) << "KiB before " << before << ", after " << after;
        }
        EXPECT_TRUE(host.Answers());
    }
}

// 600 clients that send a request line and then nothing (the connection limit is 512): complete
// requests are still answered at once, over and over, not only after the 20 s read limit.
TEST(Limits, SlowHeadsDoNotStarveCompleteRequests) {
    RunningHost host;
    const std::string requestLine = "GET /api/v1/version HTTP/1.1\r\n";
    std::vector<Fd> slow;
    for (int i = 0; i < 600; ++i) {
        Fd fd = ConnectLoopback(host.HttpPort(), Scaled(5s));
        ASSERT_TRUE(fd.Valid()) << i;
        ASSERT_EQ(::send(fd.Get(), requestLine.data(), requestLine.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requestLine.size()));
        slow.push_back(std::move(fd));
    }
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const auto reply =
            ParseReply(Exchange(host.HttpPort(), TrustedGet("/api/v1/version"), Scaled(10s)).bytes);
        ASSERT_TRUE(reply) << i << host.Describe();
        EXPECT_EQ(reply->status, 200) << i;
        EXPECT_LT(Clock::now() - start, Scaled(3s)) << i;
        // The client goes on: as many new slow heads as it likes.
        for (int k = 0; k < 100; ++k) {
            Fd fd = ConnectLoopback(host.HttpPort(), Scaled(5s));
            ASSERT_TRUE(fd.Valid());
            ::send(fd.Get(), requestLine.data(), requestLine.size(), MSG_NOSIGNAL);
            slow[static_cast<std::size_t>((i * 100 + k) % 600)] = std::move(fd);
        }
    }
}

}  // namespace
}  // namespace e2e
