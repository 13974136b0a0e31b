// The service routes over whole exchanges: preflight, versions, stop, the update lock and the
// admission order, with the host in small.
#include <gtest/gtest.h>

#include <atomic>

#include "ServiceTestSupport.h"
#include "plugin/U_PluginTransport.h"

namespace nelvo::test {
namespace {

// The success envelope both program-version routes answer: a numeric code 0 and the project
// version from the build. Compared byte for byte, so the spacing must match what the host writes.
const std::string ProgramVersionBody =
    std::string(R"({ "error" : { "code" : 0, "text" : "success" }, "data" : ")") +
    NELVO_PROJECT_VERSION + "\" }";
// Each error body carries its own code as a string, apart from the HTTP status; the tests compare
// whole bodies, so text and spacing both count.
const std::string Body403 = R"({ "code" : "3", "text" : "Передан недопустимый Origin" })";
const std::string Body404 = R"({ "code" : "1", "text" : "Метод API отсутствует" })";
const std::string Body405 = R"({ "code" : "2", "text" : "Метод вызова не допустим" })";
// The body of every admitted route while an update is running, the raw route included.
const std::string Body423 =
    R"({ "code" : "7", "text" : "Сервис заблокирован, идет процесс обновления" })";
// The answer when no host is installed, no plugin is loaded or the plugin fails a command.
const std::string Body500 = R"({ "code" : "99", "text" : "Внутренняя ошибка сервера" })";

// One request per row, each checked for status and body. By this table, an upper-case path answers
// 405 where an unknown path answers 404, a query string makes the version path unknown, and an
// empty origin is refused like an untrusted one.
TEST_F(ServiceTest, StatusAndBodyOfEachRoute) {
    const struct {
        const char* method;
        const char* path;
        const char* origin;
        int status;
        // A std::string rather than a const char*, so the row can take ProgramVersionBody, which
        // is built at run time.
        std::string body;
    } cases[] = {
        {.method = "OPTIONS",
         .path = "/api/v1/sign",
         .origin = TrustedPage,
         .status = 200,
         .body = ""},
        // any known path
        {.method = "OPTIONS",
         .path = "/test/CAdES_COM",
         .origin = TrustedPage,
         .status = 200,
         .body = ""},
        {.method = "OPTIONS",
         .path = "/api/v1/sign",
         .origin = UntrustedPage,
         .status = 403,
         .body = Body403},
        {.method = "OPTIONS",
         .path = "/nothing",
         .origin = TrustedPage,
         .status = 404,
         .body = Body404},
        {.method = "GET",
         .path = "/API/V1/VERSION",
         .origin = TrustedPage,
         .status = 405,
         .body = Body405},
        {.method = "POST",
         .path = "/api/v1/version",
         .origin = TrustedPage,
         .status = 405,
         .body = Body405},
        {.method = "GET",
         .path = "/api/v1/version?x=1",
         .origin = TrustedPage,
         .status = 404,
         .body = Body404},
        {.method = "GET",
         .path = "/api/v1/version",
         .origin = TrustedPage,
         .status = 200,
         .body = ProgramVersionBody},
        {.method = "GET",
         .path = "/sapi/v1/version",
         .origin = TrustedPage,
         .status = 200,
         .body = ProgramVersionBody},
        {.method = "GET",
         .path = "/api/v1/version",
         .origin = UntrustedPage,
         .status = 403,
         .body = Body403},
        // no page named at all
        {.method = "GET", .path = "/api/v1/version", .origin = "", .status = 403, .body = Body403},
        {.method = "GET",
         .path = "/api/v1/version/service",
         .origin = UntrustedPage,
         .status = 403,
         .body = Body403},
        {.method = "POST",
         .path = "/sapi/v1/stop",
         .origin = UntrustedPage,
         .status = 403,
         .body = Body403},
        {.method = "GET",
         .path = "/sapi/v1/stop",
         .origin = TrustedPage,
         .status = 405,
         .body = Body405},
        {.method = "POST",
         .path = "/test/CAdES_COM",
         .origin = TrustedPage,
         .status = 405,
         .body = Body405},
    };
    // Every row runs against the same fixture; none of them ends the program or starts an update,
    // so one row cannot change the answer to a later one.
    for (const auto& c : cases) {
        const TReply reply = Request(c.method, c.path, c.origin);
        // Labels each failed expectation with the request that caused it, since all rows share the
        // same checks.
        const std::string what = std::string(c.method) + " " + c.path + " from " + c.origin;
        EXPECT_EQ(reply.Status, c.status) << what;
        EXPECT_EQ(reply.Body, c.body) << what;
        // CORS lines only where the trust check passed.
        EXPECT_EQ(reply.HasHeaderStarting("Access-Control-Allow-Origin: "), c.status == 200)
            << what;
        // The host answers with Allow-Origin only and never sends the page's Origin line back,
        // whatever the status.
        EXPECT_FALSE(reply.HasHeaderStarting("Origin: ")) << what;
    }
    // The table's two stop rows fail the trust check (403) or the method check (405), so no
    // request to end the program gets through. No update is running, so no notice is queued
    // either.
    EXPECT_EQ(Host.EndRequests, 0);
    EXPECT_TRUE(Notices().empty());
}

// Request without an origin is answered as from the trusted page, as the expected Allow-Origin
// line shows.
TEST_F(ServiceTest, TrustedPreflightAnswersTheCorsLinesAndNoBody) {
    const TReply reply = Request("OPTIONS", "/api/v1/sign");
    EXPECT_EQ(reply.Status, 200);
    // The full header list in its order: the CORS pair comes first, then the fixed lines. The
    // length line is spelled "Content-length", and Date and Server come from the test host.
    EXPECT_EQ(reply.Headers, (std::vector<std::string>{
                                 "Access-Control-Allow-Origin: https://bank.example",
                                 "Access-Control-Allow-Headers: content-type, x-compress",
                                 "Content-Type: text/html; charset=utf-8",
                                 "Content-length: 0",
                                 "Connection: close",
                                 std::string("Date: ") + TestDate,
                                 "Server: TestServer/1.0",
                             }));
    EXPECT_EQ(reply.Body, "");
}

// The refused stop must leave the end count at 0 before the trusted one is sent. Otherwise the
// final count of 1 could not tell the two requests apart.
TEST_F(ServiceTest, StopFromAnUntrustedPageLeavesTheProgramRunning) {
    EXPECT_EQ(Request("POST", "/sapi/v1/stop", UntrustedPage).Status, 403);
    EXPECT_EQ(Host.EndRequests, 0);

    // A stop that is granted answers 200 with an empty body and the CORS line, and asks the host
    // to end exactly once.
    const TReply reply = Request("POST", "/sapi/v1/stop");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "");
    EXPECT_TRUE(reply.HasHeader("Content-length: 0"));
    EXPECT_TRUE(reply.HasHeader("Access-Control-Allow-Origin: https://bank.example"));
    EXPECT_EQ(Host.EndRequests, 1);
}

// Every route in the table passes the trust check and is then held by the update lock. Each
// refusal queues one notice, so six requests give six notices, each equal to the one built for
// errNone.
TEST_F(ServiceTest, WhileAnUpdateRunsAdmittedRoutesAnswer423AndShowTheNotice) {
    UpdateInProgress = true;
    const char* locked[][2] = {
        {"GET", "/api/v1/version"},         {"GET", "/sapi/v1/version"},
        {"GET", "/api/v1/version/service"}, {"GET", "/sapi/v1/version/service"},
        {"POST", "/sapi/v1/stop"},          {"POST", "/api/v1/sign"},
    };
    // Request is called without an origin, so each of these is a trusted-page request that reaches
    // the lock.
    for (const auto& [method, path] : locked) {
        const TReply reply = Request(method, path);
        EXPECT_EQ(reply.Status, 423) << path;
        EXPECT_EQ(reply.Body, Body423) << path;
        // The trust check ran first: the page may read the refusal.
        EXPECT_TRUE(reply.HasHeader("Access-Control-Allow-Origin: https://bank.example")) << path;
    }
    EXPECT_EQ(Host.EndRequests, 0);
    const std::vector<TUpdateNotice> notices = Notices();
    // ASSERT rather than EXPECT: if a notice were missing, the loop below would check fewer of
    // them than were sent.
    ASSERT_EQ(notices.size(), std::size(locked));
    for (const TUpdateNotice& notice : notices)
        EXPECT_EQ(notice, UpdateNoticeOf(TAutoUpdateError::errNone));
}

// The error code is set so that the one notice that should appear can be told apart, by its error
// dialog type, from the errNone notice of the test above.
TEST_F(ServiceTest, WhileAnUpdateRunsTheTrustCheckStillComesFirstAndTheRestIsOpen) {
    UpdateInProgress = true;
    LastUpdateError = TAutoUpdateError::errCheckInstaller;
    // An untrusted page is refused as such and shows the user nothing.
    EXPECT_EQ(Request("GET", "/api/v1/version", UntrustedPage).Status, 403);
    EXPECT_TRUE(Notices().empty());
    // Preflight and test page have no update lock.
    EXPECT_EQ(Request("OPTIONS", "/api/v1/version").Status, 200);
    // The test page answers 200 even to an untrusted page during an update; the preflight to a
    // known path also answers 200 there.
    EXPECT_EQ(Request("GET", "/test/CAdES_COM", UntrustedPage).Status, 200);
    EXPECT_TRUE(Notices().empty());

    // Only after those three requests does a trusted, locked route queue its single notice.
    EXPECT_EQ(Request("GET", "/api/v1/version").Status, 423);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].DialogType, TUpdateDialogType::dtError);

    // Clearing the flag opens the route again with no other reset, so the lock depends on the flag
    // alone.
    UpdateInProgress = false;
    EXPECT_EQ(Request("GET", "/api/v1/version").Status, 200);
}

