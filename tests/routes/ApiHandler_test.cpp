// The API operations over the HTTP exchange, against the scripted plugin playing the crypto engine
// and scripted answers to the user's questions: what each operation asks, sends the engine and
// answers, and every refusal and failure reply.
#include "routes/U_CAdES_API.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "plugin/U_PluginBinding.h"
#include "plugin/U_PluginTransport.h"
#include "routes/ServiceTestSupport.h"
#include "sessions/U_CAdES_Sessions.h"
#include "support/ScriptedQuestions.h"
#include "support/plugin/ScriptedEngine.h"
#include "support/plugin/ScriptedPluginAccess.h"
#include "sysinfo/U_NetInfo.h"
#include "tools/QxSysTools.h"

namespace nelvo::test {
namespace {

using json = nlohmann::ordered_json;

// The certificate body that SetUp maps to CertFields in certText. Tests send it as X509data and
// expect it back unchanged as "body" in certinfo and findcertificates.
const std::string Cert = "MIICert";
// The owner's name in Cyrillic: the authentication header is signed in Windows-1251.
const std::string CertFields = "SN=0A1B\r\nCN=Иванов Ф\r\nO=Bank\r\nICN=Demo CA";
const std::string Header =
    "User Authorization Data. Certificate Info: SUBJECT Иванов Ф, ISSUER Demo CA, SERIALNUMBER "
    "0A1B. Unique authorization key: ";
// The header that initkey's signData is expected to sign. It is base64-encoded first, and any
// decoded authentication bytes are appended to it before encoding. The escapes hold the owner's
// name as single-byte characters, as the comment above states, so the comparison is byte for byte.
const std::string HeaderCp1251 =
    "User Authorization Data. Certificate Info: SUBJECT \xC8\xE2\xE0\xED\xEE\xE2 \xD4, ISSUER Demo "
    "CA, SERIALNUMBER 0A1B. Unique authorization key: ";

// Every case where the user declines a question is compared to this exact string, spacing
// included, because tests compare whole bodies rather than parsed JSON.
const std::string RefusedBody =
    "{ \"code\" : \"100\", \"text\" : \"Пользователь отказал в доступе к ключам\" }";
// Unknown or mismatched session identifiers answer with status 401, the same status a refused
// question gets. Only the body tells the two apart, so tests compare against this and against
// RefusedBody.
const std::string BadSessionBody = ErrorBody(401);

// The signature the scripted engine makes of a document with the session's sign type (61) or a
// plain one (42).
std::string Signature(const std::string& data, bool plain = false) {
    // Mirrors the scripted engine's output format. For example, Signature("RG9j") gives
    // "SIG61/2:RG9j", and Signature("RG9j", true) gives "SIG42/0:RG9j". Expected values in every
    // test are built here.
    return plain ? "SIG42/0:" + data : "SIG61/2:" + data;
}

std::string InitKeyBody(const std::string& authData = {}, const std::string& signType = "CMS") {
    // ordered_json keeps the keys in the order written. An empty authData means no authentication
    // bytes, which the initkey test expects to yield the bare header.
    return json{{"X509data", Cert}, {"signType", signType}, {"authData", authData}}.dump();
}

// Scripted answers, with something to do while the signing question is open.
class TQuestionsWithHook : public TScriptedQuestions {
public:
    // Runs on every ConfirmSign call while it is set, on the thread serving the request, before
    // the scripted answer is taken. This lets a test change state between the session check and
    // the signature.
    std::function<void()> whileAskingSign;
    std::function<void()> whileAskingSignPreInit;
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override {
        if (whileAskingSign) whileAskingSign();
        return TScriptedQuestions::ConfirmSign(cert, page, count);
    }
    bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page, int count) override {
        // std::exchange clears the hook before calling it, so it fires once. Later signpreinit
        // requests in the same test are then asked normally.
        if (whileAskingSignPreInit) std::exchange(whileAskingSignPreInit, nullptr)();
        return TScriptedQuestions::ConfirmSignPreInit(cert, page, count);
    }
};

// The fixture is also the scripted engine, so tests set errorFor, certText, stored and mimeByType
// directly and read the engine calls through Ops(). Members are built in declaration order and
// torn down in reverse.
class ApiTest : public ServiceTest, public TScriptedEngine {
protected:
    // Declared first so the scripted plugin folder is on the search path before SetUp loads the
    // plugin, and removed only after everything else.
    ScopedSearchPaths paths{{PluginFolder("scripted")}};
    TPluginBinding binding;
    std::optional<TScopedPluginTransport> install;
    TQuestionsWithHook questions;
    std::optional<TScopedUserQuestions> installQuestions;
    std::optional<TScopedSessionList> sessions;

