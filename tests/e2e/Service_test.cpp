// The service routes as a browser page meets them: framing of the reply, the trust check with its
// CORS headers, routing by method and path, over HTTP and over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"
#include "support/E2eTls.h"

namespace e2e {
namespace {

// The version the build expects, checked in result bodies and in the Server header.
const std::string kVersion = NELVO_EXPECTED_VERSION;

// The version result: the success envelope first, then the data.
void ExpectTextResult(const std::string& body, const std::string& data) {
    // ordered_json keeps the keys in the order they arrive, which the order check below depends
    // on; plain json would sort them.
    const auto json = nlohmann::ordered_json::parse(body);
    ASSERT_TRUE(json.is_object()) << body;
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // Exactly two keys, error before data.
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "data"})) << body;
    EXPECT_EQ(json["error"], (nlohmann::ordered_json{{"code", 0}, {"text", "success"}})) << body;
    EXPECT_EQ(json["data"], data) << body;
}

// The whole head block of a reply to a trusted page, line by line and in order.
void ExpectTrustedHead(const HttpReply& reply, const std::string& origin) {
    // Day of month without a leading zero, English day and month names, a four-digit year and a
    // numeric zone offset.
    static const std::regex date(
        R"(^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9]\d? )"
        R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}$)");
    // ASSERT, not EXPECT: the lines below index up to 6 and would read past the end of a shorter
    // list.
    ASSERT_EQ(reply.headers.size(), 7u) << ::testing::PrintToString(reply.headers);
    EXPECT_EQ(reply.headers[0], "Access-Control-Allow-Origin: " + origin);
    EXPECT_EQ(reply.headers[1], "Access-Control-Allow-Headers: content-type, x-compress");
    EXPECT_EQ(reply.headers[2], "Content-Type: text/html; charset=utf-8");
    // The name "Content-length" is compared literally, small l included; its value must equal the
    // parsed body's size.
    EXPECT_EQ(reply.headers[3], "Content-length: " + std::to_string(reply.body.size()));
    EXPECT_EQ(reply.headers[4], "Connection: close");
    EXPECT_TRUE(std::regex_match(reply.headers[5], date)) << reply.headers[5];
    EXPECT_EQ(reply.headers[6], "Server: nelvo-host/" + kVersion);
}

TEST(Service, VersionOverHttpCarriesTheFullHeadBlockAndTheResult) {
    RunningHost host;
    const RawReply raw = Exchange(host.HttpPort(), TrustedGet("/api/v1/version"), Scaled(5s));
    // closed means the program ended the stream itself after the single reply.
    EXPECT_TRUE(raw.closed) << "the connection must close after one reply";
    auto reply = ParseReply(raw.bytes);
    ASSERT_TRUE(reply) << raw.bytes;
    EXPECT_EQ(reply->status, 200);
    ExpectTrustedHead(*reply, kTrustedOrigin);
    ExpectTextResult(reply->body, kVersion);
}

TEST(Service, VersionOverHttpsIsServedUnderTheServiceHostName) {
    RunningHost host;
    // Both the /api and the /sapi prefix are served over TLS; the sandbox's CA file lets the
    // client verify the program's certificate.
    for (const char* path : {"/api/v1/version", "/sapi/v1/version"}) {
        SCOPED_TRACE(path);
        const TlsReply tls =
            TlsExchange(host.HttpsPort(), host.Box().CaFile(), TrustedGet(path), Scaled(5s));
        // Without a finished handshake there are no bytes to parse; tls.error says why.
        ASSERT_TRUE(tls.handshake) << tls.error;
        auto reply = ParseReply(tls.bytes);
        ASSERT_TRUE(reply) << tls.bytes;
        EXPECT_EQ(reply->status, 200);
        ExpectTrustedHead(*reply, kTrustedOrigin);
        ExpectTextResult(reply->body, kVersion);
    }
}