// With no host installed, every route answers 500, even the preflight, and none of them asks to
// end the program. The reason is logged.
TEST_F(ServiceTest, WithoutAnInstalledHostNothingIsTrustedAndNothingEnds) {
    HostInstall.reset();
    for (const char* route :
         {"OPTIONS /api/v1/sign", "GET /api/v1/version", "POST /sapi/v1/stop", "POST /"}) {
        const std::string text(route);
        // Each entry is a method and a path joined by one blank; splitting at the first blank
        // gives "POST" and "/" for the last entry.
        const std::size_t blank = text.find(' ');
        const TReply reply = Request(text.substr(0, blank), text.substr(blank + 1));
        EXPECT_EQ(reply.Status, 500) << route;
        EXPECT_EQ(reply.Body, Body500) << route;
    }
    EXPECT_EQ(Host.EndRequests, 0);
    EXPECT_TRUE(Logged("No web service host installed!"));
}

// This fixture installs no plugin transport, so the raw route reaches no executor, answers 500 and
// logs why.
TEST_F(ServiceTest, RawCommandWithoutAPluginIsAnInternalError) {
    const TReply reply =
        Request("POST", "/", TrustedPage,
                R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})");
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, Body500);
    EXPECT_TRUE(Logged("No executor! Library not loaded?"));
}