    // The order matters. Routes are registered and certText is filled before the plugin loads.
    // Then the transport, the questions and the session registry are installed. The responder
    // sends every plugin command to the engine's Answer.
    void SetUp() override {
        ServiceTest::SetUp();
        RegisterApiRoutes(*Server);
        certText = {{Cert, CertFields}};
        ASSERT_TRUE(binding.LoadPlugin());
        install.emplace(binding);
        installQuestions.emplace(questions);
        sessions.emplace(TSessionClock{}, false);
        LoadedScript()->SetResponder(
            [this](const std::string& command) { return Answer(command); });
    }
    // Undoes SetUp in reverse order: the registry goes first, then questions and transport, then
    // the plugin itself.
    void TearDown() override {
        sessions.reset();
        installQuestions.reset();
        install.reset();
        binding.UnloadPlugin();
        ReleasePluginLibrary();
        ServiceTest::TearDown();
    }

    // Defaults to the trusted page. Tests pass another origin to act as a second trusted page or
    // an untrusted one.
    TReply Post(const std::string& path, const std::string& body,
                const std::string& origin = TrustedPage) {
        return Request("POST", path, origin, body);
    }
    // Throws on a body that is not JSON. Failure tests rely on this to check that error bodies
    // stay parseable.
    static json Json(const TReply& reply) { return json::parse(reply.Body); }

    // A session the user agreed to; its identifier.
    std::string InitKey() {
        questions.QueueYes(TQuestion::InitKey);
        const TReply reply = Post("/api/v1/initkey", InitKeyBody());
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        return Json(reply)["data"]["keySessID"].get<std::string>();
    }

    // The kinds of questions, in the order they were asked, without page or certificate details.
    std::vector<TQuestion> Questions() const {
        std::vector<TQuestion> kinds;
        for (const TAskedQuestion& asked : questions.Asked()) kinds.push_back(asked.Question);
        return kinds;
    }
    // Signatures the engine was asked for since the calls were last cleared.
    int SignaturesMade() const {
        int count = 0;
        for (const Call& call : Ops())
            if (call[0] == "ExportCryptoObject" &&
                (call[1] == "DataType=61" || call[1] == "DataType=42"))
                ++count;
        return count;
    }
};

// --- initkey ----------------------------------------------------------------------------------

TEST_F(ApiTest, InitKeySignsTheHeaderInWindows1251FollowedByTheAuthenticationBytes) {
    // One hundred bytes is the only length accepted; the next test refuses 99 and 101.
    const std::string bytes(100, '\x07');
    struct Case {
        std::string authData;
        std::string signedText;
    } cases[] = {
        {"", HeaderCp1251},
        {EncodeBase64(bytes), HeaderCp1251 + bytes},
    };
    // Both cases use the same certificate, so the second request reuses the session without a new
    // question.
    for (const Case& c : cases) {
        questions.QueueYes(TQuestion::InitKey);
        const TReply reply = Post("/api/v1/initkey", InitKeyBody(c.authData));
        ASSERT_EQ(reply.Status, 200) << reply.Body;
        EXPECT_TRUE(reply.HasHeader("Access-Control-Allow-Origin: https://bank.example"));
        const json body = Json(reply);
        EXPECT_EQ(body["error"], (json{{"code", 0}, {"text", "success"}}));
        // The identifier is upper-case hex and dashes in braces. The refusal test relies on this
        // by lower-casing it.
        EXPECT_TRUE(std::regex_match(body["data"]["keySessID"].get<std::string>(),
                                     std::regex("\\{[0-9A-F-]{36}\\}")));
        // The engine signs the base64 of the whole text. In the first case that is
        // EncodeBase64(HeaderCp1251); in the second the 100 bytes follow the header.
        EXPECT_EQ(body["data"]["signData"], Signature(EncodeBase64(c.signedText)));
    }
    // The same certificate again is the same session: the consent is fresh, nobody is asked.
    EXPECT_EQ(Questions(), std::vector<TQuestion>{TQuestion::InitKey});
    ASSERT_EQ(questions.Asked()[0].Page, TrustedPage);
    EXPECT_EQ(questions.Asked()[0].Cert.Owner, "Иванов Ф");
    EXPECT_EQ(Sessions()->Count(), 1u);
}

TEST_F(ApiTest, InitKeyWithAuthenticationDataOfAnotherLengthIsRefusedBeforeAnythingRuns) {
    // Lengths on either side of 100, plus short ones, show that the check is exact and not a
    // minimum.
    for (const std::size_t size : {1u, 64u, 99u, 101u}) {
        const TReply reply =
            Post("/api/v1/initkey", InitKeyBody(EncodeBase64(std::string(size, 'a'))));
        EXPECT_EQ(reply.Status, 400) << size;
        EXPECT_EQ(reply.Body,
                  "{ \"code\" : \"101\", \"text\" : \"Передана не корректная "
                  "информация для авторизации\" }");
    }
    // The length check happens before any question and before any engine call.
    EXPECT_TRUE(questions.Asked().empty());
    EXPECT_TRUE(Ops().empty());
}

// A refusal and an engine failure both leave no session behind.
TEST_F(ApiTest, InitKeyFailures) {
    // The user refuses the key: the session is refused, the page learns it.
    questions.QueueNo(TQuestion::InitKey);
    TReply reply = Post("/api/v1/initkey", InitKeyBody());
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);

