// Key sessions against the scripted plugin playing a crypto engine
// (support/plugin/ScriptedEngine.h): a signature read after another request's export shows up as
// the wrong document.
#include "sessions/U_CAdES_Sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "plugin/U_PluginBinding.h"
#include "plugin/U_PluginTransport.h"
#include "support/LogCapture.h"
#include "support/ScriptedQuestions.h"
#include "support/plugin/EngineCalls.h"
#include "support/plugin/ScriptedEngine.h"
#include "support/plugin/ScriptedPluginAccess.h"

namespace nelvo::test {
namespace {

using namespace std::chrono_literals;

// The page passed to consent questions. Tests check that it reaches the question and that consent
// is kept per page.
const std::string Page = "https://www.zrb.example";
// Certificate texts whose content is never parsed here. Only their identity matters, as keys into
// certText, keyAlgorithm and stored.
const std::string CertA = "MIICertA";
const std::string CertB = "MIICertB";
// CertA's key algorithm from SetUp. EngineInitCalls expectations pair it with hash
// "1.2.643.7.1.1.2.3", the GOST 512 row of the hash table below.
const std::string GostAlgorithm = "1.2.643.7.1.1.1.2";

// What the engine is sent to find a certificate among the stored ones and describe it, and to
// set up a session engine for it.
std::vector<Call> CertTextCalls(const std::string& cert) {
    // Two engine instances in turn, each ended with ClearCash and Release before the next starts.
    // The first exports with code 45 and an empty object and reads MimeCurrentData; the second
    // exports the certificate with code 14 and reads UnicodeCurrentData.
    return {Start, Export(45, "", 1),   Read("MimeCurrentData"),    ClearCash, Release,
            Start, Export(14, cert, 0), Read("UnicodeCurrentData"), ClearCash, Release};
}
// The exact call sequence expected when a session engine is set up. The serial goes into "User UID
// (Common name)" and the hash into "Hash Algorithm". Callers pass "" for the serial when
// CheckEngine is called directly and no certificate text was read. The certificate is exported
// with code 50 before the hash is set, and imported with code 13 last.
std::vector<Call> EngineInitCalls(const std::string& cert, const std::string& serial,
                                  const std::string& hash) {
    return {Start,
            Param("Crypto Provider", ""),
            Param("User certificate file", ""),
            Param("CA certificates dir", ""),
            Param("Abonents cerificates dir", ""),
            Param("CRL dir", ""),
            Param("User UID (Common name)", serial),
            Export(50, cert, 0),
            Read("CurrentData"),
            Param("Hash Algorithm", hash),
            Param("Key request time out", "2147483647"),
            Param("Last operation key time out", "2147483647"),
            Param("User UID Location", "SN"),
            Param("Container Name Location", "SYS_REF"),
            Param("Include signer cert in sign", "Yes"),
            Param("Verify certificate on sign", "No"),
            Import(13, 0, cert)};
}

// A clock the test moves by hand (read from the cleaner's thread too).
struct FakeClock {
    // Starts at a large fixed second count, so moving the clock back in the window tests never
    // goes below zero.
    std::atomic<std::int64_t> seconds{1'800'000'000};
    // Atomic because a list's cleaner thread reads the time while the test thread advances it.
    TSessionTime Now() const { return TSessionTime(std::chrono::seconds(seconds.load())); }
    void Advance(std::chrono::seconds by) { seconds += by.count(); }
    // The returned clock captures this, so the FakeClock must outlive every session and list given
    // it. The fixture member does, since it is declared with the other fixture members.
    TSessionClock Fn() {
        return [this] { return Now(); };
    }
};

// The fixture derives from TScriptedEngine, so tests set certText, keyAlgorithm, stored, errorFor
// and signatureSuffix, and read Ops(), directly on themselves.
class SessionTest : public ::testing::Test, public TScriptedEngine {
protected:
    ScopedLogLines log;
    // The plugin is searched for only in the scripted folder.
    ScopedSearchPaths paths{{PluginFolder("scripted")}};
    TPluginBinding binding;
    // The optionals let the transport and question installs be made only after the plugin has
    // loaded, and undone before it is unloaded.
    std::optional<TScopedPluginTransport> install;
    TScriptedQuestions questions;
    std::optional<TScopedUserQuestions> installQuestions;
    FakeClock clock;

    void SetUp() override {
        // Certificate texts as CR LF separated fields. SN is the serial that sessions match on, CN
        // the owner, O the organisation and ICN the issuer. CertB has no O field.
        certText = {{CertA, "SN=0A1B\r\nCN=Ivanov\r\nO=Bank\r\nICN=Demo CA"},
                    {CertB, "SN=0C2D\r\nCN=Petrov\r\nICN=Demo CA"}};
        // Only CertA has a key algorithm entry.
        keyAlgorithm = {{CertA, GostAlgorithm}};
        ASSERT_TRUE(binding.LoadPlugin());
        install.emplace(binding);
        installQuestions.emplace(questions);
        // Sends every command to the engine's Answer. Tests replace this responder to garble one
        // reply, then put it back.
        LoadedScript()->SetResponder(
            [this](const std::string& command) { return Answer(command); });
    }
    void TearDown() override {
        // The reverse of SetUp: questions and transport are uninstalled before the plugin is
        // unloaded and its library released.
        installQuestions.reset();
        install.reset();
        binding.UnloadPlugin();
        ReleasePluginLibrary();
    }

