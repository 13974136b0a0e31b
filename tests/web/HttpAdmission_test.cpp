// What decides about a request runs on its head: a request that will be refused is answered
// without its body being read, the head has one time limit for all its lines, and the body
// claims memory only as its bytes arrive.
// The replaced operator new below pairs with free(); GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "support/HttpTestSupport.h"

namespace {

// The largest single allocation while Watching is set: the body of a request must not make the
// host claim what it merely announces.
std::atomic<bool> Watching{false};
std::atomic<std::size_t> LargestAllocation{0};

void Note(std::size_t size) {
    if (!Watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = LargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !LargestAllocation.compare_exchange_weak(seen, size)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    Note(size);
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace nelvo::test {
namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A peer that sends one scripted piece per receive, each taking Step of the fake clock, and then
// waits (every receive times out). It records what the exchange did with it.
class TScriptedPeer : public IHttpConnection {
public:
    TScriptedPeer(std::vector<std::string> pieces, TClock::duration step, TClock::time_point& now)
        : Pieces_(std::move(pieces)), Step_(step), Now_(now) {}

    long Receive(char* buffer, std::size_t max, int) override {
        ++Receives;
        if (Next_ == Pieces_.size()) return -1;
        Now_ += Step_;
        std::string& piece = Pieces_[Next_];
        const std::size_t count = std::min(max, piece.size());
        piece.copy(buffer, count);
        piece.erase(0, count);
        if (piece.empty()) ++Next_;
        Delivered += count;
        if (!Sent.empty()) DeliveredAfterReply += count;
        return static_cast<long>(count);
    }
    bool Send(std::string_view bytes) override {
        Sent.append(bytes);
        return true;
    }
    void ShutdownSending() override {
        ++Shutdowns;
        ShutdownAfterReply = !Sent.empty();
    }
    int LastError() const override { return 0; }
    std::string LastErrorText() const override { return {}; }

    std::string Sent;
    int Receives = 0;
    std::size_t Delivered = 0;
    std::size_t DeliveredAfterReply = 0;
    int Shutdowns = 0;
    bool ShutdownAfterReply = false;

private:
    std::vector<std::string> Pieces_;
    std::size_t Next_ = 0;
    TClock::duration Step_;
    TClock::time_point& Now_;
};

class HttpAdmission : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        Context.Now = [this] { return Now; };
        const auto handler = [this](const THttpRequest& request, TRouteReply& reply) {
            ++Handled;
            Body = request.Body;
            StatusOnEntry = reply.Status;
            HeadersOnEntry = reply.Headers;
            reply.Text = "ok";
            reply.Status = 200;
        };
        Server->RegisterRoute({"POST"}, handler, std::string("/open"));
        Server->RegisterRoute({"POST"}, handler, std::string("/guarded"),
                              [this](const THttpRequest& head, TRouteReply& reply) {
                                  ++Admissions;
                                  if (GetHeaderValue("X-Refuse", head.Headers) == "") {
                                      reply.Headers = {"X-Admitted: yes"};
                                      reply.Status = 200;
                                      return true;
                                  }
                                  reply.Status =
                                      std::stoi(GetHeaderValue("X-Refuse", head.Headers));
                                  return false;
                              });
    }

    TClock::time_point Now{};
    int Handled = 0;
    int Admissions = 0;
    int StatusOnEntry = 0;
    std::string Body;
    std::vector<std::string> HeadersOnEntry;
};

const std::string Huge = "Content-Length: 268435456\r\n";  // 256 MiB, the largest accepted

TEST_F(HttpAdmission, RefusedOnTheHeadWithoutReadingTheBodyAndWithTheSameReply) {
    const struct {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {.name = "unknown path", .head = "POST /nothing HTTP/1.1\r\n", .status = 404},
        {.name = "method the path lacks", .head = "PUT /open HTTP/1.1\r\n", .status = 405},
        {.name = "admission refuses",
         .head = "POST /guarded HTTP/1.1\r\nX-Refuse: 403\r\n",
         .status = 403},
        {.name = "admission refuses while an update runs",
         .head = "POST /guarded HTTP/1.1\r\nX-Refuse: 423\r\n",
         .status = 423},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 256 MiB announced, not one byte of it sent: the reply comes all the same.
        TScriptedPeer peer({c.head + Huge + "\r\n"}, 1ms, Now);
        EXPECT_TRUE(ProcessHttpExchange(peer, Server->Routes(), Context));
        const std::string expected = "HTTP/1.0 " + std::to_string(c.status) + "\r\n";
        EXPECT_EQ(peer.Sent.substr(0, expected.size()), expected);
        EXPECT_EQ(Handled, 0);
        EXPECT_EQ(peer.Shutdowns, 1);
        EXPECT_TRUE(peer.ShutdownAfterReply);
        EXPECT_FALSE(Logged("Data:"));

        // The same bytes as for the same request whose small body arrived whole.
        TScriptedPeer whole({c.head + "Content-Length: 2\r\n\r\n{}"}, 1ms, Now);
        ProcessHttpExchange(whole, Server->Routes(), Context);
        EXPECT_EQ(whole.Sent, peer.Sent);
        EXPECT_EQ(whole.Shutdowns, 1);
    }
}

TEST_F(HttpAdmission, WhatThePeerStillSendsIsDiscardedWithinBoundsNotKept) {
    // The peer goes on sending its body in 64 KiB pieces after the refusal.
    std::vector<std::string> pieces = {"POST /nothing HTTP/1.1\r\n" + Huge + "\r\n"};
    for (int i = 0; i < 64; ++i) pieces.push_back(std::string(64 * 1024, 'b'));
    TScriptedPeer peer(pieces, 1ms, Now);
    Watching = true;
    LargestAllocation = 0;
    EXPECT_TRUE(ProcessHttpExchange(peer, Server->Routes(), Context));
    Watching = false;
    EXPECT_EQ(peer.Sent.substr(0, 12), "HTTP/1.0 404");
    EXPECT_EQ(peer.DeliveredAfterReply, HttpMaxDiscardBytes);
    EXPECT_LT(LargestAllocation.load(), std::size_t{256 * 1024});

    // A slow sender is given the discard time, not more.
    std::vector<std::string> slow = {"POST /nothing HTTP/1.1\r\n" + Huge + "\r\n"};
    for (int i = 0; i < 100; ++i) slow.push_back("x");
    TScriptedPeer trickle(slow, 100ms, Now);
    EXPECT_TRUE(ProcessHttpExchange(trickle, Server->Routes(), Context));
    EXPECT_LE(trickle.DeliveredAfterReply, std::size_t(HttpDiscardTimeoutMs / 100 + 1));
}

TEST_F(HttpAdmission, AdmittedRequestReadsItsBodyAndTheHandlerSeesWhatTheStepLeft) {
    TScriptedPeer peer(
        {"POST /guarded HTTP/1.1\r\nOrigin: x\r\nContent-Length: 5\r\n\r\n", "12", "345"}, 1ms,
        Now);
    EXPECT_TRUE(ProcessHttpExchange(peer, Server->Routes(), Context));
    EXPECT_EQ(Admissions, 1);
    EXPECT_EQ(Handled, 1);
    EXPECT_EQ(Body, "12345");
    EXPECT_EQ(StatusOnEntry, 500);
    EXPECT_EQ(HeadersOnEntry, std::vector<std::string>{"X-Admitted: yes"});
    EXPECT_EQ(peer.Shutdowns, 0);
    EXPECT_NE(peer.Sent.find("\r\nX-Admitted: yes\r\n"), std::string::npos);
}

TEST_F(HttpAdmission, OneTimeLimitCoversTheWholeHead) {
    // One header line every 19 s: each line alone is in time, the head as a whole is not.
    std::vector<std::string> lines = {"POST /open HTTP/1.1\r\n"};
    for (int i = 0; i < 1000; ++i) lines.push_back("X-Trickle: " + std::to_string(i) + "\r\n");
    TScriptedPeer trickle(lines, 19s, Now);
    EXPECT_FALSE(ProcessHttpExchange(trickle, Server->Routes(), Context));
    EXPECT_EQ(trickle.Sent, "");
    EXPECT_EQ(trickle.Receives, 2);
    EXPECT_EQ(DetailOf("Request not read: time-out"), "");

    // A head whose lines take 19 s in all is read, and the body has its own limit.
    TScriptedPeer slow({"POST /open HTTP/1.1\r\n", "Content-Length: 2\r\n", "\r\n", "{}"},
                       std::chrono::milliseconds(HttpReadTimeoutMs / 3 - 500), Now);
    EXPECT_TRUE(ProcessHttpExchange(slow, Server->Routes(), Context));
    EXPECT_EQ(slow.Sent.substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(Body, "{}");
}

TEST_F(HttpAdmission, BodyMemoryFollowsTheBytesThatArrived) {
    // 256 MiB announced, 1 MiB sent, then the peer stalls.
    std::vector<std::string> pieces = {"POST /open HTTP/1.1\r\n" + Huge + "\r\n"};
    const std::size_t headSize = pieces[0].size();
    for (int i = 0; i < 16; ++i) pieces.push_back(std::string(64 * 1024, 'b'));
    TScriptedPeer peer(pieces, 1ms, Now);
    Watching = true;
    LargestAllocation = 0;
    EXPECT_FALSE(ProcessHttpExchange(peer, Server->Routes(), Context));
    Watching = false;
    EXPECT_EQ(peer.Delivered, headSize + std::size_t{1024 * 1024});
    // Geometric growth of what arrived, never the announced length.
    EXPECT_LE(LargestAllocation.load(), std::size_t{4 * 1024 * 1024});
    EXPECT_EQ(Handled, 0);
}

}  // namespace
}  // namespace nelvo::test