    // The engine cannot be set up for the key (the certificate import fails): no container.
    errorFor = [](const Call& call) { return call[0] == "ImportCryptoObject" ? "12" : ""; };
    questions.QueueYes(TQuestion::InitKey);
    reply = Post("/api/v1/initkey", InitKeyBody());
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "{ \"code\" : \"102\", \"text\" : \"Ключевой контейнер не найден\" }");
    EXPECT_EQ(Sessions()->Count(), 0u);
}

// A certificate a page made for the user's public key would show its own owner and issuer in the
// question while the user's key signs: the key container is "not found" before anyone is asked.
TEST_F(ApiTest, ACertificateNoKeyContainerStoresIsRefusedBeforeAnyQuestion) {
    // The forged certificate has its own text, but stored holds only Cert, so no key container
    // matches the forged one.
    const std::string forged = "MIIForgedCert";
    certText[forged] = "SN=0A1B\r\nCN=TEST KEY\r\nICN=Fake Test CA";
    stored = {Cert};
    const std::string NotFoundBody =
        "{ \"code\" : \"102\", \"text\" : \"Ключевой контейнер не найден\" }";
    // Both routes that take a certificate directly get the same refusal.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/v1/signpreinit",
              json{{"keyInfo", {{"X509data", forged}}}, {"data", {"RG9j"}}}.dump()},
             {"/api/v1/initkey", json{{"X509data", forged}}.dump()}}) {
        const TReply reply = Post(path, body);
        EXPECT_EQ(reply.Status, 500) << path;
        EXPECT_EQ(reply.Body, NotFoundBody) << path;
    }
    EXPECT_TRUE(questions.Asked().empty());
    EXPECT_EQ(SignaturesMade(), 0);
    EXPECT_EQ(Sessions()->Count(), 0u);
}

TEST_F(ApiTest, WithoutARegistryThereIsNoSession) {
    // Removes the registry before the request. TearDown's later reset on the empty optional does
    // nothing.
    sessions.reset();
    const TReply reply = Post("/api/v1/initkey", InitKeyBody());
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, ErrorBody(500, "Session NOT ASSIGNED"));
}

// --- sign ---------------------------------------------------------------------------------

TEST_F(ApiTest, SignAsksEveryTimeAndSignsEveryLineInOrder) {
    // One session serves every case below. Each case maps the requested signType to the name
    // answered: "cms" becomes "CMS", an empty type becomes "CAdES_BES", and "Plain" selects the
    // plain signature.
    const std::string id = InitKey();
    struct Case {
        std::string signType;
        std::string wireName;
    } cases[] = {
        {"cms", "CMS"}, {"", "CAdES_BES"}, {"CAdES_A", "CAdES_X_Long_Type_1"}, {"Plain", "PLAIN"}};
    for (const Case& c : cases) {
        // One yes per request: each sign request asks again even on a consented session.
        questions.QueueYes(TQuestion::Sign);
        const TReply reply = Post(
            "/api/v1/sign",
            json{{"keySessID", id}, {"signType", c.signType}, {"data", {"RG9j", "QQ=="}}}.dump());
        ASSERT_EQ(reply.Status, 200) << reply.Body;
        const bool plain = c.wireName == "PLAIN";
        EXPECT_EQ(Json(reply)["data"],
                  (json{{{"signType", c.wireName}, {"data", Signature("RG9j", plain)}},
                        {{"signType", c.wireName}, {"data", Signature("QQ==", plain)}}}))
            << c.signType;
    }
    const std::vector<TAskedQuestion> asked = questions.Asked();
    // One InitKey question plus four Sign questions. Count is the number of documents in the
    // request, here 2.
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[1].Question, TQuestion::Sign);
    EXPECT_EQ(asked[1].Count, 2);
    EXPECT_EQ(asked[1].Page, TrustedPage);
    EXPECT_EQ(asked[1].Cert.Owner, "Иванов Ф");
}