    // Counts only InitKey questions, so questions of other kinds cannot upset the expected counts.
    std::size_t InitKeyQuestions() const {
        std::size_t count = 0;
        for (const auto& asked : questions.Asked())
            if (asked.Question == TQuestion::InitKey) ++count;
        return count;
    }
    // True only if some log line's message matches the whole string exactly.
    bool Logged(const std::string& message) const {
        for (const auto& line : log.Lines())
            if (line.message == message) return true;
        return false;
    }
};

// a is taken by value and b appended to it, so neither argument the caller holds is changed.
template <class T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- identifiers ----------------------------------------------------------------------------

TEST(SessionID, IsABracedUpperCaseVersion4GuidAndNeverRepeats) {
    // Upper-case hex in braces, with version digit 4 and variant digit 8, 9, A or B.
    const std::regex form(
        "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    // Each of 1000 identifiers must match the form and must not have been seen before.
    for (int i = 0; i < 1000; ++i) {
        const std::string id = NewSessionID();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
}

// --- creation and look-ups ------------------------------------------------------------------

TEST_F(SessionTest, InitSessionAsksOnceAndSetsUpTheEngineInOrder) {
    // Lists built with false are cleaned only by explicit CleanPass calls in these tests. The one
    // test that relies on the cleaner thread leaves that argument out.
    TSessionList list(clock.Fn(), false);
    questions.QueueYes(TQuestion::InitKey);
    std::shared_ptr<TSession> session;
    ASSERT_TRUE(list.InitSession(CertA, Page, session));
    // Order: the certificate is found and described, one question is asked, then the engine is set
    // up with serial 0A1B read from CertA's text and the GOST 512 hash.
    EXPECT_EQ(Ops(),
              Concat(CertTextCalls(CertA), EngineInitCalls(CertA, "0A1B", "1.2.643.7.1.1.2.3")));
    ASSERT_EQ(questions.Asked().size(), 1u);
    EXPECT_EQ(questions.Asked()[0].Page, Page);
    EXPECT_EQ(questions.Asked()[0].Cert.Owner, "Ivanov");
    EXPECT_EQ(questions.Asked()[0].Cert.Organization, "Bank");
    EXPECT_EQ(session->X509(), CertA);
    EXPECT_EQ(session->LastAccess(), clock.Now());
    EXPECT_FALSE(session->Denied());
    EXPECT_EQ(list.Count(), 1u);

    // The identifier finds it again, exactly: lower-case digits are another identifier.
    std::shared_ptr<TSession> found;
    EXPECT_TRUE(list.FindSession(session->SessionID(), Page, found));
    EXPECT_EQ(found, session);
    // Lowering the hex digits yields a different string, so FindSession must fail and also reset
    // found to null.
    std::string lower = session->SessionID();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(list.FindSession(lower, Page, found));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(InitKeyQuestions(), 1u);
}

TEST_F(SessionTest, ASecondInitialisationWithTheSameCertificateReusesTheSession) {
    TSessionList list(clock.Fn(), false);
    questions.QueueYes(TQuestion::InitKey);
    std::shared_ptr<TSession> first, second, other;
    ASSERT_TRUE(list.InitSession(CertA, Page, first));
    ClearCalls();
    // Within the consent window the certificate is described again but no question is asked and
    // the engine is kept. The question count stays at 1.
    ASSERT_TRUE(list.InitSession(CertA, Page, second));
    EXPECT_EQ(second, first);
    EXPECT_EQ(Ops(), CertTextCalls(CertA));  // fresh consent, engine kept: nothing else sent
    EXPECT_EQ(InitKeyQuestions(), 1u);

    questions.QueueYes(TQuestion::InitKey);
    // CertB's serial 0C2D matches no session, so a new one is registered and the list holds two.
    ASSERT_TRUE(list.InitSession(CertB, Page, other));
    EXPECT_NE(other->SessionID(), first->SessionID());
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_TRUE(Logged("FindSessionBySerial: New Session needed!"));
}

TEST_F(SessionTest, ARefusalOnTheFoundSessionAsksAgainForANewOne) {
    TSessionList list(clock.Fn(), false);
    questions.QueueYes(TQuestion::InitKey);
    std::shared_ptr<TSession> first, again;
    ASSERT_TRUE(list.InitSession(CertA, Page, first));
    // Fifteen minutes close the first consent window, so the session found by serial asks again.
    clock.Advance(15min);
    questions.QueueNo(TQuestion::InitKey);   // for the session found by serial
    questions.QueueYes(TQuestion::InitKey);  // for the new one
    // Three questions in all: the first yes, the refusal that marks the old session Denied, and
    // the yes for its replacement.
    ASSERT_TRUE(list.InitSession(CertA, Page, again));
    EXPECT_NE(again, first);
    EXPECT_TRUE(first->Denied());
    EXPECT_EQ(InitKeyQuestions(), 3u);
    EXPECT_EQ(list.Count(), 2u);
}

TEST_F(SessionTest, ARefusedOrFailedInitialisationRegistersNothing) {
    TSessionList list(clock.Fn(), false);
    std::shared_ptr<TSession> session;
    questions.QueueNo(TQuestion::InitKey);
    // A refusal returns false but still hands back the session, marked Denied, with no engine and
    // not added to the list.
    EXPECT_FALSE(list.InitSession(CertA, Page, session));
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->Denied());
    EXPECT_EQ(session->Engine(), nullptr);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(Ops(), CertTextCalls(CertA));  // no engine without consent
}

// A serial number is unique per issuer only: a certificate of another issuer with the user's
// serial must not reach the user's session, its consent and its key.
TEST_F(SessionTest, ACertificateOfAnotherIssuerWithTheSameSerialGetsItsOwnSession) {
    TSessionList list(clock.Fn(), false);
    const std::string forged = "MIICertForge";
    // The same serial and owner as CertA but another issuer, so it must not match CertA's session.
    certText[forged] = "SN=0A1B\r\nCN=Ivanov\r\nO=Bank\r\nICN=Other CA";
    questions.QueueYes(TQuestion::InitKey);
    std::shared_ptr<TSession> user, other;
    ASSERT_TRUE(list.InitSession(CertA, Page, user));
    questions.QueueNo(TQuestion::InitKey);
    // Its own question is refused, so nothing new is registered and the count stays 1.
    EXPECT_FALSE(list.InitSession(forged, Page, other));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, user);
    EXPECT_EQ(InitKeyQuestions(), 2u) << "the other certificate is asked about on its own";
    EXPECT_EQ(list.Count(), 1u);

    std::shared_ptr<TSession> found;
    // FindSessionBySerial matches on the serial alone, without the issuer, and finds the user's
    // session.
    EXPECT_TRUE(list.FindSessionBySerial("0A1B", Page, found)) << "the serial alone still finds";
    EXPECT_EQ(found, user);
}

// A page's certificate for the user's public key (another issuer, the same owner's name) is not
// the user's certificate: no session, no question, no engine; the stored certificate, however
// the page wrote it, makes the session, which holds the stored text.
TEST_F(SessionTest, OnlyACertificateAKeyContainerStoresMakesASession) {
    TSessionList list(clock.Fn(), false);
    const std::string forged = "MIIForgedCert";
    certText[forged] = "SN=0A1B\r\nCN=Ivanov\r\nO=Bank\r\nICN=Fake CA";
    // Only CertA is in the key store. InitSession accepts only a certificate that matches a stored
    // one.
    stored = {CertA};
    std::shared_ptr<TSession> session;
    // A certificate from another issuer, an empty string and a string that decodes to nothing each
    // fail before any question. The returned session is not Denied and has no engine.
    for (const std::string& notStored : {forged, std::string(), std::string("@@@")}) {
        EXPECT_FALSE(list.InitSession(notStored, Page, session)) << notStored;
        ASSERT_NE(session, nullptr);
        EXPECT_FALSE(session->Denied());
        EXPECT_EQ(session->Engine(), nullptr);
    }
    EXPECT_TRUE(questions.Asked().empty());
    EXPECT_EQ(list.Count(), 0u);
    // No ImportCryptoObject call means no engine was set up for any of the three.
    for (const Call& call : Ops()) EXPECT_NE(call[0], "ImportCryptoObject");

    // The page may send the stored certificate as PEM, or as Base64 of PEM.
    const std::string pem =
        "-----BEGIN CERTIFICATE-----\r\nMIIC\r\nertA\r\n-----END CERTIFICATE-----\r\n";
    questions.QueueYes(TQuestion::InitKey);
    ASSERT_TRUE(list.InitSession(pem, Page, session));
    EXPECT_EQ(session->X509(), CertA);
    EXPECT_EQ(GetField(session->CertFields, "ICN"), "Demo CA");
    std::shared_ptr<TSession> again;
    // Base64 of the same PEM resolves to the same stored certificate, so the existing session is
    // returned.
    ASSERT_TRUE(list.InitSession(EncodeBase64(pem), Page, again));
    EXPECT_EQ(again, session);
}

TEST_F(SessionTest, CertificatesWithoutAReadableSerialNeverShareASession) {
    TSessionList list(clock.Fn(), false);
    stored = {CertA, CertB};
    // With certText cleared no serial can be read, yet the two certificates still get separate
    // sessions. The empty page means no question is asked.
    certText.clear();
    std::shared_ptr<TSession> a, b;
    ASSERT_TRUE(list.InitSession(CertA, "", a));
    ASSERT_TRUE(list.InitSession(CertB, "", b));
    EXPECT_NE(a, b);
    EXPECT_EQ(b->X509(), CertB);
}

// --- the consent window ---------------------------------------------------------------------

struct WindowCase {
    const char* name;
    // Negative values model a clock set back after the consent.
    std::chrono::seconds after;  // since the consent
    bool expectQuestion;
};

TEST_F(SessionTest, ConsentHoldsForFifteenWholeMinutes) {
    // 14:59 after consent is still inside the window and 15:00 asks again. Moving the clock back
    // by the same amounts behaves the same way, so the distance from the consent is what counts,
    // in either direction.
    const WindowCase cases[] = {
        {.name = "at once", .after = 0s, .expectQuestion = false},
        {.name = "14:59", .after = 14min + 59s, .expectQuestion = false},
        {.name = "15:00", .after = 15min, .expectQuestion = true},
        {.name = "clock set back 14:59", .after = -(14min + 59s), .expectQuestion = false},
        {.name = "clock set back 15:00", .after = -15min, .expectQuestion = true},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case installs its own scripted questions over the fixture's, so question counts
        // start at zero every time.
        TScriptedQuestions script;
        TScopedUserQuestions scope(script);
        TSession session(clock.Fn());
        script.QueueYes(TQuestion::InitKey);
        ASSERT_TRUE(session.CheckAccess(Page));
        clock.Advance(c.after);
        // If a question is asked now it is refused, so CheckAccess fails and Denied becomes true
        // exactly when a question was expected.
        script.QueueNo(TQuestion::InitKey);  // a question now is refused
        EXPECT_EQ(session.CheckAccess(Page), !c.expectQuestion);
        EXPECT_EQ(script.Asked().size(), c.expectQuestion ? 2u : 1u);
        EXPECT_EQ(session.Denied(), c.expectQuestion);
        // Puts the clock back, so each case starts from the same time.
        clock.Advance(-c.after);
    }
}

// Consent is the user's answer for one page: another trusted page using the same key (a login
// signature it could relay, the certificate's data) is asked on its own, each in its own window.
TEST_F(SessionTest, ConsentBelongsToThePageItWasGivenFor) {
    const std::string Other = "https://other.example";
    TSession session(clock.Fn());
    questions.QueueYes(TQuestion::InitKey);
    ASSERT_TRUE(session.CheckAccess(Page));
    questions.QueueNo(TQuestion::InitKey);
    // Another page's question is refused and the session becomes Denied, yet Page's earlier
    // consent still holds on the next line.
    EXPECT_FALSE(session.CheckAccess(Other));
    EXPECT_TRUE(session.Denied());
    EXPECT_TRUE(session.CheckAccess(Page)) << "the first page's consent stays";
    ASSERT_EQ(questions.Asked().size(), 2u);
    EXPECT_EQ(questions.Asked()[1].Page, Other);

    clock.Advance(10min);
    questions.QueueYes(TQuestion::InitKey);
    EXPECT_TRUE(session.CheckAccess(Other));
    EXPECT_FALSE(session.Denied());
    // Now 15 minutes after Page's consent but only 5 after Other's, so only Other is still inside
    // its window.
    clock.Advance(5min);  // the first page's window is over, the other's is not
    EXPECT_TRUE(session.CheckAccess(Other));
    EXPECT_FALSE(session.HasConsentFor(Page));
    EXPECT_FALSE(session.IsExpired()) << "the engine lives while any page's consent is fresh";
    EXPECT_EQ(InitKeyQuestions(), 3u);

    // Without a page nothing is granted to any page.
    TSession fresh(clock.Fn());
    // An empty page renews without a question but grants no page. SettleConsent then records
    // consent for the one page it names.
    EXPECT_TRUE(fresh.CheckAccess(""));
    EXPECT_FALSE(fresh.HasConsentFor(Page));
    fresh.SettleConsent(Page, true);
    EXPECT_TRUE(fresh.HasConsentFor(Page));
    EXPECT_FALSE(fresh.HasConsentFor(Other));
}

TEST_F(SessionTest, WindowCountsFromTheConsentNotFromTheLastUse) {
    TSession session(clock.Fn());
    questions.QueueYes(TQuestion::InitKey);
    ASSERT_TRUE(session.CheckAccess(Page));
    // LastAccess is the time consent was given. The later use at 10 minutes does not move it, so
    // at 15 minutes the session is expired.
    const auto granted = session.LastAccess();
    clock.Advance(10min);
    ASSERT_TRUE(session.CheckAccess(Page));
    EXPECT_EQ(session.LastAccess(), granted);
    clock.Advance(5min);
    EXPECT_TRUE(session.IsExpired());
}

TEST_F(SessionTest, WithoutAPageStaleConsentRenewsWithoutAQuestion) {
    TSession session(clock.Fn());
    // A session never granted consent starts out expired. With no page, CheckAccess renews it to
    // the current time without asking.
    EXPECT_TRUE(session.IsExpired());  // never granted
    EXPECT_TRUE(session.CheckAccess(""));
    EXPECT_EQ(session.LastAccess(), clock.Now());
    EXPECT_EQ(InitKeyQuestions(), 0u);
}

TEST_F(SessionTest, NoQuestionHandlerMeansDenied) {
    installQuestions.reset();
    TSession session(clock.Fn());
    // With no question handler installed, the check is refused, the session is Denied and
    // LastAccess stays unset.
    EXPECT_FALSE(session.CheckAccess(Page));
    EXPECT_TRUE(session.Denied());
    EXPECT_FALSE(session.LastAccess().has_value());
}

// --- the engine -----------------------------------------------------------------------------

TEST_F(SessionTest, AnEmptyCertificateFailsWithoutAQuestion) {
    TSession session(clock.Fn());
    // Arguments are the page, then the certificate. An empty certificate is logged and stops
    // before any question or engine call.
    EXPECT_FALSE(session.CheckEngine(Page, ""));
    EXPECT_EQ(InitKeyQuestions(), 0u);
    EXPECT_TRUE(Ops().empty());
    EXPECT_TRUE(Logged("Error in CheckEngine: X509 is EMPTY! Exit!"));
}

TEST_F(SessionTest, TheHashAlgorithmFollowsTheKeyAlgorithm) {
    struct HashCase {
        const char* name;
        std::string algorithm;
        std::string exportError{};
        std::string expectHash;
    };
    // GOST 256 and GOST 512 keys map to their hash OIDs, and RSA gets no hash. If exporting the
    // certificate fails, the hash is empty too, and CheckEngine still succeeds.
    const HashCase cases[] = {
        {.name = "GOST 256", .algorithm = "1.2.643.7.1.1.1.1", .expectHash = "1.2.643.7.1.1.2.2"},
        {.name = "GOST 512", .algorithm = "1.2.643.7.1.1.1.2", .expectHash = "1.2.643.7.1.1.2.3"},
        {.name = "RSA", .algorithm = "1.2.840.113549.1.1.1", .expectHash = ""},
        {.name = "export fails",
         .algorithm = "1.2.643.7.1.1.1.1",
         .exportError = "5",
         .expectHash = ""},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.name);
        keyAlgorithm[CertA] = c.algorithm;
        // errorFor returns an error code for a call, or "" to let it succeed. Here only exports
        // fail, and only in the case that sets exportError.
        errorFor = [&c](const Call& call) {
            return call[0] == "ExportCryptoObject" ? c.exportError : "";
        };
        ClearCalls();
        TSession session(clock.Fn());
        ASSERT_TRUE(session.CheckEngine("", CertA));  // an unknown algorithm is no failure
        std::vector<Call> expect = EngineInitCalls(CertA, "", c.expectHash);
        if (!c.exportError.empty())  // nothing to read after a failed export
            expect.erase(std::find(expect.begin(), expect.end(), Read("CurrentData")));
        EXPECT_EQ(Ops(), expect);
    }
}

TEST_F(SessionTest, AFailedInitialisationLeavesNoEngineAndTheNextCheckStartsAfresh) {
    struct FailCase {
        const char* name;
        std::string failingMethod;
        std::string expectLog;
    };
    // Failing either the start of the engine or the final import must leave no engine and must end
    // the instance.
    const FailCase cases[] = {
        {.name = "start",
         .failingMethod = "InitCryptoEngineByType",
         .expectLog = "InitCryptoEngineByType ERROR!"},
        {.name = "import",
         .failingMethod = "ImportCryptoObject",
         .expectLog = "ImportCryptoObject ERROR!"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSession session(clock.Fn());
        // Every call to the named method fails with code 7.
        errorFor = [&c](const Call& call) { return call[0] == c.failingMethod ? "7" : ""; };
        EXPECT_FALSE(session.CheckEngine("", CertA));
        EXPECT_EQ(session.Engine(), nullptr);
        EXPECT_TRUE(Logged(c.expectLog));
        const std::vector<Call> ops = Ops();
        ASSERT_GE(ops.size(), 2u);
        EXPECT_EQ((std::vector<Call>{ops.end() - 2, ops.end()}),
                  (std::vector<Call>{ClearCash, Release}));  // the failed instance ended

        errorFor = nullptr;
        ClearCalls();
        EXPECT_TRUE(session.CheckEngine("", ""));  // the certificate was kept
        EXPECT_EQ(Ops(), EngineInitCalls(CertA, "", "1.2.643.7.1.1.2.3"));
        ClearCalls();
    }
}

// A set-up step whose reply is garbled raises inside the set-up: the half set up engine must go
// too, or every later check takes it as ready and every signature on the session fails.
TEST_F(SessionTest, ASetUpStepThatRaisesDropsTheEngineAndEndsItsTraces) {
    TSession session(clock.Fn());
    // Garbles only the reply to the "Include signer cert in sign" parameter, a step near the end
    // of set-up.
    LoadedScript()->SetResponder([this](const std::string& command) {
        if (command.find("Include signer cert in sign") != std::string::npos)
            return TScriptStep{.reply = "oops \"\n<html>"};
        return Answer(command);
    });
    EXPECT_FALSE(session.CheckEngine("", CertA));
    EXPECT_EQ(session.Engine(), nullptr);
    const std::vector<LogLine> lines = log.Lines();
    const auto traced = [&](const std::string& name) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const LogLine& line) { return line.message == name; });
    };
    EXPECT_EQ(traced("CheckEngine"), 2);  // start and end
    // The engine's start and end traces are both written even though set-up raised part way.
    EXPECT_GE(traced("InitCryptoEngine"), 2);