TEST(Service, PluginVersionComesFromTheReferencePlugin) {
    RunningHost host;
    // The plugin version is asked under both prefixes and must look like digits joined by dots,
    // e.g. "2.1.7".
    for (const char* path : {"/api/v1/version/service", "/sapi/v1/version/service"}) {
        SCOPED_TRACE(path);
        auto reply = ParseReply(Exchange(host.HttpPort(), TrustedGet(path), Scaled(5s)).bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        const auto json = nlohmann::ordered_json::parse(reply->body);
        EXPECT_EQ(json["error"]["code"], 0) << reply->body;
        ASSERT_TRUE(json["data"].is_string()) << reply->body;
        // Empty would mean the plugin could not be asked: it is built beside the program.
        EXPECT_TRUE(std::regex_match(json["data"].get<std::string>(), std::regex(R"(\d+(\.\d+)+)")))
            << reply->body;
    }
}

// One row of the routing table; allow holds the Access-Control-Allow-Origin expected, or none
// where the reply must carry no such header.
struct RouteCase {
    const char* name;
    const char* method;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;                  // exact expected body; "*" for "not checked"
    std::optional<std::string> allow;  // expected Access-Control-Allow-Origin, or none at all
};

TEST(Service, RoutingAndTrustCheck) {
    RunningHost host;
    // Built from the port actually in use, so the service origin matches the run even when the
    // HTTPS port has moved.
    const std::string serviceOrigin =
        "https://" + std::string(kServiceHost) + ":" + std::to_string(host.HttpsPort());
    const std::string evil = "Origin: https://evil.example";
    const std::string version = "/api/v1/version";
    // clang-format off
    const RouteCase cases[] = {
        {.name = "query string is part of the path",
         .method = "GET", .path = "/api/v1/version?x=1", .headers = {kOriginHeader},
         .status = 404, .body = kNotFound, .allow = {}},
        {.name = "path differing only in letter case",
         .method = "GET", .path = "/API/V1/VERSION", .headers = {kOriginHeader},
         .status = 405, .body = kNotAllowed, .allow = {}},
        {.name = "known path, other method",
         .method = "POST", .path = version, .headers = {kOriginHeader},
         .status = 405, .body = kNotAllowed, .allow = {}},
        {.name = "GET on the stop route does not stop",
         .method = "GET", .path = "/sapi/v1/stop", .headers = {kOriginHeader},
         .status = 405, .body = kNotAllowed, .allow = {}},
        {.name = "preflight of an unknown path",
         .method = "OPTIONS", .path = "/nothing", .headers = {kOriginHeader},
         .status = 404, .body = kNotFound, .allow = {}},
        {.name = "preflight from a trusted page",
         .method = "OPTIONS", .path = version, .headers = {kOriginHeader},
         .status = 200, .body = "", .allow = kTrustedOrigin},
        {.name = "preflight from an untrusted page",
         .method = "OPTIONS", .path = version, .headers = {evil},
         .status = 403, .body = kForbidden, .allow = {}},
        {.name = "untrusted origin",
         .method = "GET", .path = version, .headers = {evil},
         .status = 403, .body = kForbidden, .allow = {}},
        {.name = "trusted name as a prefix of another host",
         .method = "GET", .path = version, .headers = {"Origin: https://www.zrb.example.evil.test"},
         .status = 403, .body = kForbidden, .allow = {}},
        {.name = "parent of a trusted host",
         .method = "GET", .path = version, .headers = {"Origin: https://zrb.example"},
         .status = 403, .body = kForbidden, .allow = {}},
        {.name = "neither origin nor referer",
         .method = "GET", .path = version, .headers = {},
         .status = 403, .body = kForbidden, .allow = {}},
        {.name = "trusted origin with a foreign referer",
         .method = "GET", .path = version,
         .headers = {kOriginHeader, "Referer: https://evil.example/x"},
         .status = 403, .body = kForbidden, .allow = {}},
        {.name = "trusted referer alone",
         .method = "GET", .path = version, .headers = {"Referer: https://www.zrb.example/page?q=1"},
         .status = 200, .body = "*", .allow = "*"},
        {.name = "origin echoed as received",
         .method = "GET", .path = version, .headers = {"Origin: HTTPS://WWW.ZRB.EXAMPLE:8443"},
         .status = 200, .body = "*", .allow = "HTTPS://WWW.ZRB.EXAMPLE:8443"},
        {.name = "service host name is always trusted",
         .method = "GET", .path = version, .headers = {"Origin: " + serviceOrigin},
         .status = 200, .body = "*", .allow = serviceOrigin},
        {.name = "raw plugin command from an untrusted page",
         .method = "POST", .path = "/", .headers = {evil, "Content-Length: 2"},
         .status = 403, .body = kForbidden, .allow = {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers = c.headers;
        headers.push_back("X-Probe: echo-me");  // request lines must never come back
        // Only the raw plugin command carries a body; "{}" is the two bytes its Content-Length: 2
        // announces.
        const bool withBody = std::string(c.method) == "POST" && c.path == "/";
        const RawReply raw = Exchange(
            host.HttpPort(), Request(c.method, c.path, headers, withBody ? "{}" : ""), Scaled(5s));
        auto reply = ParseReply(raw.bytes);
        ASSERT_TRUE(reply) << raw.bytes;
        EXPECT_EQ(reply->status, c.status);
        // "*" marks rows whose body is a version result, not checked here.
        if (c.body != "*") {
            EXPECT_EQ(reply->body, c.body);
        }
        // Header returns an optional, so a row with no allow value demands that the header be
        // absent, not empty.
        EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), c.allow);
        // Every reply, refusals included, must carry a Content-length equal to its body's size.
        EXPECT_EQ(reply->Header("Content-length"), std::to_string(reply->body.size()));
        for (const auto& line : reply->headers)
            EXPECT_EQ(line.find("echo-me"), std::string::npos) << line;
    }
    // The whole table ran on one program; it must still answer afterwards.
    EXPECT_TRUE(host.Answers()) << "still serving after the table";
}

// The trust check comes before anything else: a page outside the list gets 403 and the plugin
// is never called for it.
TEST(Service, UntrustedPageRunsNoPluginCommand) {
    RunningHost host;
    const std::string dir = host.Box().LogDir();
    const std::string command =
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})";
    const std::string length = "Content-Length: " + std::to_string(command.size());
    // Untrusted Origin, untrusted Referer, and a trusted Origin with a foreign Referer: the third
    // shows the Referer is checked even when the Origin passes.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{"Origin: https://evil.example", length},
          std::vector<std::string>{"Referer: https://evil.example/page", length},
          std::vector<std::string>{kOriginHeader, "Referer: https://evil.example/page", length}}) {
        SCOPED_TRACE(headers[0]);
        auto reply = ParseReply(
            Exchange(host.HttpPort(), Request("POST", "/", headers, command), Scaled(5s)).bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
        EXPECT_EQ(reply->body, kForbidden);
    }
    // Counted after all three refusals: none of them reached the plugin.
    EXPECT_EQ(CountMessages(ReadLogRecords(dir), "Processing command..."), 0);

    // The same command from a trusted page does reach the plugin, so the check above can see it.
    auto trusted =
        ParseReply(Exchange(host.HttpPort(), Request("POST", "/", {kOriginHeader, length}, command),
                            Scaled(5s))
                       .bytes);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->status, 200) << trusted->body;
    EXPECT_TRUE(WaitForMessage(dir, "Processing command...", Scaled(5s)));
}