TEST_F(ApiTest, SignRefusals) {
    const std::string id = InitKey();
    // A case-folded copy of a valid identifier. It is refused as unknown, so identifiers are
    // matched exactly.
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string id;
        std::optional<bool> answer;  // to the signing question
        std::string body;
    } cases[] = {
        {"never issued", "{00000000-0000-4000-8000-000000000000}", {}, BadSessionBody},
        {"lower-cased", lower, {}, BadSessionBody},
        {"question refused", id, false, RefusedBody},
        {"question unanswered", id, {}, RefusedBody},
    };
    for (const Case& c : cases) {
        if (c.answer) questions.Queue(TQuestion::Sign, {.Yes = *c.answer});
        // Clears the engine calls so that SignaturesMade counts only this case.
        ClearCalls();
        const TReply reply =
            Post("/api/v1/sign", json{{"keySessID", c.id}, {"data", {"RG9j"}}}.dump());
        EXPECT_EQ(reply.Status, 401) << c.name;
        EXPECT_EQ(reply.Body, c.body) << c.name;
        EXPECT_EQ(SignaturesMade(), 0) << c.name;
    }
}

TEST_F(ApiTest, ASignatureTheEngineFailsAnswers500AndNothingOfTheResult) {
    const std::string id = InitKey();
    // Only the export of the document "BAD" fails. The reply still holds no signature of "RG9j",
    // even though it comes first.
    errorFor = [](const Call& call) {
        return call[0] == "ExportCryptoObject" && call[2] == "sParamData=BAD" ? "5" : "";
    };
    questions.QueueYes(TQuestion::Sign);
    TReply reply = Post("/api/v1/sign", json{{"keySessID", id}, {"data", {"RG9j", "BAD"}}}.dump());
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, ErrorBody(500, "rpSign: engine error 5"));
    EXPECT_NO_THROW(Json(reply));

    // A reply that is not JSON at all (with quotes and a line break for the detail).
    LoadedScript()->SetResponder([this](const std::string& command) {
        if (command.find("GARBAGE") != std::string::npos)
            return TScriptStep{.reply = "oops \"\n<html>"};
        return Answer(command);
    });
    questions.QueueYes(TQuestion::Sign);
    reply = Post("/api/v1/sign", json{{"keySessID", id}, {"data", {"GARBAGE"}}}.dump());
    EXPECT_EQ(reply.Status, 500);
    ASSERT_NO_THROW(Json(reply)) << reply.Body;
    EXPECT_EQ(Json(reply)["code"], "99");
    EXPECT_TRUE(Json(reply)["text"].get<std::string>().find("(rpSign: ") != std::string::npos);

    // The host goes on serving, and the session still signs.
    questions.QueueYes(TQuestion::Sign);
    reply = Post("/api/v1/sign", json{{"keySessID", id}, {"data", {"RG9j"}}}.dump());
    EXPECT_EQ(reply.Status, 200);
}

TEST_F(ApiTest, AnEngineReleasedWhileTheUserIsAskedGivesAFailureNotAnEmptySignature) {
    const std::string id = InitKey();
    std::shared_ptr<TSession> session;
    // Looks up the same session object the request will use, under the same page.
    ASSERT_TRUE(Sessions()->FindSession(id, TrustedPage, session));
    // The cleaner takes the engine between the session's check and the signature.
    questions.whileAskingSign = [&] { session->Release(); };
    questions.QueueYes(TQuestion::Sign);
    const TReply reply = Post("/api/v1/sign", json{{"keySessID", id}, {"data", {"RG9j"}}}.dump());
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, ErrorBody(500, "rpSign: Signature is empty"));
}