    LoadedScript()->SetResponder([this](const std::string& command) { return Answer(command); });
    ClearCalls();
    // With the normal responder back, a new check runs the whole set-up again from the kept
    // certificate.
    EXPECT_TRUE(session.CheckEngine("", ""));
    EXPECT_EQ(Ops(), EngineInitCalls(CertA, "", "1.2.643.7.1.1.2.3"));
    EXPECT_NE(session.Engine(), nullptr);
}

struct SignCase {
    const char* name;
    std::string signType;
    std::string suffix{};  // what the engine appends to its signature
    Call expectExport;
    std::string expectSignature;
};

TEST_F(SessionTest, SignSendsTheTypeOfTheSignatureAndJoinsItsLines) {
    const SignCase cases[] = {
        {.name = "PLAIN",
         .signType = "PLAIN",
         .expectExport = Export(42, "doc", 0),
         .expectSignature = "SIG42/0:doc"},
        {.name = "plain in lower case",
         .signType = "plain",
         .expectExport = Export(42, "doc", 0),
         .expectSignature = "SIG42/0:doc"},
        {.name = "CMS",
         .signType = "CMS",
         .expectExport = Export(61, "doc", 2),
         .expectSignature = "SIG61/2:doc"},
        {.name = "CAdES_T",
         .signType = "CAdES_T",
         .expectExport = Export(61, "doc", 2),
         .expectSignature = "SIG61/2:doc"},
        {.name = "empty",
         .signType = "",
         .expectExport = Export(61, "doc", 2),
         .expectSignature = "SIG61/2:doc"},
        {.name = "CR LF removed, lone LF and CR kept",
         .signType = "RIR",
         .suffix = "\r\nAB\r\nCD\nEF\rGH\r\n",
         .expectExport = Export(61, "doc", 2),
         .expectSignature = "SIG61/2:docABCD\nEF\rGH"},
    };
    TSession session(clock.Fn());
    // One engine serves all cases. Each signature adds only an export and one read, with no set-up
    // or release.
    ASSERT_TRUE(session.CheckEngine("", CertA));
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCalls();
        signatureSuffix = c.suffix;
        EXPECT_EQ(session.Sign(c.signType, "doc"), c.expectSignature);
        EXPECT_EQ(Ops(), (std::vector<Call>{c.expectExport, Read("MimeCurrentData")}));
    }
}

