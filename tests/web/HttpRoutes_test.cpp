// The route registry and what handlers share: header values, the trust check, the error body
// and the Date form.
#include <gtest/gtest.h>

#include "json/U_PluginJSON.h"
#include "settings/U_Settings.h"
#include "support/HttpTestSupport.h"

namespace nelvo::test {
namespace {

// Statuses outside the table get an empty body, including success, 402 and negative values. An
// empty text therefore stays empty for such statuses.
TEST(ErrorBody, EveryCodeOfTheTableAndNothingForOtherStatuses) {
    const struct {
        std::int32_t status;
        std::string body;
    } cases[] = {
        {.status = 400,
         .body = R"({ "code" : "4", "text" : "Некорректный формат параметров запроса" })"},
        {.status = 401,
         .body = R"({ "code" : "6", "text" : "Передан некорректный идентификатор сессии" })"},
        {.status = 403, .body = R"({ "code" : "3", "text" : "Передан недопустимый Origin" })"},
        {.status = 404, .body = R"({ "code" : "1", "text" : "Метод API отсутствует" })"},
        {.status = 405, .body = R"({ "code" : "2", "text" : "Метод вызова не допустим" })"},
        {.status = 423,
         .body = R"({ "code" : "7", "text" : "Сервис заблокирован, идет процесс обновления" })"},
        {.status = 500, .body = R"({ "code" : "99", "text" : "Внутренняя ошибка сервера" })"},
        {.status = 200, .body = ""},
        {.status = 402, .body = ""},
        {.status = -404, .body = ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorBody(c.status), c.body) << c.status;
}

TEST(ErrorBody, DetailOnlyFor500AndEscapedSoTheBodyStaysJSON) {
    // Only 500 appends the detail in parentheses. For any other status the detail is dropped and
    // the body equals the plain one.
    EXPECT_EQ(ErrorBody(500, "rpSign: no key"),
              R"j({ "code" : "99", "text" : "Внутренняя ошибка сервера (rpSign: no key)" })j");
    EXPECT_EQ(ErrorBody(404, "ignored"), ErrorBody(404));

    const std::string detail = "bad \"quote\" \\ back\r\nline\x01 end";
    const std::string body = ErrorBody(500, detail);
    EXPECT_EQ(body, R"j({ "code" : "99", "text" : "Внутренняя ошибка сервера (bad \"quote\" \\ )j"
                    R"j(back\u000D\u000Aline\u0001 end)" })j");
    // Parsing the body back gives the original detail, so the escaping keeps the body valid JSON
    // and loses nothing.
    const TJSONData parsed = ParseJSON(body);
    EXPECT_EQ(parsed["text"].get<std::string>(), "Внутренняя ошибка сервера (" + detail + ")");
}

TEST(GetHeaderValue, FirstLineWithNameColonBlankDecides) {
    const std::vector<std::string> headers({"Host: localhost:11741", "content-length:  12  ",
                                            "Content-Length: 99", "X-Empty: ", "X-Empty: late",
                                            "Referer:https://bank.example/", "Origin: a: b",
                                            "Originator: x"});
    // Each case pins one rule against the same list of lines. The first line whose name matches
    // before ": " gives the value, even when that value is empty.
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"CONTENT-LENGTH", "12"},     // letter case ignored, value trimmed, first wins
        {"host", "localhost:11741"},  // only the first ": " splits
        {"X-Empty", ""},              // an empty value ends the search
        {"Referer", ""},              // no blank after the colon: no match
        {"Origin", "a: b"},           // everything after the first ": "
        {"Orig", ""},                 // a prefix of a name is no name
        {"Missing", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHeaderValue(c.name, headers), c.value) << c.name;
}

class Routes : public HttpTest {
protected:
    // A handler that answers with its name, so a test can see which one ran.
    static TRouteHandler Named(std::string name) {
        return [name](const THttpRequest&, TRouteReply& reply) {
            reply.Text = name;
            reply.Status = 200;
        };
    }
    static std::string Run(const TRouteHandler* handler) {
        if (!handler) return "<none>";
        TRouteReply reply;
        (*handler)(THttpRequest{}, reply);
        return reply.Text;
    }
};

TEST_F(Routes, ThreeFormsRegisterEveryMethodPathPair) {
    // The forms take a single path, a list of paths, or no path, which means "/". FindRoute
    // matches method and path with their letter case, so "get" and "/ONE" find nothing.
    Server->RegisterRoute({"GET", "HEAD"}, Named("one"), "/one");
    Server->RegisterRoute({"GET"}, Named("pair"), std::vector<std::string>{"/a/v", "/b/v"});
    Server->RegisterRoute({"POST"}, Named("root"));
    const struct {
        const char* method;
        const char* path;
        const char* handler;
    } cases[] = {
        {.method = "GET", .path = "/one", .handler = "one"},
        {.method = "HEAD", .path = "/one", .handler = "one"},
        {.method = "GET", .path = "/a/v", .handler = "pair"},
        {.method = "GET", .path = "/b/v", .handler = "pair"},
        {.method = "POST", .path = "/", .handler = "root"},
        {.method = "POST", .path = "/one", .handler = "<none>"},
        {.method = "get", .path = "/one", .handler = "<none>"},
        {.method = "GET", .path = "/ONE", .handler = "<none>"},
        {.method = "GET", .path = "/", .handler = "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(Server->Routes().FindRoute(c.method, c.path)), c.handler)
            << c.method << " " << c.path;
}

TEST_F(Routes, KnownPathIgnoresLetterCaseButNotTheWholePath) {
    Server->RegisterRoute({"GET"}, Named("v"), "/api/v1/version");
    // Letter case is ignored here, unlike in FindRoute, but the whole path must match. A query
    // string is not removed first.
    EXPECT_TRUE(Server->Routes().IsKnownPath("/api/v1/version"));
    EXPECT_TRUE(Server->Routes().IsKnownPath("/API/V1/VERSION"));
    EXPECT_FALSE(Server->Routes().IsKnownPath("/v1/version"));  // a tail of a path is not the path
    EXPECT_FALSE(Server->Routes().IsKnownPath("/api/v1/version?x=1"));
    EXPECT_FALSE(Server->Routes().IsKnownPath("/"));
}

TEST_F(Routes, ReRegisteringAPairReplacesItsHandler) {
    Server->RegisterRoute({"GET"}, Named("old"), "/x");
    Server->RegisterRoute({"GET"}, Named("new"), "/x");
    // A second registration of the same method and path replaces the handler, without an error and
    // without a second entry.
    EXPECT_EQ(Run(Server->Routes().FindRoute("GET", "/x")), "new");
}

TEST_F(Routes, RegistrationAfterTheFirstLookUpIsRefusedInThatTableOnly) {
    Server->RegisterRoute({"GET"}, Named("v"), "/v");
    ASSERT_NE(Server->Routes().FindRoute("GET", "/v"), nullptr);
    // After a look-up, registration throws ERouteRegistry. The refused path stays unknown and the
    // earlier route keeps working.
    EXPECT_THROW(Server->RegisterRoute({"GET"}, Named("late"), "/late"), ERouteRegistry);
    EXPECT_FALSE(Server->Routes().IsKnownPath("/late"));
    EXPECT_EQ(Run(Server->Routes().FindRoute("GET", "/v")), "v");

    // Another server's table is open, whatever the first one's went through, and its own.
    TWebServer other;
    // The lock belongs to each table: a new server still registers, and its "/v" does not touch
    // the first server's.
    EXPECT_NO_THROW(other.RegisterRoute({"GET"}, Named("again"), "/v"));
    EXPECT_EQ(Run(other.Routes().FindRoute("GET", "/v")), "again");
    EXPECT_EQ(Run(Server->Routes().FindRoute("GET", "/v")), "v");
}

class CheckOriginTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        Domains.SetText("bank.example");
    }
    TDomainListPlus Domains;
};

TEST_F(CheckOriginTest, TrustedPageGetsExactlyTheTwoCorsLines) {
    const THttpRequest request{.Headers = {"Host: localhost", "Origin: https://bank.example",
                                           "Referer: https://bank.example/pay"}};
    TRouteReply reply;
    reply.Headers = {"X-Earlier: 1"};  // replaced, not added to
    // The check returns true but leaves Status at 500, so a handler that sets nothing replies with
    // the 500 error. The earlier header list is replaced by exactly the two CORS lines.
    EXPECT_TRUE(CheckOrigin(Domains, request, reply));
    EXPECT_EQ(reply.Status, 500);
    const std::vector<std::string> cors = {
        "Access-Control-Allow-Origin: https://bank.example",
        "Access-Control-Allow-Headers: content-type, x-compress"};
    EXPECT_EQ(reply.Headers, cors);
}

TEST_F(CheckOriginTest, RefererAloneAllowsAnyOrigin) {
    const THttpRequest request{.Headers = {"Referer: https://bank.example/pay"}};
    TRouteReply reply;
    // With no Origin, a trusted Referer still passes, and the allowed origin is "*".
    EXPECT_TRUE(CheckOrigin(Domains, request, reply));
    EXPECT_EQ(reply.Headers.front(), "Access-Control-Allow-Origin: *");
}

TEST_F(CheckOriginTest, UntrustedGets403AndNoReplyLines) {
    // An untrusted Origin loses even with a trusted Referer, and a request with neither line loses
    // too. Both cases give 403 and empty reply headers.
    const std::vector<std::string> page = {"Origin: https://evil.example",
                                           "Referer: https://bank.example/"};
    for (const auto& lines : {page, std::vector<std::string>{"Host: localhost"}}) {
        const THttpRequest request{.Headers = lines};
        TRouteReply reply;
        EXPECT_FALSE(CheckOrigin(Domains, request, reply));
        EXPECT_EQ(reply.Status, 403);
        EXPECT_TRUE(reply.Headers.empty());
    }
}

TEST(HttpDate, DayWithoutLeadingZeroAndSignedOffset) {
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 9;
    t.tm_wday = 2;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 33;
    // The day name comes from tm_wday as set, and the offset is given in seconds. The day has no
    // leading zero, while hours, minutes and seconds are two digits. -(3*3600+30*60) = -12600 s
    // gives -0330, and 5*3600+45*60 = 20700 s gives +0545.
    EXPECT_EQ(FormatHttpDate(t, 3 * 3600), "Tue, 9 Dec 2025 14:05:33 +0300");
    EXPECT_EQ(FormatHttpDate(t, 0), "Tue, 9 Dec 2025 14:05:33 +0000");
    EXPECT_EQ(FormatHttpDate(t, -(3 * 3600 + 30 * 60)), "Tue, 9 Dec 2025 14:05:33 -0330");
    t.tm_mon = 0;
    t.tm_mday = 25;
    t.tm_wday = 0;
    t.tm_hour = 0;
    EXPECT_EQ(FormatHttpDate(t, 5 * 3600 + 45 * 60), "Sun, 25 Jan 2025 00:05:33 +0545");
}

TEST(HttpDate, NowHasTheFormsShape) {
    const std::string now = HttpDateNow();
    // "Ddd, D Mmm YYYY hh:mm:ss +hhmm": 30 or 31 characters.
    EXPECT_TRUE(now.size() == 30 || now.size() == 31) << now;
    EXPECT_EQ(now[3], ',');
    // The offset sign is always the fifth character from the end, since the offset has exactly
    // four digits.
    EXPECT_TRUE(now[now.size() - 5] == '+' || now[now.size() - 5] == '-') << now;
}

}  // namespace
}  // namespace nelvo::test