TEST_F(ApiTest, ManyConnectionsSigningOnOneSessionEachGetTheirOwnDocumentsSignature) {
    const std::string id = InitKey();
    // All 80 answers are queued up front because requests from all threads take answers in arrival
    // order.
    constexpr int Threads = 8, PerThread = 10;
    for (int i = 0; i < Threads * PerThread; ++i) questions.QueueYes(TQuestion::Sign);
    std::vector<std::thread> threads;
    // Atomic because all eight threads may record a wrong reply at the same time.
    std::atomic<int> wrong{0};
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                // Each document is unique: thread 3, iteration 7 signs "doc 307". PerThread stays
                // under 100, so no two threads collide.
                const std::string doc = EncodeBase64("doc " + std::to_string(t * 100 + i));
                const TReply reply =
                    Post("/api/v1/sign", json{{"keySessID", id}, {"data", {doc}}}.dump());
                // A reply carrying another thread's document would fail this comparison.
                if (reply.Status != 200 ||
                    Json(reply)["data"][0]["data"].get<std::string>() != Signature(doc))
                    ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One page's consent does not let another trusted page use the key: initkey (a login signature
// over the other page's own bytes), certinfo and sign from it are asked again, for that page.
TEST_F(ApiTest, AnotherPageIsAskedForTheKeyAgain) {
    const std::string Other = "https://other.example";
    // Both domains are trusted, so the second page passes admission and reaches the questions.
    Host.Domains.SetText("bank.example;other.example");
    const std::string id = InitKey();
    ClearCalls();
    const std::string authData = EncodeBase64(std::string(100, 'x'));

    questions.QueueNo(TQuestion::InitKey);  // the session found by serial
    questions.QueueNo(TQuestion::InitKey);  // the new one the same request makes
    TReply reply = Post("/api/v1/initkey", InitKeyBody(authData), Other);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);
    // The refused login signs nothing, even over the other page's authentication bytes.
    EXPECT_EQ(SignaturesMade(), 0);

    questions.QueueNo(TQuestion::InitKey);
    reply = Post("/api/v1/certinfo", json{{"keySessID", id}}.dump(), Other);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);

    questions.QueueNo(TQuestion::InitKey);
    reply = Post("/api/v1/sign", json{{"keySessID", id}, {"data", {"RG9j"}}}.dump(), Other);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(SignaturesMade(), 0);

    std::vector<std::string> pages;
    for (const TAskedQuestion& asked : questions.Asked()) pages.push_back(asked.Page);
    // One question from the trusted page, then four from the other: two for initkey, one for
    // certinfo and one for sign.
    EXPECT_EQ(pages, (std::vector<std::string>{TrustedPage, Other, Other, Other, Other}));

    // The first page goes on without a question; the other, once it agreed, too.
    EXPECT_EQ(Post("/api/v1/certinfo", json{{"keySessID", id}}.dump()).Status, 200);
    // One yes lets the other page into the same session. The identifier answered is the existing
    // one, and certinfo then goes through without asking.
    questions.QueueYes(TQuestion::InitKey);
    reply = Post("/api/v1/initkey", InitKeyBody(authData), Other);
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    EXPECT_EQ(Json(reply)["data"]["keySessID"], id);
    EXPECT_EQ(Post("/api/v1/certinfo", json{{"keySessID", id}}.dump(), Other).Status, 200);
    // Five questions before, plus the single agreement; the trusted page's certinfo asked nothing.
    EXPECT_EQ(questions.Asked().size(), 6u);
}

// --- signpreinit and certinfo ------------------------------------------------------------------

TEST_F(ApiTest, SignPreInitAsksOneQuestionForKeyAndDocuments) {
    const std::string body =
        json{{"keyInfo", {{"X509data", Cert}}}, {"signType", "CMS"}, {"data", {"RG9j", "QQ=="}}}
            .dump();
    questions.QueueYes(TQuestion::SignPreInit);
    TReply reply = Post("/api/v1/signpreinit", body);
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    json result = Json(reply);
    // The second document's signature at index 1 shows the order follows the request.
    EXPECT_EQ(result["data"][1], (json{{"signType", "CMS"}, {"data", Signature("QQ==")}}));
    // signpreinit answers the session identifier at the top level, not under "data".
    const std::string id = result["keySessID"].get<std::string>();
    ASSERT_EQ(Questions(), std::vector<TQuestion>{TQuestion::SignPreInit});
    EXPECT_EQ(questions.Asked()[0].Count, 2);
    EXPECT_EQ(questions.Asked()[0].Page, TrustedPage);

    // Refused: nothing signed; the session stays for the next request.
    ClearCalls();
    questions.QueueNo(TQuestion::SignPreInit);
    reply = Post("/api/v1/signpreinit", body);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);
    EXPECT_EQ(SignaturesMade(), 0);
    // The key's session is the one made before: nobody was asked about the key alone.
    EXPECT_EQ(Sessions()->Count(), 1u);
    EXPECT_EQ(Questions(),
              (std::vector<TQuestion>{TQuestion::SignPreInit, TQuestion::SignPreInit}));
    std::shared_ptr<TSession> session;
    EXPECT_TRUE(Sessions()->FindSession(id, TrustedPage, session));
}

