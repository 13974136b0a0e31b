// The Winsock side of the local web service: listening, time-limited reads and writes, the wake
// signal, the errors the callers compare with POSIX numbers, and who is on the other end.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/PeerOwner.h"
#include "platform/Platform.h"
#include "platform/Socket.h"

namespace nelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listener on a free port, a client connected to it and the accepted end.
struct Loopback {
    Loopback() {
        int error = 0;
        Listener = ListenOnLocalhost(0, 10, error);
        EXPECT_TRUE(Listener.Valid()) << SocketErrorText(error);
        Port = LocalPort(Listener.Handle());
        Client = TSocket(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(Port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(static_cast<SOCKET>(Client.Handle()),
                            reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(WaitSocket(Listener.Handle(), false, 2000), TWaitResult::Ready);
        Server = AcceptConnection(Listener.Handle(), error);
        EXPECT_TRUE(Server.Valid()) << SocketErrorText(error);
    }
    TSocket Listener, Client, Server;
    int Port = 0;
};

TEST(SocketWinTest, ARoundTripAndTheEndOfTheStream) {
    Loopback link;
    ASSERT_GT(link.Port, 0);
    int error = 0;
    ASSERT_TRUE(SendBytes(link.Client.Handle(), "GET / HTTP/1.0\r\n\r\n", 1000, error));
    char buffer[64] = {};
    EXPECT_EQ(ReceiveBytes(link.Server.Handle(), buffer, sizeof buffer, 1000, error), 18);
    StopSending(link.Client.Handle());
    // What the client sent before its end is read first, then the end.
    long total = 0;
    for (long n; (n = ReceiveBytes(link.Server.Handle(), buffer, sizeof buffer, 1000, error)) > 0;)
        total += n;
    EXPECT_EQ(total, 0);
    EXPECT_EQ(error, 0) << SocketErrorText(error);
    // A lingering close of a non-blocking connection still closes it, after the reply.
    ASSERT_TRUE(SendBytes(link.Server.Handle(), "reply", 1000, error));
    link.Server.Close();
    EXPECT_EQ(ReceiveBytes(link.Client.Handle(), buffer, sizeof buffer, 2000, error), 5);
    EXPECT_EQ(ReceiveBytes(link.Client.Handle(), buffer, sizeof buffer, 2000, error), 0)
        << SocketErrorText(error);
}

TEST(SocketWinTest, WaitsEndAtTheirTimeLimitsWithTheNumbersTheCallersKnow) {
    Loopback link;
    char buffer[8];
    int error = 0;
    auto start = Clock::now();
    EXPECT_EQ(ReceiveBytes(link.Server.Handle(), buffer, sizeof buffer, 200, error), -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(MsSince(start), 150);
    EXPECT_FALSE(SocketErrorText(error).empty());
    // A non-blocking listener with nothing waiting says "try again", not a failure.
    ASSERT_TRUE(SetNonBlocking(link.Listener.Handle()));
    EXPECT_FALSE(AcceptConnection(link.Listener.Handle(), error).Valid());
    EXPECT_EQ(error, EWOULDBLOCK);
    // A port that is taken is refused, even to a socket that would reuse addresses.
    const TSocket second = ListenOnLocalhost(link.Port, 0, error);
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(error, EADDRINUSE) << SocketErrorText(error);
}

TEST(SocketWinTest, TheWakeSignalEndsAWaitAtOnceAndStaysSignalled) {
    Loopback link;
    TWakeSignal wake;
    auto start = Clock::now();
    EXPECT_EQ(WaitSocketOrWake(link.Listener.Handle(), wake, 100), TWaitResult::TimedOut);
    EXPECT_GE(MsSince(start), 80);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wake.Signal();
    });
    start = Clock::now();
    EXPECT_EQ(WaitSocketOrWake(link.Listener.Handle(), wake, 5000), TWaitResult::TimedOut);
    EXPECT_LT(MsSince(start), 2000);
    later.join();
    start = Clock::now();
    EXPECT_EQ(WaitSocketOrWake(link.Listener.Handle(), wake, 5000), TWaitResult::TimedOut);
    EXPECT_LT(MsSince(start), 500);
    // No socket to wait on: only the signal, as the accept back-off does.
    EXPECT_EQ(WaitSocketOrWake(static_cast<SocketHandle>(INVALID_SOCKET), wake, 5000),
              TWaitResult::TimedOut);
    // A connection waiting is Ready when the signal has not come.
    TWakeSignal quiet;
    int error = 0;
    TSocket client(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(link.Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(static_cast<SOCKET>(client.Handle()),
                        reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    EXPECT_EQ(WaitSocketOrWake(link.Listener.Handle(), quiet, 2000), TWaitResult::Ready);
    EXPECT_TRUE(AcceptConnection(link.Listener.Handle(), error).Valid());
}

TEST(SocketWinTest, StoppingTheReceivingSideWakesAWaitingReader) {
    Loopback link;
    long result = -2;
    int error = 0;
    const auto start = Clock::now();
    std::thread reader([&] {
        char buffer[8];
        result = ReceiveBytes(link.Server.Handle(), buffer, sizeof buffer, 5000, error);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopReceiving(link.Server.Handle());
    reader.join();
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(result, 0) << SocketErrorText(error);
}

TEST(PeerOwnerWinTest, OurOwnConnectionIsOursWhereTheSystemNamesOwners) {
    Loopback link;
    const TSocketOwner owner = PeerSocketOwner(link.Server.Handle());
    if (!PeerOwnerCheckAvailable()) {
        // Wine names no process for any connection.
        EXPECT_EQ(owner.Result, TOwnerResult::Unknown);
        return;
    }
    ASSERT_EQ(owner.Result, TOwnerResult::Found);
    EXPECT_EQ(owner.Uid, CurrentUserId());
}

}  // namespace
}  // namespace nelvo::platform
