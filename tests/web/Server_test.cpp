// The listeners and connection threads over real loopback sockets: a route table of test
// handlers, plain and TLS clients, and the final clean-up racing threads that free themselves.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "settings/U_Settings.h"
#include "support/Loopback.h"
#include "web/InitSSL_TestSupport.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Host.h"
#include "web/U_WebServer_Routes.h"

namespace nelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

platform::TSocket Connect(std::int32_t port) {
    return ConnectLoopback(port);
}

// Polls until the condition holds or 5 s have passed; answers the last result.
template <typename TCondition>
bool WaitUntil(TCondition condition, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Everything the server sends until it closes (or 10 s pass).
std::string ReadAll(platform::SocketHandle fd) {
    return ReadToClose(fd, 10s);
}

std::string Exchange(std::int32_t port, const std::string& request) {
    return LoopbackExchange(port, request, 10s);
}

class TTestHost : public IWebServiceHost {
public:
    TDomainList& TrustedDomains() override { return Domains; }
    std::string ServerName() const override { return "nelvo-test/1.2.3.4"; }
    void RequestProgramEnd() override {}
    TDomainList Domains;
};

// A web server object of each test's own, with test handlers; the log is kept until the last
// connection thread is gone.
class ServerTest : public SslTest {
protected:
    ServerTest() {
        server_.RegisterRoute(
            {"GET"},
            [](const THttpRequest&, TRouteReply& reply) {
                reply.Text = "pong";
                reply.Status = 200;
            },
            "/ping");
        server_.RegisterRoute(
            {"GET"}, [this](const THttpRequest&, TRouteReply& reply) { Meet(reply); }, "/meet");
        server_.RegisterRoute(
            {"GET"},
            [](const THttpRequest&, TRouteReply& reply) {
                std::ostringstream id;
                id << std::this_thread::get_id();
                reply.Text = id.str();
                reply.Status = 200;
            },
            "/thread");
        server_.RegisterRoute(
            {"GET"},
            [](const THttpRequest&, TRouteReply&) { throw std::runtime_error("handler failed"); },
            "/throw");
        http_.SetPort(0);  // the listener takes a free port and reports it
    }
    ~ServerTest() override { server_.FreeServerThreads(); }

    // Two requests that can only both finish when they are served at the same time.
    void Meet(TRouteReply& reply) {
        std::unique_lock lock(meetLock_);
        ++met_;
        meetChanged_.notify_all();
        const bool both = meetChanged_.wait_for(lock, 5s, [this] { return met_ >= 2; });
        reply.Text = both ? "met" : "alone";
        reply.Status = 200;
    }

    bool LineStartsLogged(const std::string& text) const { return CountLinesStarting(text) > 0; }
    int CountLinesStarting(const std::string& text) const {
        int count = 0;
        for (const LogLine& line : Lines())
            if (line.message.rfind(text, 0) == 0) ++count;
        return count;
    }
    // The body of a reply to a request without a protocol (no status line, no headers).
    static std::string Body(std::int32_t port, const std::string& path) {
        const std::string reply = Exchange(port, "GET " + path + "\r\n");
        const std::size_t end = reply.find("\r\n");
        return end == std::string::npos ? reply : reply.substr(end + 2);
    }

    TTestHost host_;
    TWebServer server_;  // its threads end before the host's installation does
    TScopedWebServiceHost hostInstall_{server_, host_};
    TDaemonSettings http_;
    std::mutex meetLock_;
    std::condition_variable meetChanged_;
    int met_ = 0;
};

TEST_F(ServerTest, AnswersAndReportsEachConnection) {
    std::atomic<int> connects{0};
    ThttpDaemon daemon(server_, http_, [&connects] { ++connects; });
    ASSERT_TRUE(daemon.IsListening()) << "bound before the constructor returns";
    ASSERT_NE(daemon.Port(), 0) << "the port the system chose";
    const std::string reply = Exchange(daemon.Port(), "GET /ping HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 14), "HTTP/1.0 200\r\n") << reply;
    EXPECT_NE(reply.find("\r\nServer: nelvo-test/1.2.3.4\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "pong");
    Exchange(daemon.Port(), "GET /ping\r\n");
    EXPECT_EQ(connects, 2);
}

TEST_F(ServerTest, StoppingAnIdleListenerIsQuickAndFreesThePort) {
    auto daemon = std::make_unique<ThttpDaemon>(server_, http_, nullptr);
    const std::int32_t port = daemon->Port();
    platform::TSocket client(Connect(port));
    ASSERT_TRUE(client.Valid());  // it listens
    const auto start = Clock::now();
    daemon->Stop();
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_FALSE(daemon->IsListening());
    daemon.reset();
    int error = 0;
    EXPECT_TRUE(platform::ListenOnLocalhost(port, 0, error).Valid())
        << "the port is free again for a restart";
}

TEST_F(ServerTest, ServesTwoRequestsAtTheSameTime) {
    ThttpDaemon daemon(server_, http_, nullptr);
    auto first = std::async(std::launch::async, [&daemon] {
        return Exchange(daemon.Port(), "GET /meet HTTP/1.0\r\n\r\n");
    });
    const std::string second = Exchange(daemon.Port(), "GET /meet HTTP/1.0\r\n\r\n");
    EXPECT_EQ(second.substr(second.size() - 3), "met");
    EXPECT_EQ(first.get().substr(second.size() - 3), "met");
}

TEST_F(ServerTest, AClientThatSendsNothingDoesNotHoldUpOthers) {
    ThttpDaemon daemon(server_, http_, nullptr);
    platform::TSocket silent = Connect(daemon.Port());
    ASSERT_TRUE(silent.Valid());
    EXPECT_EQ(Exchange(daemon.Port(), "GET /ping\r\n"), "HTTP/1.0 200\r\npong");
    EXPECT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 1; }))
        << "the silent client's thread still waits";
    silent.Close();
}

// Program end wakes a thread that waits for its request line: it ends without a reply, and
// the clean-up does not sit out the read time-out. A thread that only waits for a next
// connection ends at once and is not counted.
TEST_F(ServerTest, FinalCleanupEndsWaitingAndIdleThreads) {
    ThttpDaemon daemon(server_, http_, nullptr);
    platform::TSocket silent = Connect(daemon.Port());
    ASSERT_TRUE(silent.Valid());
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 1; }));
    EXPECT_EQ(Body(daemon.Port(), "/ping"), "pong");  // a second thread, idle afterwards
    ASSERT_TRUE(WaitUntil([this] {
        return server_.ServerThreadCount() == 2 && server_.BusyServerThreadCount() == 1;
    })) << server_.ServerThreadCount()
        << " threads, " << server_.BusyServerThreadCount() << " busy";
    daemon.Stop();
    const auto start = Clock::now();
    server_.FreeServerThreads();
    EXPECT_LT(Clock::now() - start, 1s) << "neither the read time-out nor the idle time";
    EXPECT_EQ(server_.ServerThreadCount(), 0u);
    EXPECT_EQ(CountLinesStarting("Server threads cleanup: "), 1);
    EXPECT_TRUE(Logged("Server threads cleanup: 1 threads."));
    EXPECT_EQ(ReadAll(silent.Handle()), "") << "no reply";
    silent.Close();
}