// The key's consent comes with the signing question of signpreinit: a page cannot use the key
// without a question while that question is open, nor after the user refused it.
TEST_F(ApiTest, SignPreInitGrantsNoConsentTheUserDidNotGive) {
    const std::string body = json{{"keyInfo", {{"X509data", Cert}}}, {"data", {"RG9j"}}}.dump();
    // A refused signpreinit grants nothing, so the following initkey is asked and, refused here,
    // fails.
    questions.QueueNo(TQuestion::SignPreInit);
    EXPECT_EQ(Post("/api/v1/signpreinit", body).Status, 401);
    questions.QueueNo(TQuestion::InitKey);
    TReply reply = Post("/api/v1/initkey", InitKeyBody());
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);

    // Another page's initkey while the question stands open is asked too.
    questions.whileAskingSignPreInit = [&] {
        questions.QueueNo(TQuestion::InitKey);
        reply = Post("/api/v1/initkey", InitKeyBody());
    };
    questions.QueueYes(TQuestion::SignPreInit);
    EXPECT_EQ(Post("/api/v1/signpreinit", body).Status, 200);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);

    // Once the user agreed, the consent is theirs for the window.
    questions.QueueYes(TQuestion::SignPreInit);
    EXPECT_EQ(Post("/api/v1/signpreinit", body).Status, 200);
    EXPECT_EQ(Post("/api/v1/initkey", InitKeyBody()).Status, 200);
    // Each refused initkey asks twice: the found session, then the new one it makes.
    using Q = TQuestion;
    // The two refused initkey requests each asked twice; the signpreinit requests asked once each.
    EXPECT_EQ(Questions(), (std::vector<Q>{Q::SignPreInit, Q::InitKey, Q::InitKey, Q::InitKey,
                                           Q::InitKey, Q::SignPreInit, Q::SignPreInit}));
    EXPECT_EQ(Sessions()->Count(), 1u);
}

TEST_F(ApiTest, CertInfoDescribesTheSessionsCertificate) {
    const std::string id = InitKey();
    TReply reply = Post("/api/v1/certinfo", json{{"keySessID", id}}.dump());
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    const json data = Json(reply)["data"];
    EXPECT_EQ(data["serialNumber"], "0A1B");
    EXPECT_EQ(data["subject"]["commonName"], "Иванов Ф");
    EXPECT_EQ(data["issuer"]["commonName"], "Demo CA");
    EXPECT_EQ(data["body"], Cert);

    // An identifier not in the registry answers the session error, not a refusal.
    reply = Post("/api/v1/certinfo", json{{"keySessID", "{nope}"}}.dump());
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, BadSessionBody);
}

// --- check ----------------------------------------------------------------------------------

TEST_F(ApiTest, CheckAnswersTheEnginesVerdictWithStatus200) {
    // The expected bodies pair each engine code with an API code: 60 gives 200; 49 and 65 give
    // 201; 52 gives 202; 104 gives 203. The engine code is also repeated in the text.
    struct Case {
        std::string engineCode;
        std::string body;  // empty: success
    } cases[] = {
        {"", ""},
        {"60", "{ \"code\" : \"200\", \"text\" : \"Подпись не верна [60] (engine error 60)\" }"},
        {"49",
         "{ \"code\" : \"201\", \"text\" : \"Ошибка при проверке цепочки сертификатов [49] "
         "(engine error 49)\" }"},
        {"65",
         "{ \"code\" : \"201\", \"text\" : \"Ошибка при проверке цепочки сертификатов [65] "
         "(engine error 65)\" }"},
        {"52",
         "{ \"code\" : \"202\", \"text\" : \"Неверный сертификат подписи [52] (engine error "
         "52)\" }"},
        {"104",
         "{ \"code\" : \"203\", \"text\" : \"Ошибка при получении или обработке списка "
         "отозванных сертификатов [104] (engine error 104)\" }"},
    };
    const std::string body = json{{"providerInfo", json::object()},
                                  {"certificate", Cert},
                                  {"data", {"RG9j"}},
                                  {"signedData", {{{"signType", "CMS"}, {"data", "U0lH"}}}}}
                                 .dump();
    for (const Case& c : cases) {
        const std::string code = c.engineCode;
        // The lambda copies the code, so each iteration's injection stands alone. An empty code
        // lets the export pass.
        errorFor = [code](const Call& call) {
            return call[0] == "ExportCryptoObject" ? code : std::string();
        };
        const TReply reply = Post("/api/v1/check", body);
        // Every verdict answers with status 200; only the body tells a valid signature from an
        // invalid one.
        EXPECT_EQ(reply.Status, 200) << code;
        if (c.body.empty())
            EXPECT_EQ(reply.Body, MakeTextResult(""));
        else
            EXPECT_EQ(reply.Body, c.body);
    }
    // Checking a signature never asks the user.
    EXPECT_TRUE(questions.Asked().empty());

    // No document to check the signature against: a failure that names its reason.
    errorFor = nullptr;
    json noData = json::parse(body);
    noData["data"] = json::array();
    const TReply reply = Post("/api/v1/check", noData.dump());
    EXPECT_EQ(reply.Status, 500);
    // An empty data list fails at index 0, and the reply names the bounds error.
    EXPECT_EQ(reply.Body, ErrorBody(500, "rpVerify: List index out of bounds (0)"));
}

// --- systeminfo, keycontainers, findcertificates ---------------------------------------------