TEST_F(SessionTest, SignFailuresRaiseAndAMissingEngineGivesNothing) {
    TSession session(clock.Fn());
    // Without an engine, Sign returns an empty string, logs, and sends nothing to the engine.
    EXPECT_EQ(session.Sign("CMS", "doc"), "");
    EXPECT_TRUE(Logged("Error in TSession.Sign: CryptoEngine NOT ASSIGNED! Exit!"));
    EXPECT_TRUE(Ops().empty());

    ASSERT_TRUE(session.CheckEngine("", CertA));
    // With an engine, an export failure with code 52 raises ECryptlibError carrying that code, and
    // no empty result is returned.
    errorFor = [](const Call& call) { return call[0] == "ExportCryptoObject" ? "52" : ""; };
    try {
        session.Sign("CMS", "doc");
        ADD_FAILURE() << "no exception";
    } catch (const ECryptlibError& e) {
        EXPECT_STREQ(e.what(), "engine error 52");
    }
}

TEST_F(SessionTest, AuthDataHeaderNamesTheCertificate) {
    TSession session(clock.Fn());
    EXPECT_EQ(session.AuthDataHeader(), "");
    EXPECT_TRUE(Logged("Error in TSession.AuthDataHeader: CertificateData NOT LOADED! Exit!"));
    // ParseCertText fills CertFields. With no ICN field the issuer is empty, and the unique key
    // part is empty too.
    ParseCertText("SN=0A1B\r\nCN=Ivanov", session.CertFields);
    EXPECT_EQ(session.AuthDataHeader(),
              "User Authorization Data. Certificate Info: SUBJECT Ivanov, ISSUER , SERIALNUMBER "
              "0A1B. Unique authorization key: ");
}

