// The owner of the other end of a loopback connection, through each source the look-up has.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/WinSock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

#include "platform/PeerOwner.h"
#include "platform/Platform.h"
#include "platform/Socket.h"

namespace nelvo::test {
namespace {

using namespace platform;
using namespace std::chrono_literals;

#ifdef _WIN32
using socklen_t = int;

TSocket NewSocket(int family) {
    if (!win::WinsockReady()) return {};
    return TSocket(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
#else
TSocket NewSocket(int family) {
    return TSocket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}
#endif

// Wine's table of connections names no owner for any of them.
#define SKIP_WITHOUT_OWNERS()       \
    if (!PeerOwnerCheckAvailable()) \
    GTEST_SKIP() << "this system's table of connections names no owners (Wine)"

TTcpEndpoint EndOf(SocketHandle fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    TTcpEndpoint end;
    end.Family = address.ss_family;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.Address.data(), &v6.sin6_addr, 16);
        end.Port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(end.Address.data(), &v4.sin_addr, 4);
        end.Port = ntohs(v4.sin_port);
    }
    return end;
}

// A listener on 127.0.0.1 and, once Connect has run, both ends of one connection to it.
struct TConnection {
    TSocket Listener;
    TSocket Client;
    TSocket Server;

    explicit TConnection(int clientFamily = AF_INET) {
        int error = 0;
        Listener = ListenOnLocalhost(0, 0, error);
        const int port = LocalPort(Listener.Handle());
        Client = NewSocket(clientFamily);
        if (clientFamily == AF_INET6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
            Connected = ::connect(Client.Handle(), reinterpret_cast<sockaddr*>(&address),
                                  sizeof address) == 0;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            Connected = ::connect(Client.Handle(), reinterpret_cast<sockaddr*>(&address),
                                  sizeof address) == 0;
        }
        if (Connected) Server = AcceptConnection(Listener.Handle(), error);
    }
    // The client's socket as it sees itself.
    TTcpSocketId ClientId() const {
        return {EndOf(Client.Handle(), false), EndOf(Client.Handle(), true)};
    }
    bool Connected = false;
};

struct SourceCase {
    const char* name;
    TOwnerSource source;
};

void PrintTo(const SourceCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerOwnerTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(PeerOwnerTest, FindsTheOwnUserAtTheOtherEnd) {
    SKIP_WITHOUT_OWNERS();
    TConnection connection;
    ASSERT_TRUE(connection.Connected);
    for (const TSocket* end : {&connection.Server, &connection.Client}) {
        const TSocketOwner owner = PeerSocketOwner(end->Handle(), GetParam().source);
        EXPECT_EQ(owner.Result, TOwnerResult::Found);
        EXPECT_EQ(owner.Uid, CurrentUserId());
    }
}

TEST_P(PeerOwnerTest, FindsAnIPv6ClientConnectedOverIPv4) {
    SKIP_WITHOUT_OWNERS();
    TConnection connection(AF_INET6);
    if (!connection.Connected) GTEST_SKIP() << "no IPv6 sockets here";
    const TSocketOwner owner = PeerSocketOwner(connection.Server.Handle(), GetParam().source);
    EXPECT_EQ(owner.Result, TOwnerResult::Found);
    EXPECT_EQ(owner.Uid, CurrentUserId());
}

TEST_P(PeerOwnerTest, AMadeUpConnectionIsNotFound) {
    TTcpSocketId madeUp;
    madeUp.Local.Family = madeUp.Remote.Family = AF_INET;
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(madeUp.Local.Address.data(), loopback, 4);
    std::memcpy(madeUp.Remote.Address.data(), loopback, 4);
    madeUp.Local.Port = 1;
    madeUp.Remote.Port = 2;
    EXPECT_EQ(FindTcpSocketOwner(madeUp, GetParam().source).Result, TOwnerResult::NotFound);
}

// A look-up that misses every connection lands on a listener of the address when there is one;
// a listener of our own must not vouch for a connection that does not exist.
TEST_P(PeerOwnerTest, AListeningSocketDoesNotCountAsTheConnection) {
    TConnection connection;
    ASSERT_TRUE(connection.Connected);
    TTcpSocketId madeUp{EndOf(connection.Listener.Handle(), false), {}};
    madeUp.Remote = madeUp.Local;
    madeUp.Remote.Port = 1;
    EXPECT_EQ(FindTcpSocketOwner(madeUp, GetParam().source).Result, TOwnerResult::NotFound);
}

// A client that sent its request and closed leaves a socket that waits out its time and is
// reported as user 0 (root) whoever made it: that is no owner at all.
TEST_P(PeerOwnerTest, AClosedPeerHasNoOwner) {
    TConnection connection;
    ASSERT_TRUE(connection.Connected);
    const TTcpSocketId client = connection.ClientId();
    connection.Client.Close();
    TSocketOwner owner;
    const auto until = std::chrono::steady_clock::now() + 2s;
    do {
        owner = FindTcpSocketOwner(client, GetParam().source);
        if (owner.Result != TOwnerResult::Found) break;
        std::this_thread::sleep_for(5ms);  // until our side has acknowledged the close
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(owner.Result, TOwnerResult::Unknown);
}

INSTANTIATE_TEST_SUITE_P(Sources, PeerOwnerTest,
                         ::testing::Values(SourceCase{"Kernel", TOwnerSource::Kernel},
                                           SourceCase{"ProcTables", TOwnerSource::ProcTables},
                                           SourceCase{"Any", TOwnerSource::Any}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nelvo::test