TEST_F(ApiTest, SystemInfoDescribesTheSystemAndTheAdapterOfTheAddress) {
    // An empty address gives empty address fields. The field names are spelled as the API returns
    // them.
    TReply reply = Post("/api/v1/systeminfo", json{{"ipAddress", ""}}.dump());
    ASSERT_EQ(reply.Status, 200);
    json data = Json(reply)["data"];
#ifdef _WIN32
    const std::string system = "Windows";
#else
    const std::string system = "Linux";
#endif
    EXPECT_EQ(data["OS"], system);
    EXPECT_TRUE(std::regex_match(data["OSVersion"].get<std::string>(),
                                 std::regex(system + " .* (32|64)-bit")))
        << data["OSVersion"];
    EXPECT_EQ(data["ipAddrees"], "");
    EXPECT_EQ(data["macAddrees"], "");

    std::vector<std::string> adapters;
    // Fills entries of the form "address=mac", with "=" as the separator given. The test needs at
    // least one such entry.
    GetAdaptersInfoList(adapters, 0, "=");
    if (adapters.empty()) GTEST_SKIP() << "no adapter with an IPv4 address";
    // Splits the first entry at "=" into the address to send and the MAC address to expect.
    const std::string address = adapters[0].substr(0, adapters[0].find('='));
    reply = Post("/api/v1/systeminfo", json{{"ipAddress", address}}.dump());
    data = Json(reply)["data"];
    EXPECT_EQ(data["ipAddrees"], address);
    EXPECT_EQ(data["macAddrees"], adapters[0].substr(adapters[0].find('=') + 1));
    EXPECT_EQ(GetMACbyIP(address), data["macAddrees"]);
}

TEST_F(ApiTest, KeyContainersIgnoreTheBodyAndReportAMissingClientInTheResult) {
    // The body is never parsed, so even text that is not JSON gets a 200 reply.
    const TReply reply = Post("/api/v1/keycontainers/rir", "not JSON at all");
    ASSERT_EQ(reply.Status, 200);
    const json body = Json(reply);
    EXPECT_EQ(body["error"]["code"], 0);
    EXPECT_TRUE(body["data"].contains("persons"));
}

TEST_F(ApiTest, FindCertificatesDescribesEveryCertificateFound) {
    // The export for this type returns text in which the lines between headers form certificate
    // bodies. "MIIC" and "ert" join to "MIICert", which is Cert, and "MIIOther" is the second
    // certificate.
    mimeByType["45"] = EncodeBase64("h\nh\nh\nMIIC\nert\nend\n\nh\nh\nh\nMIIOther\nend\n\n");
    certText["MIIOther"] = "SN=77\r\nCN=Petrov";
    const TReply reply =
        Post("/api/v1/findcertificates",
             json{{"certificates", {{{"subject", {{"commonName", "Ivanov"}}}}}}}.dump());
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    const json found = Json(reply)["certificates"];
    // Both certificates come back in export order, each described from its certText entry.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["serialNumber"], "0A1B");
    EXPECT_EQ(found[0]["body"], Cert);
    EXPECT_EQ(found[1]["subject"]["commonName"], "Petrov");
    EXPECT_TRUE(questions.Asked().empty());
}

// --- generatekey ------------------------------------------------------------------------------

TEST_F(ApiTest, GenerateKeyAsksEveryTimeAndReportsTheEnginesFailure) {
    const std::string body = json{
        {"subject", {{{"commonName", "Ivanov"}}}},
        {"keyAlg", "RSA"},
        {"keyLength", "2048"},
        {"containerName", "Mine"},
        {"cryptoProvider", "Nelvo"},
        {"keyUsageTypes",
         "DIGITAL_SIGNATURE"}}.dump();
    // A refusal comes before any engine call.
    questions.QueueNo(TQuestion::GenerateKey);
    TReply reply = Post("/api/v1/generatekey", body);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_EQ(reply.Body, RefusedBody);
    EXPECT_TRUE(Ops().empty());

    // The line breaks are dropped from the request: "MIIR\r\neq\r\n" is answered as "MIIReq".
    mimeByType["11"] = EncodeBase64("MIIR\r\neq\r\n");
    questions.QueueYes(TQuestion::GenerateKey);
    reply = Post("/api/v1/generatekey", body);
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    EXPECT_EQ(Json(reply)["data"], (json{{"containerName", "Mine"}, {"request", "MIIReq"}}));

    // A failing export answers 500, with the engine code in the text.
    errorFor = [](const Call& call) { return call[0] == "ExportCryptoObject" ? "16" : ""; };
    questions.QueueYes(TQuestion::GenerateKey);
    reply = Post("/api/v1/generatekey", body);
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, ErrorBody(500, "16: engine error 16"));

    const std::vector<TAskedQuestion> asked = questions.Asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].Page, TrustedPage);
    // HostName is the page's host without the scheme.
    EXPECT_EQ(asked[0].HostName, "bank.example");
}