TEST_F(ServiceTest, RawCommandFromAnUntrustedPageNeverReachesThePlugin) {
    // A local counter that accepts every command and answers "{}"; it is separate from the
    // namespace-level TCountingTransport further down.
    struct TCountingTransport : IPluginTransport {
        bool ProcessCommand(const std::string&, std::string& reply, bool) override {
            ++calls;
            reply = "{}";
            return true;
        }
        int calls = 0;
    } transport;
    // The optional is built in place so the install can be reset before the checks run, while the
    // counter it points at still lives.
    std::optional<TScopedPluginTransport> install(std::in_place, transport);
    // Developer mode lets "{}" through the command filter, so a refusal of the untrusted page can
    // only come from the trust check.
    Host.DevModeOn = true;  // any command of a trusted page may go to the plugin
    const TReply refused = Request("POST", "/", UntrustedPage, "{}");
    const TReply admitted = Request("POST", "/", TrustedPage, "{}");
    install.reset();
    EXPECT_EQ(refused.Status, 403);
    EXPECT_EQ(admitted.Status, 200);
    EXPECT_EQ(admitted.Body, "{}");
    // Only the trusted request reaches the transport: one call, not two.
    EXPECT_EQ(transport.calls, 1);
}

// With no plugin loaded, the plugin-version route still succeeds, and its data is the empty
// string.
TEST_F(ServiceTest, PluginVersionWithoutAPluginIsAnEmptyVersion) {
    const TReply reply = Request("GET", "/sapi/v1/version/service");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, R"({ "error" : { "code" : 0, "text" : "success" }, "data" : "" })");
}

