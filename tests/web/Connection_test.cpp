// The byte streams of accepted connections, as the exchange uses them after a reply that was sent
// without reading the request's body.
#include <gtest/gtest.h>

#include <string>

#include "platform/Socket.h"
#include "support/Loopback.h"
#include "web/U_WebServer_Connection.h"

namespace nelvo::test {
namespace {

// Ending the sending side lets the peer read the reply and then the end of the stream at once,
// while the peer's late bytes can still be read and thrown away: otherwise a client that reads
// to the end waits until the host gives up discarding.
TEST(SocketConnection, ShutdownSendingEndsTheStreamButKeepsReceiving) {
    // The host's end is accepted as the web service accepts its connections.
    int error = 0;
    const platform::TSocket listener = platform::ListenOnLocalhost(0, 0, error);
    ASSERT_TRUE(listener.Valid()) << error;
    const platform::TSocket peer = ConnectLoopback(platform::LocalPort(listener.Handle()));
    ASSERT_TRUE(peer.Valid());
    const platform::TSocket host = platform::AcceptConnection(listener.Handle(), error);
    ASSERT_TRUE(host.Valid()) << error;
    TSocketConnection connection(host.Handle());

    ASSERT_TRUE(connection.Send("reply"));
    connection.ShutdownSending();

    char buffer[16];
    ASSERT_EQ(platform::ReceiveBytes(peer.Handle(), buffer, sizeof buffer, 1000, error), 5);
    EXPECT_EQ(std::string(buffer, 5), "reply");
    EXPECT_EQ(platform::ReceiveBytes(peer.Handle(), buffer, sizeof buffer, 1000, error), 0)
        << "the end of the stream";

    ASSERT_TRUE(SendAll(peer.Handle(), "late"));
    EXPECT_EQ(connection.Receive(buffer, sizeof buffer, 1000), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

}  // namespace
}  // namespace nelvo::test