// --- admission and request records -----------------------------------------------------------

TEST_F(ApiTest, BadRequestRecordsAre400AndNothingRuns) {
    const std::string id = InitKey();
    ClearCalls();
    // Each body is malformed in one way, and each is refused with the same generic 400 body.
    for (const std::string& body : {
             std::string("{"), std::string(""), json{{"keySessID", id}}.dump(),  // no data
             json{{"keySessID", id}, {"data", {"RG9j"}}, {"extra", 1}}.dump(),   // unknown
             json{{"keySessID", id}, {"data", {{"a", 1}}}}.dump(),     // an object for a list
             json{{"keySessID", id}, {"Data", {"RG9j"}}}.dump(),       // read as no documents
             json{{"keySessID", id}, {"data", json::array()}}.dump(),  // no documents
         }) {
        const TReply reply = Post("/api/v1/sign", body);
        EXPECT_EQ(reply.Status, 400) << body;
        EXPECT_EQ(reply.Body, ErrorBody(400)) << body;
    }
    for (const std::string& body : {
             json{{"keyInfo", {{"X509data", Cert}}}, {"DATA", {"RG9j"}}}.dump(),
             json{{"keyInfo", {{"X509data", Cert}}}, {"data", json::array()}}.dump(),
         }) {
        const TReply reply = Post("/api/v1/signpreinit", body);
        EXPECT_EQ(reply.Status, 400) << body;
        EXPECT_EQ(reply.Body, ErrorBody(400)) << body;
    }
    // No engine call and no question beyond the one from InitKey: admission rejects these before
    // anything runs.
    EXPECT_TRUE(Ops().empty());
    EXPECT_EQ(questions.Asked().size(), 1u);
}

TEST_F(ApiTest, UntrustedPagesAndRunningUpdatesAreRefusedBeforeAnyQuestion) {
    // An untrusted origin is refused with 403 before any question.
    TReply reply = Post("/api/v1/initkey", InitKeyBody(), UntrustedPage);
    EXPECT_EQ(reply.Status, 403);
    EXPECT_EQ(reply.Body, ErrorBody(403));
    // While an update runs, requests answer 423 and leave one notice.
    UpdateInProgress = true;
    reply = Post("/api/v1/generatekey", "{}");
    EXPECT_EQ(reply.Status, 423);
    EXPECT_EQ(Notices().size(), 1u);
    UpdateInProgress = false;
    EXPECT_TRUE(questions.Asked().empty());
    EXPECT_TRUE(Ops().empty());
}

TEST_F(ApiTest, ThePageIsTheOriginElseTheRefererWithoutSchemeAndPath) {
    questions.QueueNo(TQuestion::GenerateKey);
    const std::string body = json{
        {"subject", {{{"commonName", "Ivanov"}}}},
        {"keyAlg", "RSA"},
        {"keyLength", "2048"},
        {"cryptoProvider", "Nelvo"},
        {"keyUsageTypes",
         "DIGITAL_SIGNATURE"}}.dump();
    // A raw request with no Origin header, only a Referer with a mixed-case host, a port, a path
    // and a query.
    const std::string bytes =
        "POST /api/v1/generatekey HTTP/1.1\r\nReferer: https://Bank.Example:8443/pay?x=1\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const TReply reply = ParseReply(Exchange(bytes));
    EXPECT_EQ(reply.Status, 401);
    ASSERT_EQ(questions.Asked().size(), 1u);
    EXPECT_EQ(questions.Asked()[0].Page, "bank.example:8443");
}

TEST_F(ApiTest, ThePathIsMatchedIgnoringCaseOnlyByTheHandler) {
    // The route table is exact: another letter case never reaches the handler (the web service
    // answers that the path exists under another method).
    EXPECT_EQ(Post("/api/v1/Sign", "{}").Status, 405);
    EXPECT_TRUE(Ops().empty());
    // The handler's own table ignores it.
    THttpRequest request{.Method = "POST",
                         .URI = "/API/V1/SYSTEMINFO",
                         .Headers = {"Origin: https://bank.example"},
                         .Body = "{\"ipAddress\":\"\"}"};
    TRouteReply reply;
    ApiHandler(request, reply);
    EXPECT_EQ(reply.Status, 200);
    // The same reply object is reused. An unknown path inside the handler answers 404.
    request.URI = "/api/v1/nothing";
    request.Body = "{}";
    ApiHandler(request, reply);
    EXPECT_EQ(reply.Status, 404);
}

}  // namespace
}  // namespace nelvo::test