// Threads that free themselves while the clean-up sweeps: every thread is freed once (ASan and
// TSan watch), and a closed list takes no new thread.
TEST_F(ServerTest, CleanupAndSelfFreeingThreadsNeverFreeOneThreadTwice) {
    std::int32_t port = 0;
    for (int round = 0; round < 5; ++round) {
        // A server of the round's own, which goes at its end while threads may still be freeing
        // themselves.
        TWebServer server;
        server.SetServerThreadLimits({MaxServerThreads, 0});  // threads end as soon as done
        server.RegisterRoute(
            {"GET"},
            [](const THttpRequest&, TRouteReply& reply) {
                reply.Text = "pong";
                reply.Status = 200;
            },
            "/ping");
        TScopedWebServiceHost install(server, host_);
        auto daemon = std::make_unique<ThttpDaemon>(server, http_, nullptr);
        port = daemon->Port();
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; ++i)
            clients.emplace_back(
                [port, i] { Exchange(port, i % 2 ? "GET /ping\r\n" : "GET /ping HTTP/1.0\r\n"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        daemon.reset();
        server.FreeServerThreads();
        EXPECT_EQ(server.ServerThreadCount(), 0u);
        for (auto& client : clients) client.join();
    }
    platform::TSocket late(Connect(port));
    EXPECT_FALSE(late.Valid()) << "no listener";
}

// The listener thread starts only once the object is complete: a line it writes names the class
// of the finished object (and TSan sees no race with the constructor).
TEST_F(ServerTest, AListenerOnATakenPortSaysSoAtOnceAndStillStops) {
    struct Case {
        const char* className;
        bool tls;
    };
    for (const Case& c : {Case{.className = "ThttpDaemon", .tls = false},
                          Case{.className = "TsslDaemon", .tls = true}}) {
        SCOPED_TRACE(c.className);
        int error = 0;
        const platform::TSocket taken = platform::ListenOnLocalhost(0, 0, error);
        ASSERT_TRUE(taken.Valid());
        const std::int32_t port = platform::LocalPort(taken.Handle());
        TDaemonSettings settings;
        settings.SetPort(port);
        std::unique_ptr<ThttpDaemon> daemon =
            c.tls ? std::make_unique<TsslDaemon>(server_, settings, nullptr)
                  : std::make_unique<ThttpDaemon>(server_, settings, nullptr);
        const std::string line = "Cannot listen on port " + std::to_string(port) + " (";
        EXPECT_TRUE(LineStartsLogged(line)) << "logged before the constructor returned";
        EXPECT_FALSE(daemon->IsListening());
        EXPECT_EQ(daemon->Port(), 0);
        daemon.reset();
        for (const LogLine& logged : Lines())
            if (logged.message.rfind(line, 0) == 0) {
                EXPECT_EQ(logged.sender, c.className);
            }
    }
}

// The thread list's limits, small: every test here restores the defaults on the way out.

TEST_F(ServerTest, AFinishedThreadServesTheNextConnection) {
    ThttpDaemon daemon(server_, http_, nullptr);
    const std::string first = Body(daemon.Port(), "/thread");
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 0; }));
    EXPECT_EQ(server_.ServerThreadCount(), 1u) << "it waits for the next connection";
    EXPECT_EQ(Body(daemon.Port(), "/thread"), first) << "served by the same thread";
    EXPECT_EQ(server_.ServerThreadCount(), 1u);
}