// --- the cleaner ----------------------------------------------------------------------------

TEST_F(SessionTest, ACleanerPassReleasesStaleEnginesAndTheSessionAsksAgain) {
    TSessionList list(clock.Fn(), false);
    std::shared_ptr<TSession> a, b, found;
    questions.QueueYes(TQuestion::InitKey);
    ASSERT_TRUE(list.InitSession(CertA, Page, a));
    clock.Advance(10min);
    questions.QueueYes(TQuestion::InitKey);
    ASSERT_TRUE(list.InitSession(CertB, Page, b));

    // Session a is now 15 minutes past its consent and b is 5, so only a is stale.
    clock.Advance(5min);  // a: 15 minutes, b: 5 minutes
    ClearCalls();
    const TSessionTime next = list.CleanPass(clock.Now());
    EXPECT_EQ(a->Engine(), nullptr);
    EXPECT_NE(b->Engine(), nullptr);
    EXPECT_EQ(next, *b->LastAccess() + 15min);  // the next pass comes when b goes stale
    // Only a's engine was ended. b's engine sent nothing.
    EXPECT_EQ(Ops(), (std::vector<Call>{ClearCash, Release}));
    EXPECT_TRUE(Logged("Releasing expired session certificate object ..."));

    // The dormant session is still registered; its next use asks (a refusal is denied and
    // builds nothing) and builds a new engine.
    ClearCalls();
    questions.QueueNo(TQuestion::InitKey);
    // After a refusal, FindSession reports false but still returns the registered session, now
    // Denied. No engine calls are made.
    EXPECT_FALSE(list.FindSession(a->SessionID(), Page, found));
    EXPECT_EQ(found, a);
    EXPECT_TRUE(a->Denied());
    EXPECT_TRUE(Ops().empty());
    questions.QueueYes(TQuestion::InitKey);
    ClearCalls();
    ASSERT_TRUE(list.FindSession(a->SessionID(), Page, found));
    EXPECT_EQ(found, a);
    EXPECT_EQ(Ops(), EngineInitCalls(CertA, "0A1B", "1.2.643.7.1.1.2.3"));
    // Four questions: the two first set-ups, the refusal and the acceptance that rebuilt a's
    // engine.
    EXPECT_EQ(InitKeyQuestions(), 4u);
    EXPECT_FALSE(a->Denied());
    EXPECT_EQ(a->Sign("CMS", "x"), "SIG61/2:x");
}

