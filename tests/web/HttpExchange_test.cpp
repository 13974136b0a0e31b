// Whole exchanges over the in-memory connection: the reply bytes exactly, route look-up with its
// 404/405 rules, the handler contract, and what reaches the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "settings/U_Settings.h"
#include "support/HttpTestSupport.h"

namespace nelvo::test {
namespace {

// The expected replies append this block verbatim, so the exchange in this fixture must send
// exactly these Connection, Date and Server lines, ending in the blank line before the body.
constexpr char Tail[] =
    "Connection: close\r\n"
    "Date: Tue, 9 Dec 2025 14:05:33 +0300\r\n"
    "Server: TestServer/1.0\r\n"
    "\r\n";

// The routes of the service in small: a trusted preflight for every known path, a version
// answer behind the trust check, and a POST that echoes what it was given.
class HttpExchange : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        // The trust list holds a single domain. CheckOrigin compares the request's Origin or
        // Referer against it.
        Domains.SetText("bank.example");
        // "*" makes this handler answer OPTIONS on every known path and on "*" itself, as the
        // look-up cases show.
        Server->RegisterRoute(
            {"OPTIONS"},
            [this](const THttpRequest& request, TRouteReply& reply) {
                // Status is set only when the check passes. Otherwise the 403 left by CheckOrigin
                // stays, and the empty Text turns into the 403 error body.
                if (CheckOrigin(Domains, request, reply)) reply.Status = 200;
            },
            "*");
        Server->RegisterRoute(
            {"GET"},
            [this](const THttpRequest& request, TRouteReply& reply) {
                // Returning here leaves the 403 and the empty Text, so the untrusted test gets
                // ErrorBody(403) and no CORS lines.
                if (!CheckOrigin(Domains, request, reply)) return;
                reply.Status = 200;
                reply.Text = R"({ "data" : "1.2.3.4" })";
            },
            std::vector<std::string>{"/api/v1/version", "/sapi/v1/version"});
        Server->RegisterRoute(
            {"POST"},
            [this](const THttpRequest& request, TRouteReply& reply) {
                // Records exactly what the handler was given, so tests can check parsing apart
                // from the reply bytes.
                Seen = {request.Method, request.URI, request.Body, request.Headers};
                // Text, status and the log flag come from fixture fields, which each test sets
                // before calling Exchange.
                reply.Text = Answer;
                reply.Status = Status;
                reply.KeepBodyOutOfLog = KeepOutOfLog;
            },
            std::string("/echo"));
    }

    struct TSeen {
        std::string method, path, body;
        std::vector<std::string> headers;
    };

    TDomainListPlus Domains;
    TSeen Seen;
    std::string Answer = "ok";
    std::int32_t Status = 200;
    bool KeepOutOfLog = false;
};

TEST_F(HttpExchange, TrustedVersionRequestGetsTheWholeReplyByteForByte) {
    const std::string sent = Exchange(
        "GET /api/v1/version HTTP/1.1\r\n"
        "Host: localhost:11741\r\n"
        "Origin: https://bank.example\r\n"
        "\r\n");
    // The status line is HTTP/1.0 with no reason phrase, even for an HTTP/1.1 request. The CORS
    // lines from CheckOrigin come first, then Content-Type and Content-length, then Tail. The
    // length 22 is the character count of the JSON body.
    EXPECT_EQ(sent, std::string("HTTP/1.0 200\r\n"
                                "Access-Control-Allow-Origin: https://bank.example\r\n"
                                "Access-Control-Allow-Headers: content-type, x-compress\r\n"
                                "Content-Type: text/html; charset=utf-8\r\n"
                                "Content-length: 22\r\n") +
                        Tail + R"({ "data" : "1.2.3.4" })");
}

TEST_F(HttpExchange, StatusAndBodyOfTheLookUpRules) {
    // Every request carries a trusted Origin, so only the look-up rules decide the status, never
    // the trust check.
    const std::string trusted = " HTTP/1.1\r\nOrigin: https://bank.example\r\n\r\n";
    const struct {
        std::string requestLine;
        std::string statusLine;
        std::string body;
    } cases[] = {
        // the query string is part of the path
        {.requestLine = "GET /api/v1/version?x=1",
         .statusLine = "HTTP/1.0 404",
         .body = ErrorBody(404)},
        {.requestLine = "PUT /api/v1/version",
         .statusLine = "HTTP/1.0 405",
         .body = ErrorBody(405)},
        // known without regard to letter case, but no key matches exactly
        {.requestLine = "GET /API/V1/VERSION",
         .statusLine = "HTTP/1.0 405",
         .body = ErrorBody(405)},
        {.requestLine = "GET /nothing", .statusLine = "HTTP/1.0 404", .body = ErrorBody(404)},
        // the "*" route answers its method for every known path, and for "*" itself
        {.requestLine = "OPTIONS /sapi/v1/version", .statusLine = "HTTP/1.0 200", .body = ""},
        {.requestLine = "OPTIONS /echo", .statusLine = "HTTP/1.0 200", .body = ""},
        {.requestLine = "OPTIONS *", .statusLine = "HTTP/1.0 200", .body = ""},
        {.requestLine = "OPTIONS /nothing", .statusLine = "HTTP/1.0 404", .body = ErrorBody(404)},
    };
    for (const auto& c : cases) {
        const std::string sent = Exchange(c.requestLine + trusted);
        // The status line runs up to the first CRLF, and the body starts after the first blank
        // line.
        EXPECT_EQ(sent.substr(0, sent.find("\r\n")), c.statusLine) << c.requestLine;
        EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), c.body) << c.requestLine;
    }
}