TEST_F(ServerTest, IdleThreadsEndAfterTheIdleTime) {
    server_.SetServerThreadLimits({MaxServerThreads, 200});
    ThttpDaemon daemon(server_, http_, nullptr);
    EXPECT_EQ(Body(daemon.Port(), "/ping"), "pong");
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 0; }));
    EXPECT_EQ(server_.ServerThreadCount(), 1u);
    EXPECT_TRUE(WaitUntil([this] { return server_.ServerThreadCount() == 0; }, 5s));
    EXPECT_EQ(Body(daemon.Port(), "/ping"), "pong") << "a new thread for the next connection";
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosedWithOneLinePerRun) {
    server_.SetServerThreadLimits({2, ServerThreadIdleMs});
    ThttpDaemon daemon(server_, http_, nullptr);
    const std::string line = "Connection limit reached (2 connections)";
    platform::TSocket silent[2];
    for (platform::TSocket& fd : silent) fd = Connect(daemon.Port());
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 2; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Exchange(daemon.Port(), "GET /ping\r\n"), "") << "closed without a reply";
    EXPECT_EQ(CountLinesStarting(line), 1) << "one line for the whole run";
    EXPECT_EQ(server_.ServerThreadCount(), 2u);

    silent[0].Close();  // its thread ends the exchange and is free again
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 1; }));
    EXPECT_EQ(Body(daemon.Port(), "/ping"), "pong");
    EXPECT_EQ(CountLinesStarting(line), 1);
    ASSERT_TRUE(
        WaitUntil([this] { return server_.BusyServerThreadCount() == 1; }));  // it waits again

    platform::TSocket third = Connect(daemon.Port());  // busy again: both threads serve one
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 2; }));
    EXPECT_EQ(Exchange(daemon.Port(), "GET /ping\r\n"), "");
    EXPECT_EQ(CountLinesStarting(line), 2) << "a new run, a new line";
    third.Close();
    silent[1].Close();
}