// A missing plugin stops no listener: the program answers, says it has no plugin version, and
// refuses plugin commands with the 500 body instead of a success.
TEST(Service, WithoutThePluginTheServiceStillAnswers) {
    // The program is started without its plugin.
    RunningHost::Options options;
    options.withoutPlugin = true;
    RunningHost host(options);

    auto version = ParseReply(
        Exchange(host.HttpPort(), TrustedGet("/api/v1/version/service"), Scaled(5s)).bytes);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    // The plugin version route still succeeds, with an empty string as its data.
    ExpectTextResult(version->body, "");

    const std::string command =
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})";
    auto refused = ParseReply(
        Exchange(
            host.HttpPort(),
            Request("POST", "/",
                    {kOriginHeader, "Content-Length: " + std::to_string(command.size())}, command),
            Scaled(5s))
            .bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    // Error code 99 in the standard error body, with status 500.
    EXPECT_EQ(refused->body, ErrorBody(99, "Внутренняя ошибка сервера"));
    EXPECT_TRUE(WaitForLog(
        host.Box().LogDir(),
        [](const LogRecord& r) {
            // Only an error-level record with exactly this text counts.
            return r.IsError() && r.Value() == "No executor! Library not loaded?";
        },
        Scaled(5s)));
    // A zero exit code shows the program also ends normally without its plugin.
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
}

TEST(Service, RequestWithoutProtocolGetsStatusLineAndBodyOnly) {
    RunningHost host;
    // Without a protocol there is no header block to read, so no Origin either: refused, and
    // the reply has no header lines at all.
    const RawReply raw = Exchange(host.HttpPort(), "GET /api/v1/version\r\n", Scaled(5s));
    // The exact bytes: status line "HTTP/1.0 403", one CRLF, then the forbidden body with no
    // header lines.
    EXPECT_EQ(raw.bytes, "HTTP/1.0 403\r\n" + kForbidden);
}

