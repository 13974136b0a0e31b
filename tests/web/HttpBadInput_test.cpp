// Requests that cannot be read end the exchange without a reply and leave a reason in the log;
// the limits keep a client from making the host hold unbounded memory.
#include <gtest/gtest.h>

#include <atomic>

#include "support/HttpTestSupport.h"

namespace nelvo::test {
namespace {

// Each case here ends before any handler runs, so Handled must stay 0. The one route is registered
// without a path, which puts it on "/" (as the Routes tests show), and it takes both GET and POST.
// Body keeps what a handler saw, so the length cases can check exactly which bytes became the
// body.
class HttpBadInput : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        Server->RegisterRoute({"GET", "POST"},
                              [this](const THttpRequest& request, TRouteReply& reply) {
                                  ++Handled;
                                  Body = request.Body;
                                  reply.Text = "ok";
                                  reply.Status = 200;
                              });
    }

    // No reply, no handler, and a reason in the log.
    void ExpectRefused(const std::string& bytes, const std::string& why,
                       TFakeConnection::TEnd end = TFakeConnection::TEnd::Stall) {
        // The raw pointer is taken before the unique_ptr is moved into the scoped installer,
        // because loger is empty after the move. The lines are read through it while install is
        // still in scope.
        auto loger = std::make_unique<TLogLineLoger>();
        TLogLineLoger* log = loger.get();
        const TScopedHostLoger install(std::move(loger));
        // The second argument caps the bytes handed over per receive; the endless-line case below
        // relies on this with 1000. The end argument says what the connection does once its bytes
        // run out.
        TFakeConnection connection(bytes, 4096, end);
        EXPECT_FALSE(ProcessHttpExchange(connection, Server->Routes(), Context)) << why;
        EXPECT_EQ(connection.Sent, "") << why;
        EXPECT_EQ(Handled, 0) << why;
        bool logged = false;
        // A prefix test, since rfind from position 0 can only match at the start. Any one line
        // with the reason is enough, whatever detail follows it.
        for (const auto& line : log->Lines())
            logged |= line.message.rfind("Request not read: ", 0) == 0;
        EXPECT_TRUE(logged) << why;
    }

    int Handled = 0;
    std::string Body;
};

TEST_F(HttpBadInput, UnreadableRequestsGetNoReply) {
    using TEnd = TFakeConnection::TEnd;
    // The same bytes appear with both ends where it matters: an idle peer must hit the time limit,
    // and a closing peer must hit the end of stream. Both must end without a reply.
    const struct {
        std::string bytes;
        const char* why;
        TEnd end;
    } cases[] = {
        {.bytes = "", .why = "a client that sends nothing", .end = TEnd::Stall},
        {.bytes = "", .why = "a client that closes at once", .end = TEnd::Close},
        {.bytes = "\r\nGET / HTTP/1.1\r\n\r\n", .why = "empty request line", .end = TEnd::Stall},
        {.bytes = "GET\r\n", .why = "method only", .end = TEnd::Stall},
        {.bytes = " GET / HTTP/1.1\r\n\r\n", .why = "blank before the method", .end = TEnd::Stall},
        {.bytes = "GET    \r\n", .why = "method and blanks only", .end = TEnd::Stall},
        {.bytes = "GET / http/1.1\r\n\r\n", .why = "lower-case protocol", .end = TEnd::Stall},
        {.bytes = "GET / FTP/1.0\r\n\r\n", .why = "another protocol", .end = TEnd::Stall},
        {.bytes = "GET / HTTP/1.1",
         .why = "request line without its line break",
         .end = TEnd::Close},
        {.bytes = "GET / HTTP/1.1\r\nHost: a\r\n",
         .why = "header block never ends",
         .end = TEnd::Stall},
        {.bytes = "GET / HTTP/1.1\r\nHost: a\r\n",
         .why = "closed within the header block",
         .end = TEnd::Close},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf",
         .why = "body cut short",
         .end = TEnd::Close},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf",
         .why = "body stalls",
         .end = TEnd::Stall},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
         .why = "negative length",
         .end = TEnd::Stall},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         .why = "non-numeric length",
         .end = TEnd::Stall},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n12345",
         .why = "length with tail",
         .end = TEnd::Stall},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n12345",
         .why = "signed length",
         .end = TEnd::Stall},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: 268435457\r\n\r\n",
         .why = "length over limit",
         .end = TEnd::Stall},
        {.bytes = "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         .why = "length beyond 64 bits",
         .end = TEnd::Stall},
        {.bytes = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
         .why = "a TLS hello",
         .end = TEnd::Close},
    };
    // Handled is never reset between cases, so a single case that reached the handler makes every
    // later case fail too.
    for (const auto& c : cases) ExpectRefused(c.bytes, c.why, c.end);
}

