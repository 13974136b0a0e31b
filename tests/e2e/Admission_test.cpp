// What the program decides on a request's head, over real sockets: a refused request is answered
// without its body, and the answer reaches a client that is still sending; the raw plugin route
// and the service host name are trusted only as far as the host's own mode and ports go.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHugeHead = "POST /nothing HTTP/1.1\r\n" + kOriginHeader +
                              "\r\nContent-Length: 268435456\r\n\r\n";  // 256 MiB announced

// Whether the bytes hold a whole reply (head and as much body as Content-length says).
bool Complete(const std::string& bytes) {
    const auto reply = ParseReply(bytes);
    if (!reply) return false;
    const auto length = reply->Header("Content-length");
    return length && reply->body.size() == std::stoul(*length);
}

TEST(Admission, RefusedRequestIsAnsweredAtOnceWithoutItsBody) {
    RunningHost host;
    Fd fd = ConnectLoopback(host.HttpPort(), Scaled(5s));
    ASSERT_TRUE(fd.Valid());
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd.Get(), kHugeHead.data(), kHugeHead.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kHugeHead.size()));
    std::string bytes;
    char buffer[4096];
    while (!Complete(bytes) && Clock::now() - start < Scaled(5s)) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // Long before 20 s of waiting for a body that never comes.
    EXPECT_LT(Clock::now() - start, Scaled(3s));
    const auto reply = ParseReply(bytes);
    ASSERT_TRUE(reply) << bytes;
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, kNotFound);
    EXPECT_TRUE(host.Answers());
}

// The client goes on sending its body after the refusal: the reply still reaches it whole, it
// is not destroyed by a reset of a connection closed on unread bytes.
TEST(Admission, ReplyReachesAClientThatIsStillSending) {
    RunningHost host;
    Fd fd = ConnectLoopback(host.HttpPort(), Scaled(5s));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::send(fd.Get(), kHugeHead.data(), kHugeHead.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kHugeHead.size()));
    const std::string chunk(64 * 1024, 'b');
    std::string bytes;
    std::size_t sent = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < Scaled(10s)) {
        pollfd wait{fd.Get(), POLLIN | POLLOUT, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        if (wait.revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (wait.revents & POLLOUT) {
            const ssize_t n =
                ::send(fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        } else {
            break;
        }
    }
    const auto reply = ParseReply(bytes);
    ASSERT_TRUE(reply) << bytes.size() << " bytes after sending " << sent;
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, kNotFound);
    EXPECT_TRUE(host.Answers());
}

TEST(Admission, RawPluginRouteServesOnlyTheVersionObjectOutsideDeveloperMode) {
    const std::string engine = R"({"ID":"","Plugin":"VEDuzoziVavodaDizodizi",)"
                               R"("Method":"InitCryptoEngineByType","Params":[]})";
    const std::string version =
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})";
    const auto post = [](int port, const std::string& command) {
        return ParseReply(
            Exchange(port,
                     Request("POST", "/",
                             {kOriginHeader, "Content-Length: " + std::to_string(command.size())},
                             command),
                     Scaled(5s))
                .bytes);
    };
    {
        RunningHost host;
        const auto refused = post(host.HttpPort(), engine);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->body, kForbidden);
        EXPECT_TRUE(WaitForMessage(host.Box().LogDir(),
                                   "Plugin command refused: VEDuzoziVavodaDizodizi."
                                   "InitCryptoEngineByType",
                                   Scaled(5s)));
        EXPECT_EQ(CountMessages(ReadLogRecords(host.Box().LogDir()), "Processing command..."), 0);

        const auto answered = post(host.HttpPort(), version);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, 200);
        EXPECT_NE(answered->body.find("\"Result\""), std::string::npos) << answered->body;
    }
    {
        RunningHost::Options options;
        options.extraIni = "[Server]\nDevMode=1\n";
        RunningHost host(options);
        const auto passed = post(host.HttpPort(), engine);
        ASSERT_TRUE(passed);
        EXPECT_EQ(passed->status, 200);
        EXPECT_TRUE(WaitForMessage(host.Box().LogDir(), "Processing command...", Scaled(5s)));
    }
}

TEST(Admission, ServiceHostNameIsTrustedOnTheHostsOwnPortsOnly) {
    RunningHost host;
    const std::string name = kServiceHost;
    const struct {
        std::string origin;
        int status;
    } cases[] = {
        {.origin = "https://" + name + ":" + std::to_string(host.HttpsPort()), .status = 200},
        {.origin = "http://" + name + ":" + std::to_string(host.HttpPort()), .status = 200},
        {.origin = "http://" + name + ":8080", .status = 403},
        {.origin = "https://" + name + ":" + std::to_string(host.HttpPort()), .status = 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const auto reply = ParseReply(
            Exchange(host.HttpPort(), Request("GET", "/api/v1/version", {"Origin: " + c.origin}),
                     Scaled(5s))
                .bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
}

}  // namespace
}  // namespace e2e