// Stands in for the plugin: counts what reaches it and, like the plugin, rejects a command that
// is no JSON.
struct TCountingTransport : IPluginTransport {
    // It returns false when the command does not begin with '{' or has no '}'. The garbled command
    // has no '}', which is why in developer mode it reaches the plugin and ends in 500. Every
    // accepted command gets the same version reply.
    bool ProcessCommand(const std::string& command, std::string& reply, bool) override {
        ++calls;
        if (command.rfind("{", 0) != 0 || command.find('}') == std::string::npos) return false;
        reply = R"({"ID":"","Result":"1.2.3.4"})";
        return true;
    }
    // Atomic, so the counter can be read without a data race wherever the host calls
    // ProcessCommand from.
    std::atomic<int> calls{0};
};

// Four raw commands to the crypto engine bind the user's key and sign: outside developer mode
// the raw route therefore serves the version object alone, and nobody can sign without being
// asked.
TEST_F(ServiceTest, RawCommandOutsideDeveloperModeReachesTheVersionObjectOnly) {
    // The one command that goes through outside developer mode: GetProperty on VUDuded, with one
    // parameter object whose Version member is empty.
    const std::string version = R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty",)"
                                R"("Params":[{"Version":""}]})";
    const std::string engine = R"({"ID":"","Plugin":"VEDuzoziVavodaDizodizi",)"
                               R"("Method":"InitCryptoEngineByType","Params":[]})";
    // Lacks the closing brace: the host cannot read the plugin name, and the transport above
    // refuses it too.
    const std::string garbled = "{\"Plugin\":\"VUDuded\"";
    const std::string answer = R"({"ID":"","Result":"1.2.3.4"})";
    const struct {
        const char* name;
        bool devMode;
        std::string command;
        int status;
        std::string body;
        bool reachesPlugin;
        // The refusal line names the plugin and the method as read from the command, with
        // "unreadable" when the host cannot read them.
        std::string refusal;  // the log line of the refusal; empty when there is none
    } cases[] = {
        {.name = "version object",
         .devMode = false,
         .command = version,
         .status = 200,
         .body = answer,
         .reachesPlugin = true,
         .refusal = ""},
        {.name = "crypto engine",
         .devMode = false,
         .command = engine,
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VEDuzoziVavodaDizodizi.InitCryptoEngineByType"},
        {.name = "garbled command",
         .devMode = false,
         .command = garbled,
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: unreadable"},
        {.name = "version object, developer mode",
         .devMode = true,
         .command = version,
         .status = 200,
         .body = answer,
         .reachesPlugin = true,
         .refusal = ""},
        {.name = "crypto engine, developer mode",
         .devMode = true,
         .command = engine,
         .status = 200,
         .body = answer,
         .reachesPlugin = true,
         .refusal = ""},
        {.name = "garbled command, developer mode",
         .devMode = true,
         .command = garbled,
         .status = 500,
         .body = Body500,
         .reachesPlugin = true,
         .refusal = ""},
        // what the version object's name could be dressed up as
        {.name = "an instance of another object",
         .devMode = false,
         .command = R"({"ID":"{5A0F6D7E-0000-4000-8000-000000000001}","Plugin":"VUDuded",)"
                    R"("Method":"SignData"})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.SignData"},
        {.name = "two Plugin members, the version object last",
         .devMode = false,
         .command = R"({"Plugin":"VEDuzoziVavodaDizodizi","Plugin":"VUDuded","Method":"SignData"})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.SignData"},
        {.name = "name in another letter case",
         .devMode = false,
         .command = R"({"Plugin":"vududed","Method":"GetProperty"})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: vududed.GetProperty"},
        {.name = "name that is no string",
         .devMode = false,
         .command = R"({"Plugin":["VUDuded"],"Method":"GetProperty"})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: unreadable"},
        // the version object, but not the version read: any other call fails in the plugin,
        // and a failed call is what a page could pile up there
        {.name = "another method of the version object",
         .devMode = false,
         .command = R"({"ID":"","Plugin":"VUDuded","Method":"AAAA","Params":[{"Version":""}]})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.AAAA"},
        {.name = "another property",
         .devMode = false,
         .command = R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"X":""}]})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.GetProperty"},
        {.name = "no parameters",
         .devMode = false,
         .command = R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty"})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.GetProperty"},
        {.name = "a second parameter",
         .devMode = false,
         .command = R"({"Plugin":"VUDuded","Method":"GetProperty","Params":["Version","X"]})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.GetProperty"},
        {.name = "a value in the parameter",
         .devMode = false,
         .command = R"({"Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":"x"}]})",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: VUDuded.GetProperty"},
        {.name = "the short form of the version read",
         .devMode = false,
         .command = R"({"Plugin":"VUDuded","Method":"GetProperty","Params":["Version"]})",
         .status = 200,
         .body = answer,
         .reachesPlugin = true,
         .refusal = ""},
        {.name = "the version read padded past the body limit",
         .devMode = false,
         .command = version + std::string(RawCommandMaxBodyBytes, ' '),
         .status = 413,
         .body = "",
         .reachesPlugin = false,
         .refusal = "Plugin command refused: body of " +
                    std::to_string(version.size() + RawCommandMaxBodyBytes) + " bytes"},
        {.name = "the version read at the body limit",
         .devMode = false,
         .command = version + std::string(RawCommandMaxBodyBytes - version.size(), ' '),
         .status = 200,
         .body = answer,
         .reachesPlugin = true,
         .refusal = ""},
        {.name = "a long command, developer mode",
         .devMode = true,
         .command = version + std::string(RawCommandMaxBodyBytes, ' '),
         .status = 200,
         .body = answer,
         .reachesPlugin = true,
         .refusal = ""},
        {.name = "line breaks in the names",
         .devMode = false,
         .command = "{\"Plugin\":\"A\\r\\nB\",\"Method\":\"M\"}",
         .status = 403,
         .body = Body403,
         .reachesPlugin = false,
         .refusal = "Plugin command refused: A??B.M"},
    };
    // Every row runs between its own SetUp and TearDown, so log lines, developer mode and the
    // installed transport from the row before do not carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        TCountingTransport transport;
        TReply reply;
        {
            // The install lives only inside this block, so the transport is removed before the
            // checks, while the counter can still be read.
            TScopedPluginTransport install(transport);
            Host.DevModeOn = c.devMode;
            reply = Request("POST", "/", TrustedPage, c.command);
        }
        EXPECT_EQ(reply.Status, c.status);
        EXPECT_EQ(reply.Body, c.body);
        // A refused row must not reach the plugin at all; an admitted row reaches it exactly once.
        EXPECT_EQ(transport.calls, c.reachesPlugin ? 1 : 0);
        std::vector<std::string> refusals;
        // Collects only the log lines that begin with the refusal prefix; a row may have one at
        // most.
        for (const TLogLine& line : LogLines())
            if (line.message.rfind("Plugin command refused", 0) == 0)
                refusals.push_back(line.message);
        // Body-limit example: with a version command of V bytes, the padded row has V +
        // RawCommandMaxBodyBytes bytes, answers 413 and logs that size. The row padded to exactly
        // RawCommandMaxBodyBytes is admitted, so a body at the limit passes. In developer mode the
        // same long body passes.
        EXPECT_EQ(refusals, c.refusal.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.refusal});
        TearDown();
    }
}

// The raw route is admitted like the other service routes: while an update runs it answers 423
// and nothing reaches the plugin, in developer mode too.
TEST_F(ServiceTest, RawCommandWaitsForTheUpdateLikeTheOtherRoutes) {
    // The command is the version read, which the filter would admit, and developer mode is on. Any
    // refusal here must come from the update lock.
    TCountingTransport transport;
    std::optional<TScopedPluginTransport> install(std::in_place, transport);
    Host.DevModeOn = true;
    UpdateInProgress = true;
    const TReply reply =
        Request("POST", "/", TrustedPage,
                R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})");
    // Cleared before the checks, so TearDown and later tests do not start with the lock still
    // held.
    UpdateInProgress = false;
    install.reset();
    EXPECT_EQ(reply.Status, 423);
    EXPECT_EQ(reply.Body, Body423);
    EXPECT_EQ(transport.calls, 0);
    // The raw route queues a notice like the other admitted routes: one request gives one notice,
    // and the plugin gets no call.
    EXPECT_EQ(Notices().size(), 1u);
}

}  // namespace
}  // namespace nelvo::test