TEST_F(HttpBadInput, LinesUpToTheLimitAreReadLongerOnesEndTheExchange) {
    // The line "X: " plus L-3 letters is exactly L = HttpMaxLineLength characters before its CRLF,
    // and it is read. The refused variant below has one more letter, L+1 characters.
    const std::string fits(HttpMaxLineLength - 3, 'a');
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nX: " + fits + "\r\n\r\n", 4096).substr(0, 12),
              "HTTP/1.0 200");
    EXPECT_EQ(Handled, 1);
    // ExpectRefused checks Handled == 0, so the count left by the accepted request must be cleared
    // first.
    Handled = 0;

    ExpectRefused("GET / HTTP/1.1\r\nX: " + fits + "a\r\n\r\n", "header line over the limit");
    ExpectRefused("GET /" + std::string(HttpMaxLineLength, 'p') + " HTTP/1.1\r\n\r\n",
                  "request line over the limit");
    // A line that never ends is refused once it passes the limit, not when memory runs out.
    TFakeConnection endless(std::string(4 * HttpMaxLineLength, 'x'), 1000);
    EXPECT_FALSE(ProcessHttpExchange(endless, Server->Routes(), Context));
    EXPECT_LT(endless.Receives, static_cast<int>(HttpMaxLineLength / 1000) + 3);
}

TEST_F(HttpBadInput, HeaderBlockUpToTheLimitIsReadOverItEndsTheExchange) {
    // Many short lines right up to the limit: read whole, and without moving the rest of the
    // block once per line.
    std::string block;
    while (block.size() + 6 <= HttpMaxHeaderBlock) block += "A: 1\r\n";
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n" + block + "\r\n").substr(0, 12), "HTTP/1.0 200");
    EXPECT_EQ(Handled, 1);
    Handled = 0;
    ExpectRefused("GET / HTTP/1.1\r\n" + block + "A: 1\r\n\r\n", "one line over the limit");

    // Each filler line is 1012 bytes, and lines are added until the request passes the limit by
    // more than a whole line. The block is then over the limit whether or not the request line
    // counts toward it.
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    std::string request = "GET / HTTP/1.1\r\n";
    while (request.size() < HttpMaxHeaderBlock + line.size()) request += line;
    ExpectRefused(request + "\r\n", "header block over the limit");
}

TEST_F(HttpBadInput, EmptyContentLengthValueMeansNoBody) {
    // An empty value is read as no length at all and gives an empty body. A value such as "abc" is
    // refused instead.
    EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: \r\n\r\n").substr(0, 12),
              "HTTP/1.0 200");
    EXPECT_EQ(Body, "");
}

TEST_F(HttpBadInput, ZeroLengthAndLengthInThePieceOfTheHeaders) {
    EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").substr(0, 12),
              "HTTP/1.0 200");
    EXPECT_EQ(Body, "");
    // Leading zeros are accepted, so the length is 3. The body is cut from bytes that arrived
    // together with the head, and "def" after it is never part of the body.
    Exchange("POST / HTTP/1.1\r\nContent-Length: 000003\r\n\r\nabcdef");
    EXPECT_EQ(Body, "abc");
}

TEST_F(HttpBadInput, TerminateFlagStopsBeforeTheNextRead) {
    std::atomic<int> asked{0};
    // Set after the request line: the header block is not read.
    Context.Terminated = [&asked] { return ++asked > 1; };
    ExpectRefused("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "terminated between lines");
}

}  // namespace
}  // namespace nelvo::test