// The header name is matched in any letter case, since all three spellings make the program wait,
// but the value is taken only after ": ".
TEST(Service, ContentLengthIsHonouredOnlyInItsExactForm) {
    RunningHost host;
    struct Case {
        const char* header;
        const char* body;
        bool replies;  // false: the program waits for a body that never comes, then drops it
    } cases[] = {
        {.header = "Content-Length: 5", .body = "", .replies = false},
        {.header = "content-length: 5", .body = "", .replies = false},
        {.header = "CONTENT-LENGTH: 5", .body = "", .replies = false},
        // no blank after the colon: not the header
        {.header = "Content-Length:5", .body = "", .replies = true},
        {.header = "Content-Length: 0", .body = "", .replies = true},
        {.header = "Content-Length: 5", .body = "hello", .replies = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const RawReply raw = Exchange(
            host.HttpPort(), Request("GET", "/api/v1/version", {kOriginHeader, c.header}, c.body),
            Scaled(5s));
        // Every case ends with a closed connection: after the reply, or when the program gives up
        // waiting for the body.
        EXPECT_TRUE(raw.closed);
        if (c.replies) {
            auto reply = ParseReply(raw.bytes);
            ASSERT_TRUE(reply) << raw.bytes;
            EXPECT_EQ(reply->status, 200);
        } else {
            // No bytes at all: the connection was dropped without any reply.
            EXPECT_EQ(raw.bytes, "");
        }
    }
}

TEST(Service, BodyArrivingInSeveralPacketsIsReadWhole) {
    RunningHost host;
    const std::string body = R"({"ID":"","Plugin":"e2e-marker-one","Method":"e2e-marker-two"})";
    const std::string head =
        Request("POST", "/", {kOriginHeader, "Content-Length: " + std::to_string(body.size())});
    SendPlan plan;
    // The first cut falls inside the request line; the second chunk finishes the head and starts
    // the body; the body then arrives 20 bytes at a time, the last chunk holding the rest.
    plan.chunks = {head.substr(0, 10), head.substr(10) + body.substr(0, 20), body.substr(20, 20),
                   body.substr(40)};
    // 150 ms between chunks gives the program time to read each one separately.
    plan.gap = 150ms;
    plan.timeout = Scaled(5s);
    const RawReply raw = Exchange(host.HttpPort(), plan);
    auto reply = ParseReply(raw.bytes);
    ASSERT_TRUE(reply) << "no reply: " << raw.bytes;
    // Not the version object: refused outside developer mode, once the body was read whole.
    EXPECT_EQ(reply->status, 403);
    // The "Data:" record holding the whole body proves the chunks were joined before the command
    // was judged.
    EXPECT_TRUE(WaitForLog(
        host.Box().LogDir(),
        [&](const LogRecord& r) {
            return r.Value() == "Data:" && r.body.find(body) != std::string::npos;
        },
        Scaled(5s)))
        << "the body is logged whole once read";
}

// The test page goes to an untrusted page too, with status 200 and no CORS header.
TEST(Service, TestPageIsServedToAnyPageAndItsTextIsNotLogged) {
    RunningHost host;
    const RawReply raw =
        Exchange(host.HttpPort(),
                 Request("GET", "/test/CAdES_COM", {"Origin: https://evil.example"}), Scaled(5s));
    auto reply = ParseReply(raw.bytes);
    ASSERT_TRUE(reply) << raw.bytes;
    EXPECT_EQ(reply->status, 200);
    // The Content-Type line appears twice in this reply.
    EXPECT_EQ(reply->CountHeaderLines("Content-Type: text/html; charset=utf-8"), 2);
    EXPECT_FALSE(reply->Header("Access-Control-Allow-Origin"));
    // The body starts with the three UTF-8 byte-order-mark bytes.
    EXPECT_EQ(reply->body.rfind("\xEF\xBB\xBF", 0), 0u) << "UTF-8 page with a byte-order mark";
    EXPECT_NE(reply->body.find("Тест CAdES_COM [ЗРБ]"), std::string::npos);

    // Wait until every request so far has logged its reply, the page's included.
    const auto allReplied = [&] {
        const auto records = ReadLogRecords(host.Box().LogDir());
        bool page = false;
        for (const auto& r : records)
            page = page || (r.Value() == "Variables:" &&
                            r.body.find("URI=/test/CAdES_COM") != std::string::npos);
        // Equal counts mean each request's "Variables:" record has its "Reply: SendReply done."
        // record, so the log is complete before it is scanned.
        return page && CountMessages(records, "Variables:") ==
                           CountMessages(records, "Reply: SendReply done.");
    };
    ASSERT_TRUE(WaitFor(allReplied, Scaled(5s)));
    // No record may hold the page's text.
    for (const auto& record : ReadLogRecords(host.Box().LogDir())) {
        EXPECT_EQ(record.body.find("CAdES_COM [ЗРБ]"), std::string::npos) << record.body;
    }
}

}  // namespace
}  // namespace e2e
