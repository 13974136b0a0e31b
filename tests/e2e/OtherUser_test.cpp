// Another account on the same machine reaches the loopback listeners like any page does and may
// send any Origin it likes: the program closes its connections before reading a byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"

namespace e2e {
namespace {

constexpr uid_t kNobody = 65534;

struct ForeignOutcome {
    uid_t uid = 0;           // the user the client ran as
    bool connected = false;  // the connection was accepted
    bool closed = false;     // the program closed it (end of stream or reset)
    long received = 0;       // bytes the program sent
};

// Runs a client as user and group 65534 in a child process: it connects, sends the request and
// reads until the program closes the connection (10 s at most).
ForeignOutcome ConnectAsAnotherUser(int port, const std::string& request) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        // Only system calls from here on: the parent has threads.
        ForeignOutcome outcome;
        if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            outcome.uid = ::getuid();
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                outcome.connected = true;
                const timeval limit{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char buffer[4096];
                for (;;) {
                    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
                    if (count > 0) {
                        outcome.received += count;
                        continue;
                    }
                    outcome.closed = count == 0 || errno == ECONNRESET;
                    break;
                }
            }
        }
        (void)!::write(channel[1], &outcome, sizeof outcome);
        ::_exit(0);
    }
    ::close(channel[1]);
    ForeignOutcome outcome;
    const ssize_t got = ::read(channel[0], &outcome, sizeof outcome);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof outcome)) throw std::runtime_error("no outcome");
    return outcome;
}

struct ForeignCase {
    const char* name;
    bool https;
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
    *out << c.name;
}

class OtherUserTest : public ::testing::TestWithParam<ForeignCase> {};

// The request would end the program if it were served: a trusted Origin, forged.
TEST_P(OtherUserTest, ConnectionIsClosedUnreadAndLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (WindowsHost())
        GTEST_SKIP() << "Wine names no owner for a connection, and the program serves all of them "
                        "there (it says so in its log); the owner look-up is tested on the Windows "
                        "layer with recorded tables";
    RunningHost host;
    const std::string logDir = host.Box().LogDir();
    const std::string line = "Connection of another user closed (uid 65534)";
    const int handshakes = CountMessages(ReadLogRecords(logDir), "Accepting SSL connection");
    const int port = GetParam().https ? host.HttpsPort() : host.HttpPort();

    const ForeignOutcome outcome = ConnectAsAnotherUser(
        port, Request("POST", "/sapi/v1/stop", {std::string("Origin: ") + kTrustedOrigin}));
    ASSERT_EQ(outcome.uid, kNobody);
    ASSERT_TRUE(outcome.connected);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, 0) << "no reply, not even a TLS alert";

    EXPECT_TRUE(WaitForMessage(logDir, line, Scaled(5s))) << host.Describe();
    const auto records = ReadLogRecords(logDir);
    const int at = FindMessage(records, line);
    ASSERT_GE(at, 0);
    EXPECT_FALSE(records[static_cast<std::size_t>(at)].IsError()) << "a warning";
    EXPECT_EQ(CountMessages(records, line), 1);
    EXPECT_EQ(CountMessages(records, "Accepting SSL connection"), handshakes)
        << "closed before the handshake";
    EXPECT_TRUE(host.Process().Running());
    EXPECT_TRUE(host.Answers()) << "the program's own user is served as before";
}

INSTANTIATE_TEST_SUITE_P(OtherUser, OtherUserTest,
                         ::testing::Values(ForeignCase{.name = "Http", .https = false},
                                           ForeignCase{.name = "Https", .https = true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