// Connections that send only part of their head hold at most part of the threads: each new
// connection cuts the one that has been reading longest, so a complete request is still served
// while a client keeps opening such connections.
TEST_F(ServerTest, SlowHeadsHoldOnlyPartOfTheLimit) {
    server_.SetServerThreadLimits({4, ServerThreadIdleMs, 2});
    std::atomic<std::size_t> accepted{0};
    ThttpDaemon daemon(server_, http_, [&accepted] { ++accepted; });
    const std::string requestLine = "GET /ping HTTP/1.0\r\n";
    std::vector<platform::TSocket> slow;
    for (std::size_t i = 0; i < 8; ++i) {
        platform::TSocket fd = Connect(daemon.Port());
        ASSERT_TRUE(fd.Valid());
        ASSERT_TRUE(SendAll(fd.Handle(), requestLine));
        slow.push_back(std::move(fd));
        // One at a time, so that the one cut is always the oldest and its thread is free again.
        const std::size_t reading = std::min<std::size_t>(i + 1, 2);
        ASSERT_TRUE(WaitUntil([this, &accepted, i, reading] {
            return accepted == i + 1 && server_.ReadingServerThreadCount() == reading &&
                   server_.BusyServerThreadCount() == reading;
        })) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Body(daemon.Port(), "/ping"), "pong") << i;
    EXPECT_LE(server_.ServerThreadCount(), 4u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(ReadAll(slow[static_cast<std::size_t>(i)].Handle()), "")
            << "cut without a reply: " << i;
    EXPECT_EQ(CountLinesStarting("Too many connections still reading their request (2)"), 1)
        << "one line for the whole run";
    slow.clear();
}

TEST_F(ServerTest, ThreadCountNeverExceedsTheLimitUnderLoad) {
    constexpr std::size_t limit = 4;
    server_.SetServerThreadLimits({limit, ServerThreadIdleMs});
    ThttpDaemon daemon(server_, http_, nullptr);
    std::atomic<bool> done{false};
    std::size_t most = 0;
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most, server_.ServerThreadCount());
            std::this_thread::yield();
        }
    });
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            for (int n = 0; n < 20; ++n)
                if (Body(daemon.Port(), "/ping") == "pong") ++served;
        });
    for (auto& client : clients) client.join();
    done = true;
    watcher.join();
    EXPECT_LE(most, limit);
    EXPECT_GT(served, 0);
}

// Accepting fails as it does in a process without a free descriptor while the switch is on; the
// connection then stays waiting, as it does for real.
std::atomic<bool> noDescriptors{false};

platform::TSocket AcceptUnlessOutOfDescriptors(platform::SocketHandle listenFd, int& error) {
    if (noDescriptors) {
        error = EMFILE;
        return platform::TSocket();
    }
    return platform::AcceptConnection(listenFd, error);
}

class AcceptFailureTest : public ServerTest {
protected:
    AcceptFailureTest() { server_.SetAcceptCall(&AcceptUnlessOutOfDescriptors); }
    ~AcceptFailureTest() override {
        noDescriptors = false;
        server_.SetAcceptCall(nullptr);
    }
};

double ProcessCpuSeconds() {
#ifdef _WIN32
    FILETIME created{}, ended{}, kernel{}, user{};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

// Without descriptors accepting fails for as long as the connection waits: the listener pauses
// between attempts, says so once, and serves the connection when descriptors are back.
TEST_F(AcceptFailureTest, WithoutDescriptorsTheListenerBacksOffAndLogsOnce) {
    ThttpDaemon daemon(server_, http_, nullptr);
    const std::string line = "Cannot accept connections on port " + std::to_string(daemon.Port());
    noDescriptors = true;
    platform::TSocket client(Connect(daemon.Port()));
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(WaitUntil([&] { return LineStartsLogged(line); }));
    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.3) << "the listener spins";
    EXPECT_EQ(CountLinesStarting(line), 1);
    EXPECT_TRUE(LineStartsLogged(line + " (24)")) << "EMFILE";

    noDescriptors = false;
    const std::string request = "GET /ping\r\n";
    SendAll(client.Handle(), request);
    EXPECT_EQ(ReadAll(client.Handle()), "HTTP/1.0 200\r\npong") << "served once it can be";
    EXPECT_EQ(CountLinesStarting(line), 1);

    noDescriptors = true;  // a new shortage, a new line
    platform::TSocket second(Connect(daemon.Port()));
    EXPECT_TRUE(WaitUntil([&] { return CountLinesStarting(line) == 2; }));
}

TEST_F(AcceptFailureTest, StopEndsAListenerThatBacksOff) {
    auto daemon = std::make_unique<ThttpDaemon>(server_, http_, nullptr);
    noDescriptors = true;
    platform::TSocket client(Connect(daemon->Port()));
    ASSERT_TRUE(WaitUntil([this] { return LineStartsLogged("Cannot accept connections"); }));
    const auto start = Clock::now();
    daemon.reset();
    EXPECT_LT(Clock::now() - start, 1s);
}

