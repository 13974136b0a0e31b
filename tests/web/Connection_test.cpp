// The byte streams of accepted connections, as the exchange uses them after a reply that was sent
// without reading the request's body.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/Socket.h"
#include "web/U_WebServer_Connection.h"

namespace nelvo::test {
namespace {

// Ending the sending side lets the peer read the reply and then the end of the stream at once,
// while the peer's late bytes can still be read and thrown away: otherwise a client that reads
// to the end waits until the host gives up discarding.
TEST(SocketConnection, ShutdownSendingEndsTheStreamButKeepsReceiving) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::TSocket host(pair[0]);
    platform::TSocket peer(pair[1]);
    TSocketConnection connection(host.Handle());

    ASSERT_TRUE(connection.Send("reply"));
    connection.ShutdownSending();

    char buffer[16];
    ASSERT_EQ(platform::WaitSocket(peer.Handle(), false, 1000), platform::TWaitResult::Ready);
    ASSERT_EQ(::recv(peer.Handle(), buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "reply");
    ASSERT_EQ(platform::WaitSocket(peer.Handle(), false, 1000), platform::TWaitResult::Ready);
    EXPECT_EQ(::recv(peer.Handle(), buffer, sizeof buffer, 0), 0) << "the end of the stream";

    ASSERT_EQ(::send(peer.Handle(), "late", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(connection.Receive(buffer, sizeof buffer, 1000), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

}  // namespace
}  // namespace nelvo::test