TEST_F(SessionTest, TheCleanerThreadReleasesAnEngineOnceItsWindowHasPassed) {
    std::shared_ptr<TSession> session;
    {
        // Built without false, so the cleaner thread runs. The list is destroyed at the end of the
        // block, before the log check.
        TSessionList list(clock.Fn());
        ASSERT_TRUE(list.InitSession(CertA, "", session));
        // At 14:59 the 300 ms sleep gives the cleaner thread time to act, and the engine must
        // survive it. After one more second the loop polls up to 100 times 20 ms for the release.
        clock.Advance(14min + 59s);
        std::this_thread::sleep_for(300ms);
        EXPECT_NE(session->Engine(), nullptr);
        clock.Advance(1s);
        for (int i = 0; i < 100 && session->Engine(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(session->Engine(), nullptr);
    }
    EXPECT_TRUE(Logged("Releasing expired session certificate object ..."));
}

TEST_F(SessionTest, TheCleanerSkipsASessionWhoseQuestionIsOpen) {
    TSessionList list(clock.Fn(), false);
    std::shared_ptr<TSession> session;
    ASSERT_TRUE(list.InitSession(CertA, "", session));
    clock.Advance(20min);

    // A question that stays open until the cleaner pass has come back.
    struct Holding : TScriptedQuestions {
        std::mutex m;
        std::condition_variable cv;
        bool asked = false, go = false;
        // Blocks the question until the test sets go, so the session's question stays open while
        // CleanPass runs.
        bool ConfirmInitKey(const TKeyCertInfo&, const std::string&) override {
            std::unique_lock g(m);
            asked = true;
            cv.notify_all();
            cv.wait(g, [this] { return go; });
            return true;
        }
    } holding;
    TScopedUserQuestions scope(holding);
    // The session is 20 minutes past its consent, so CheckEngine with a page asks, and blocks in
    // Holding.
    std::thread user([&] { EXPECT_TRUE(session->CheckEngine(Page, "")); });
    {
        std::unique_lock g(holding.m);
        holding.cv.wait(g, [&] { return holding.asked; });
    }
    const TSessionTime next = list.CleanPass(clock.Now());  // must not wait for the user
    // The skipped session is retried one second later, not dropped.
    EXPECT_EQ(next, clock.Now() + 1s);
    EXPECT_NE(session->Engine(), nullptr);
    {
        std::lock_guard g(holding.m);
        holding.go = true;
    }
    holding.cv.notify_all();
    user.join();
    // The accepted answer renews consent, so the session is fresh again.
    EXPECT_FALSE(session->IsExpired());
}

// --- signing from several threads -----------------------------------------------------------

TEST_F(SessionTest, TwoThreadsSigningOnOneSessionEachGetTheirOwnSignature) {
    TSession session(clock.Fn());
    ASSERT_TRUE(session.CheckEngine("", CertA));
    std::atomic<int> wrong{0};
    auto signer = [&](const std::string& name) {
        for (int i = 0; i < 50; ++i) {
            const std::string doc = name + std::to_string(i);
            // Both threads share one engine. Each must read back its own document, never the other
            // thread's export.
            if (session.Sign("CMS", doc) != "SIG61/2:" + doc) ++wrong;
        }
    };
    std::thread one(signer, "one-"), two(signer, "two-");
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SessionTest, AnEngineOutlivesItsReleaseWhileARequestSignsWithIt) {
    TSessionList list(clock.Fn(), false);
    std::shared_ptr<TSession> session;
    ASSERT_TRUE(list.InitSession(CertA, "", session));
    std::mutex m;
    std::condition_variable cv;
    bool exporting = false, go = false;
    // Runs inside the engine's export and parks until go is set, so the engine is released in the
    // middle of a signature.
    onSlowExport = [&] {
        std::unique_lock g(m);
        exporting = true;
        cv.notify_all();
        cv.wait(g, [&] { return go; });
    };
    std::string signature;
    std::thread signer([&] { signature = session->Sign("CMS", "SLOW"); });
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return exporting; });
    }
    // Makes the consent stale, so CleanPass takes the engine from the session while the signer
    // still holds it.
    clock.Advance(15min);
    list.CleanPass(clock.Now());
    EXPECT_EQ(session->Engine(), nullptr);
    {
        std::lock_guard g(m);
        go = true;
    }
    cv.notify_all();
    signer.join();
    // The signature is still this document's. The engine's ClearCash and Release came only after
    // MimeCurrentData was read.
    EXPECT_EQ(signature, "SIG61/2:SLOW");
    const std::vector<Call> ops = Ops();
    ASSERT_GE(ops.size(), 3u);
    // The instance ended only after the signature was read.
    EXPECT_EQ((std::vector<Call>{ops.end() - 3, ops.end()}),
              (std::vector<Call>{Read("MimeCurrentData"), ClearCash, Release}));
}

