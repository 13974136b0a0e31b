/*
 * Checks how FindTcpRowOwner picks, from a list of TCP table rows, the process that owns the
 * peer's end of a connection the host accepted. End and Row build endpoints and rows from address
 * text, kTable models a host, a browser, another account and unrelated traffic, and Peer builds
 * the identity the host would look up. Each case pairs rows and a wanted identity with the
 * expected result and pid. The cases pin down which row states count, what a row with pid 0 gives,
 * and how IPv4, IPv6 and IPv4-mapped addresses match one another.
 */
#include "platform/TcpOwnerTable.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <gtest/gtest.h>

#include <string>

namespace nelvo::platform {
namespace {

TTcpEndpoint End(const std::string& address, std::uint16_t port) {
    TTcpEndpoint end;
    end.Port = port;
    if (inet_pton(AF_INET, address.c_str(), end.Address.data()) == 1) {
        end.Family = AF_INET;
    } else {
        // EXPECT rather than ASSERT, since this helper returns a value; text that is neither form
        // still returns an AF_INET6 endpoint but fails the test here.
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), end.Address.data()), 1) << address;
        end.Family = AF_INET6;
    }
    return end;
}

// The braces follow the row's layout: the socket identity as local end then remote end, then the
// state, then the pid.
TTcpTableRow Row(const std::string& local, std::uint16_t localPort, const std::string& remote,
                 std::uint16_t remotePort, TTcpRowState state, std::uint32_t pid) {
    return {{End(local, localPort), End(remote, remotePort)}, state, pid};
}

using S = TTcpRowState;

// A machine's table while the host (pid 700) serves a browser (pid 4242) on port 11741: the
// listener, the host's accepted end, the browser's end, another account's process (pid 990)
// connected to the same listener, and unrelated traffic.
const std::vector<TTcpTableRow> kTable = {
    Row("127.0.0.1", 11741, "0.0.0.0", 0, S::Listen, 700),
    Row("127.0.0.1", 11741, "127.0.0.1", 52344, S::Established, 700),
    Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::Established, 4242),
    Row("127.0.0.1", 11741, "127.0.0.1", 52400, S::Established, 700),
    Row("127.0.0.1", 52400, "127.0.0.1", 11741, S::Established, 990),
    Row("10.0.0.5", 50001, "93.184.216.34", 443, S::Established, 4242),
};

TTcpSocketId Peer(std::uint16_t peerPort) {
    return {End("127.0.0.1", peerPort), End("127.0.0.1", 11741)};
}

TEST(TcpOwnerTableTest, PicksThePeersRowNotTheHostsEndOfTheSameConnection) {
    struct Case {
        const char* name;
        std::vector<TTcpTableRow> rows;
        TTcpSocketId wanted;
        TOwnerResult result;
        std::uint32_t pid;
    };
    const Case cases[] = {
        {"the browser's end", kTable, Peer(52344), TOwnerResult::Found, 4242},
        {"another account's end", kTable, Peer(52400), TOwnerResult::Found, 990},
        // Gone from the table: the listener on the same port must not stand in for it.
        {"a connection that is gone", kTable, Peer(52999), TOwnerResult::NotFound, 0},
        {"only the closed connection waiting out its time",
         {Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::TimeWait, 0)},
         Peer(52344),
         TOwnerResult::Unknown,
         0},
        {"the waiting closed one listed before a new one with the same numbers",
         {Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::TimeWait, 0),
          Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::Established, 4242)},
         Peer(52344),
         TOwnerResult::Found,
         4242},
        // Wine lists every connection with process 0.
        {"a row that names no process",
         {Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::Established, 0)},
         Peer(52344),
         TOwnerResult::Unknown,
         0},
        {"a half-open connection",
         {Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::SynReceived, 4242)},
         Peer(52344),
         TOwnerResult::Unknown,
         0},
        // A client that has sent its request and closed its side is still its process's.
        {"a peer that closed its sending side",
         {Row("127.0.0.1", 52344, "127.0.0.1", 11741, S::FinWait2, 4242)},
         Peer(52344),
         TOwnerResult::Found,
         4242},
        {"a dual-stack socket listed with the mapped address",
         {Row("::ffff:127.0.0.1", 52344, "::ffff:127.0.0.1", 11741, S::Established, 4242)},
         Peer(52344),
         TOwnerResult::Found,
         4242},
        {"an IPv6 connection",
         {Row("::1", 52344, "::1", 11741, S::Established, 4242)},
         {End("::1", 52344), End("::1", 11741)},
         TOwnerResult::Found,
         4242},
        {"an IPv6 identity never matches an IPv4 row with the same ports",
         kTable,
         {End("::1", 52344), End("::1", 11741)},
         TOwnerResult::NotFound,
         0},
        {"a mapped address of another IPv4 address",
         {Row("::ffff:127.0.0.2", 52344, "::ffff:127.0.0.1", 11741, S::Established, 4242)},
         Peer(52344),
         TOwnerResult::NotFound,
         0},
    };
    // Pid is compared even when nothing is found, so NotFound and Unknown must come back with pid
    // 0.
    for (const Case& c : cases) {
        const TTcpRowOwner owner = FindTcpRowOwner(c.rows, c.wanted);
        EXPECT_EQ(owner.Result, c.result) << c.name;
        EXPECT_EQ(owner.Pid, c.pid) << c.name;
    }
}

}  // namespace
}  // namespace nelvo::platform