class SslServerTest : public ServerTest {
protected:
    std::string CA() {
        const TResult<TsslTexts> loaded = LoadSSLResources();
        EXPECT_TRUE(loaded) << loaded.Error();
        const TsslTexts texts = loaded ? *loaded : TsslTexts{};
        return Text(texts, TsslResource::sslCertCA);
    }
};

TEST_F(SslServerTest, ServesOverTlsAndRefusesPlainHttp) {
    TDaemonSettings https;
    https.SetPort(0);
    TsslDaemon daemon(server_, https, nullptr);
    {
        const platform::TSocket fd = Connect(daemon.Port());
        TSslClient client(fd.Handle(), {CA(), std::string(ServiceHostName), false, false},
                          "GET /ping HTTP/1.0\r\n\r\n");
        const ClientOutcome outcome = client.Join();
        EXPECT_TRUE(outcome.handshake);
        EXPECT_EQ(outcome.verifyResult, X509_V_OK);
        EXPECT_EQ(outcome.received.substr(0, 14), "HTTP/1.0 200\r\n") << outcome.received;
        EXPECT_EQ(outcome.received.substr(outcome.received.size() - 4), "pong");
    }
    const std::string plain = Exchange(daemon.Port(), "GET /ping HTTP/1.0\r\n\r\n");
    EXPECT_EQ(plain.find("HTTP/1.0"), std::string::npos) << "no reply to plain HTTP: " << plain;
    EXPECT_TRUE(LineStartsLogged("Error while accepting SSL connection"));
}

// A thread waits only for connections of its own kind; at the limit a waiting thread of the
// other kind makes room.
TEST_F(SslServerTest, AtTheLimitAnIdleThreadOfTheOtherKindMakesRoom) {
    server_.SetServerThreadLimits({1, ServerThreadIdleMs});
    ThttpDaemon daemon(server_, http_, nullptr);
    TDaemonSettings https;
    https.SetPort(0);
    TsslDaemon ssl(server_, https, nullptr);
    EXPECT_EQ(Body(daemon.Port(), "/ping"), "pong");
    ASSERT_TRUE(WaitUntil([this] { return server_.BusyServerThreadCount() == 0; }));
    ASSERT_EQ(server_.ServerThreadCount(), 1u);
    const platform::TSocket fd = Connect(ssl.Port());
    TSslClient client(fd.Handle(), {CA(), std::string(ServiceHostName), false, false},
                      "GET /ping HTTP/1.0\r\n\r\n");
    const ClientOutcome outcome = client.Join();
    EXPECT_TRUE(outcome.handshake);
    EXPECT_EQ(outcome.received.substr(outcome.received.size() - 4), "pong");
    EXPECT_EQ(server_.ServerThreadCount(), 1u);
    EXPECT_FALSE(LineStartsLogged("Connection limit reached"));
}

// An exception in the exchange is the exchange's own, whichever kind of connection carries it;
// only the handshake is the TLS thread's.
TEST_F(SslServerTest, AnExceptionInTheExchangeIsLoggedAsTheExchangesOwn) {
    TDaemonSettings https;
    https.SetPort(0);
    TsslDaemon ssl(server_, https, nullptr);
    ThttpDaemon plain(server_, http_, nullptr);
    EXPECT_EQ(Exchange(plain.Port(), "GET /throw\r\n"), "");
    {
        const platform::TSocket fd = Connect(ssl.Port());
        TSslClient client(fd.Handle(), {CA(), std::string(ServiceHostName), false, false},
                          "GET /throw HTTP/1.0\r\n\r\n");
        const ClientOutcome outcome = client.Join();
        EXPECT_TRUE(outcome.handshake);
        EXPECT_EQ(outcome.received, "");
    }
    const std::string expected = "ThttpThread.Execute: Exception runtime_error: handler failed";
    EXPECT_TRUE(WaitUntil([&] { return CountLinesStarting(expected) == 2; }))
        << CountLinesStarting(expected) << " of 2";
    for (const LogLine& line : Lines())
        if (line.message == expected) {
            EXPECT_TRUE(line.error);
        }
    EXPECT_FALSE(LineStartsLogged("TsslThread.Execute"));
}

}  // namespace
}  // namespace nelvo::test