TEST_F(HttpExchange, TrustedPreflightHasNoBodyAndLengthZero) {
    // With status 200 and no text there is no error body, so the length is 0 and nothing follows
    // Tail.
    EXPECT_EQ(Exchange("OPTIONS /api/v1/version HTTP/1.1\r\n"
                       "Origin: https://bank.example\r\n"
                       "Access-Control-Request-Method: POST\r\n"
                       "\r\n"),
              std::string("HTTP/1.0 200\r\n"
                          "Access-Control-Allow-Origin: https://bank.example\r\n"
                          "Access-Control-Allow-Headers: content-type, x-compress\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n"
                          "Content-length: 0\r\n") +
                  Tail);
}

// A failed check leaves the reply headers empty, so neither CORS lines nor the request's own
// X-Mine line appear. The length is the size of the 403 error body.
TEST_F(HttpExchange, UntrustedOriginGets403WithoutCorsOrItsOwnLines) {
    const std::string body = ErrorBody(403);
    EXPECT_EQ(Exchange("GET /api/v1/version HTTP/1.1\r\n"
                       "Origin: https://evil.example\r\n"
                       "X-Mine: 1\r\n"
                       "\r\n"),
              "HTTP/1.0 403\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-length: " +
                  std::to_string(body.size()) + "\r\n" + Tail + body);
}

TEST_F(HttpExchange, WithoutProtocolOnlyTheStatusLineAndTheBody) {
    // A request line without a protocol gets no header block and no blank line, only the status
    // line directly followed by the body. No header lines are read either.
    EXPECT_EQ(Exchange("GET /nothing\r\n"), "HTTP/1.0 404\r\n" + ErrorBody(404));
    EXPECT_EQ(Exchange("POST /echo\r\n"), "HTTP/1.0 200\r\nok");
    EXPECT_TRUE(Seen.headers.empty());
}

TEST_F(HttpExchange, HandlerSeesRequestAsReceivedAndBodyByContentLength) {
    const std::vector<std::string> lines = {"Host:  localhost ", "content-length: 11",
                                            "X-Odd:no-blank", "X-Dup: 1", "X-Dup: 2"};
    std::string request = "POST   /echo   HTTP/1.1  \r\n";
    for (const auto& line : lines) request += line + "\r\n";
    request += "\r\nhello\r\nworldIGNORED";
    // A piece of 1 byte splits everything, 7 bytes splits some CRLF pairs across receives, and
    // SIZE_MAX delivers the whole request at once. Each split must give the same request.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), SIZE_MAX}) {
        Seen = {};
        EXPECT_EQ(Exchange(request, piece).substr(0, 14), "HTTP/1.0 200\r\n") << piece;
        EXPECT_EQ(Seen.method, "POST");
        EXPECT_EQ(Seen.path, "/echo");
        EXPECT_EQ(Seen.headers, lines);
        // Content-length 11 covers "hello" (5), CRLF (2) and "worl" (4). The remaining bytes are
        // left unread.
        EXPECT_EQ(Seen.body, "hello\r\nworl") << piece;
    }
    // The log holds the last exchange. Method, URI and protocol come out without the extra blanks
    // of the request line, while the header lines keep theirs.
    EXPECT_EQ(DetailOf("Variables:"), "Method=POST\r\nURI=/echo\r\nProtocol=HTTP/1.1");
    EXPECT_EQ(DetailOf("Headers:"),
              "Host:  localhost \r\ncontent-length: 11\r\nX-Odd:no-blank\r\nX-Dup: 1\r\n"
              "X-Dup: 2\r\n");
    EXPECT_EQ(DetailOf("Data:"), "hello\r\nworl");
}

TEST_F(HttpExchange, ContentLengthWithoutBlankIsNoContentLength) {
    Exchange("POST /echo HTTP/1.1\r\nContent-Length:5\r\n\r\nhello");
    EXPECT_EQ(Seen.body, "");
    EXPECT_EQ(DetailOf("Data:"), "<none>");
}