TEST_F(SessionTest, SignersLookingUpAndSigningWhileTheCleanerRunsNeverMixDocuments) {
    // The cleaner thread runs here, and the ager below moves the clock 15 minutes every 2 ms, so
    // engines keep expiring while the two signers work.
    TSessionList list(clock.Fn());
    std::shared_ptr<TSession> session;
    ASSERT_TRUE(list.InitSession(CertA, "", session));
    std::atomic<int> wrong{0}, signedCount{0};
    std::atomic<bool> done{false};
    auto signer = [&](const std::string& name) {
        for (int i = 0; i < 40; ++i) {
            std::shared_ptr<TSession> found;
            // The look-up uses no page, so a stale session renews without a question. A failed
            // look-up counts as wrong.
            if (!list.FindSession(session->SessionID(), "", found)) {
                ++wrong;
                continue;
            }
            const std::string doc = name + std::to_string(i);
            const std::string signature = found->Sign("PLAIN", doc);
            // Empty only when the cleaner took the engine between the look-up and the signature.
            if (signature.empty()) continue;
            // A non-empty signature that carries another document means two requests mixed their
            // exports.
            if (signature != "SIG42/0:" + doc) ++wrong;
            ++signedCount;
        }
    };
    std::thread ager([&] {
        while (!done) {
            clock.Advance(15min);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread one(signer, "one-"), two(signer, "two-");
    one.join();
    two.join();
    done = true;
    ager.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(signedCount.load(), 0);
}

// --- the installed registry -----------------------------------------------------------------

TEST_F(SessionTest, LookUpsUseTheInstalledRegistryAndFailWithoutOne) {
    std::shared_ptr<TSession> session;
    // No registry is installed, so the free InitSession fails and leaves session null.
    EXPECT_FALSE(InitSession(CertA, "", session));
    EXPECT_EQ(session, nullptr);
    {
        // The registry is installed for this block only. Sessions() points to its list inside the
        // block and is null after it.
        TScopedSessionList scope(clock.Fn(), false);
        ASSERT_TRUE(InitSession(CertA, "", session));
        std::shared_ptr<TSession> found;
        EXPECT_TRUE(FindSession(session->SessionID(), "", found));
        EXPECT_TRUE(FindSessionBySerial("0A1B", "", found));
        EXPECT_EQ(found, session);
        EXPECT_EQ(Sessions().get(), &scope.List());
    }
    EXPECT_EQ(Sessions(), nullptr);
    std::shared_ptr<TSession> found;
    // The identifier found inside the scope is not found once the registry is gone.
    EXPECT_FALSE(FindSession(session->SessionID(), "", found));
}

}  // namespace
}  // namespace nelvo::test