TEST_F(HttpExchange, HandlerLinesAreSentInTheirOrderButRequestLinesNever) {
    const struct {
        std::string path;
        std::vector<std::string> lines;
    } cases[] = {
        {.path = "/one", .lines = {"X-Reply: 1"}},
        {.path = "/two", .lines = {"A: 1", "B: 2"}},
        {.path = "/none", .lines = {}},
    };
    // These routes are added while nothing has been looked up yet. The Routes tests show that
    // registering after the first look-up throws.
    for (const auto& c : cases)
        Server->RegisterRoute(
            {"GET"},
            [lines = c.lines](const THttpRequest&, TRouteReply& reply) {
                for (const std::string& line : lines) reply.Headers.push_back(line);
                reply.Text = "r";
                reply.Status = 200;
            },
            c.path);
    for (const auto& c : cases) {
        std::string block;
        for (const std::string& line : c.lines) block += line + "\r\n";
        // The handler's lines follow the status line in their order, ahead of Content-Type. The
        // request's X-Request and Host lines never appear in the reply.
        EXPECT_EQ(Exchange("GET " + c.path + " HTTP/1.1\r\nX-Request: 1\r\nHost: x\r\n\r\n"),
                  "HTTP/1.0 200\r\n" + block +
                      "Content-Type: text/html; charset=utf-8\r\nContent-length: 1\r\n" + Tail +
                      "r")
            << c.path;
    }
}

TEST_F(HttpExchange, ReplyKeptOutOfTheLogIsSentAllTheSame) {
    Answer = "secret page";
    KeepOutOfLog = true;
    EXPECT_EQ(Exchange("POST /echo\r\n"), "HTTP/1.0 200\r\nsecret page");
    // With the flag set, the reply body is missing from the log, while the status line's log entry
    // still carries the head lines.
    EXPECT_EQ(DetailOf("Reply [POST]: WriteBuffer done."), "");
    EXPECT_EQ(DetailOf("Reply: Status = 200"), "Content-Type: text/html; charset=utf-8\r\n");

    KeepOutOfLog = false;
    Exchange("POST /echo\r\n");
    // Without the flag, the body is the detail of the line just before the final "Reply: SendReply
    // done.".
    const auto lines = LogLines();
    EXPECT_EQ(lines.back().message, "Reply: SendReply done.");
    EXPECT_EQ(lines[lines.size() - 2].detail, "secret page");
}

TEST_F(HttpExchange, ReplyLeftEmptyGetsTheErrorBodyOfItsStatus) {
    // An empty text gets the error body of its status, and 204 stays empty because ErrorBody has
    // nothing for it. The log flag never changes what is sent. Zero and negative statuses become
    // 500.
    const struct {
        std::int32_t status;
        bool keepOutOfLog;
        std::int32_t sent;
        std::string reply;
    } cases[] = {
        {.status = 500, .keepOutOfLog = false, .sent = 500, .reply = ErrorBody(500)},
        {.status = 423, .keepOutOfLog = true, .sent = 423, .reply = ErrorBody(423)},
        {.status = 401, .keepOutOfLog = false, .sent = 401, .reply = ErrorBody(401)},
        {.status = 204, .keepOutOfLog = false, .sent = 204, .reply = ""},
        // no status at all: a handler's fault, never a status line with a sign or a zero
        {.status = -200, .keepOutOfLog = false, .sent = 500, .reply = ErrorBody(500)},
        {.status = 0, .keepOutOfLog = false, .sent = 500, .reply = ErrorBody(500)},
        {.status = INT32_MIN, .keepOutOfLog = false, .sent = 500, .reply = ErrorBody(500)}};
    for (const auto& c : cases) {
        Answer = "";
        Status = c.status;
        KeepOutOfLog = c.keepOutOfLog;
        EXPECT_EQ(Exchange("POST /echo\r\n"),
                  "HTTP/1.0 " + std::to_string(c.sent) + "\r\n" + c.reply)
            << c.status;
    }
}

TEST_F(HttpExchange, HandlerExceptionPassesToTheThreadAndNothingIsSent) {
    Server->RegisterRoute(
        {"GET"},
        [](const THttpRequest&, TRouteReply&) { throw std::runtime_error("resource missing"); },
        std::string("/throws"));
    TFakeConnection connection("GET /throws HTTP/1.1\r\n\r\n");
    // The exception leaves ProcessHttpExchange as it was thrown, and nothing is sent before the
    // handler returns.
    EXPECT_THROW(ProcessHttpExchange(connection, Server->Routes(), Context), std::runtime_error);
    EXPECT_EQ(connection.Sent, "");
}

TEST_F(HttpExchange, SendFailureIsLoggedAsAnError) {
    TFakeConnection connection("POST /echo HTTP/1.1\r\n\r\n");
    connection.FailSend = true;
    // The fake connection's failing send reports code 32 with the text "Broken pipe". Both go into
    // an error line, and the done line is never logged.
    EXPECT_FALSE(ProcessHttpExchange(connection, Server->Routes(), Context));
    const auto lines = LogLines();
    EXPECT_TRUE(lines.back().error);
    EXPECT_EQ(lines.back().message, "Error while sending reply (32)");
    EXPECT_EQ(lines.back().detail, "Broken pipe");
    EXPECT_FALSE(Logged("Reply: SendReply done."));

    TFakeConnection working("POST /echo HTTP/1.1\r\n\r\n");
    // A fresh connection on the same server still works, so the failed send left nothing behind in
    // the server or the routes.
    EXPECT_TRUE(ProcessHttpExchange(working, Server->Routes(), Context));
    EXPECT_EQ(LogLines().back().message, "Reply: SendReply done.");
}

}  // namespace
}  // namespace nelvo::test
