/*
 * Tests the free functions ConfirmInitKey, ConfirmSign, ConfirmSignPreInit, ConfirmGenerateKey and
 * ThreadMessageDlg, which hand each question to whichever IUserQuestions implementation the newest
 * living TScopedUserQuestions installed, and refuse and log when none is installed. Each test gets
 * a fresh in-memory host logger through TScopedHostLoger, so it can check error lines, start and
 * end trace records and headless messages. Scripted implementations queue answers and record what
 * they were asked. Blocking and counting implementations check that ending a scope waits for
 * questions still being answered, and that scopes may come and go while many threads ask.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/U_LogFile.h"
#include "questions/U_HeadlessQuestions.h"
#include "questions/U_UserQuestions.h"
#include "support/ScriptedQuestions.h"

namespace nelvo {
namespace {

using test::TQuestion;
using test::TScriptedQuestions;

// Every record the host log is given: kind, sender class, text, and the first value's text.
struct TRecord {
    TQxLogerTraceType Type{};
    std::string Sender;
    std::string Text;
    std::string Detail;  // Log's detail, or the first value of a trace record
};

// A host logger that keeps every trace in memory behind a mutex, because later tests log from
// several asking threads at once.
class TRecordLoger : public THostLoger {
public:
    // Returns a copy made under the lock, so a caller can iterate while other threads keep
    // logging.
    std::vector<TRecord> Records() const {
        std::lock_guard guard(lock_);
        return records_;
    }

protected:
    // Builds one record per trace. Detail is the first value as ValueText renders it, or else the
    // first name, or else empty. The end record of a ConfirmSign answered yes therefore carries
    // ValueText(true), and a start record with neither values nor names carries "".
    void Trace(const TObject* sender, TQxLogerTraceType type, const std::string& msg,
               const TNames& names, const TValues& values) override {
        std::lock_guard guard(lock_);
        std::string detail = !values.empty()  ? ValueText(values.front())
                             : !names.empty() ? names.front()
                                              : std::string();
        // A null sender, as for ConfirmGenerateKey, which takes no session, is stored as an empty
        // class name.
        records_.push_back(
            {type, sender ? sender->ClassName() : std::string(), msg, std::move(detail)});
    }
    std::string GetLogFileName() const override { return {}; }
    bool KeepsRecords() override { return true; }

private:
    // Mutable so that the const Records() can lock it.
    mutable std::mutex lock_;
    std::vector<TRecord> records_;
};

// Installs a recording logger for the whole test. loger_ is a plain pointer into the logger that
// logScope_ owns, so it is valid only while the fixture lives.
class UserQuestions : public ::testing::Test {
protected:
    UserQuestions() {
        auto loger = std::make_unique<TRecordLoger>();
        // The raw pointer must be taken before ownership moves into the scope, because the
        // unique_ptr is empty after the move.
        loger_ = loger.get();
        logScope_.emplace(std::move(loger));
    }
    std::vector<TRecord> Records() const { return loger_->Records(); }
    // The records of one kind, texts only.
    std::vector<std::string> Texts(TQxLogerTraceType type) const {
        // Keeps the order in which the records were logged, so tests can index the results against
        // ConfirmCases.
        std::vector<std::string> texts;
        for (const TRecord& record : Records())
            if (record.Type == type) texts.push_back(record.Text);
        return texts;
    }

    TRecordLoger* loger_ = nullptr;
    std::optional<TScopedHostLoger> logScope_;
};

// An empty TObject subclass, so that its class name appears as the sender of the start and end
// records.
class TSession : public TObject {};

// Fixed certificate fields that tests compare with what the scripted implementation was asked.
const TKeyCertInfo Cert{.Owner = "Ivanov I.I.",
                        .Organization = "Bank",
                        .Issuer = "Test CA",
                        .Valid = "01.01.2026 - 01.01.2027"};

// One way of asking per confirmation, so that each behaviour is checked for all four.
struct TConfirmCase {
    const char* name;  // the trace name
    TQuestion question;
    // Adapts each function to one signature. The count is fixed per case, 3 for Sign and 2 for
    // SignPreInit, and GenerateKey ignores the key.
    std::function<bool(const TQuestionKey&, const std::string& page)> ask;
};

const TConfirmCase ConfirmCases[] = {
    {.name = "ConfirmInitKey",
     .question = TQuestion::InitKey,
     .ask =
         [](const TQuestionKey& key, const std::string& page) {
             // ConfirmInitKey also reports a refusal through denied, so every call through this
             // case checks that denied is the inverse of the result.
             bool denied = false;
             const bool result = ConfirmInitKey(key, page, denied);
             EXPECT_EQ(denied, !result);
             return result;
         }},
    {.name = "ConfirmSign",
     .question = TQuestion::Sign,
     .ask = [](const TQuestionKey& key,
               const std::string& page) { return ConfirmSign(key, page, 3); }},
    {.name = "ConfirmSignPreInit",
     .question = TQuestion::SignPreInit,
     .ask = [](const TQuestionKey& key,
               const std::string& page) { return ConfirmSignPreInit(key, page, 2); }},
    {.name = "ConfirmGenerateKey",
     .question = TQuestion::GenerateKey,
     .ask = [](const TQuestionKey&, const std::string& page) { return ConfirmGenerateKey(page); }},
};

// With no scope installed, each of the four confirmations returns false and the message box
// returns mrNone. Each of these logs one error, which makes five.
TEST_F(UserQuestions, NothingInstalledRefusesEveryQuestionAndLogsIt) {
    TSession session;
    for (const TConfirmCase& c : ConfirmCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.ask({.Session = &session, .Cert = Cert}, "https://bank.example"));
    }
    EXPECT_EQ(ThreadMessageDlg("Обновление", "text", mtInformation, mbOK), mrNone);

    const std::vector<std::string> errors = Texts(TQxLogerTraceType::ttError);
    ASSERT_EQ(errors.size(), 5u);
    // The first four errors come in ConfirmCases order and name the function and the page.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(errors[i], std::string(ConfirmCases[i].name) +
                                 " refused: no user-question handler installed (page: "
                                 "https://bank.example)");
    EXPECT_EQ(errors[4], "Message box not shown: no user-question handler installed: text");
}

// Only one Sign answer is queued, so the InitKey and GenerateKey calls that follow get no answer
// and are expected to be refused.
TEST_F(UserQuestions, TraceRecordsNameTheQuestionTheSessionAndTheAnswer) {
    TScriptedQuestions script;
    TScopedUserQuestions install(script);
    script.QueueYes(TQuestion::Sign);
    TSession session;
    bool denied = false;
    ASSERT_TRUE(ConfirmSign({.Session = &session, .Cert = Cert}, "https://bank.example", 1));
    ASSERT_FALSE(
        ConfirmInitKey({.Session = &session, .Cert = Cert}, "https://bank.example", denied));
    ASSERT_FALSE(ConfirmGenerateKey("https://bank.example"));

    std::vector<TRecord> traces;
    for (const TRecord& record : Records())
        if (record.Type == TQxLogerTraceType::ttStartExecFunction ||
            record.Type == TQxLogerTraceType::ttEndExecFunction)
            traces.push_back(record);
    // Six records, a start and an end for each of the three calls.
    ASSERT_EQ(traces.size(), 6u);
    struct TExpected {
        TQxLogerTraceType type;
        const char* sender;
        const char* name;
    };
    // ConfirmGenerateKey takes no key and so no session, which is why its sender is expected to be
    // empty.
    const TExpected expected[] = {
        {.type = TQxLogerTraceType::ttStartExecFunction,
         .sender = "TSession",
         .name = "ConfirmSign"},
        {.type = TQxLogerTraceType::ttEndExecFunction, .sender = "TSession", .name = "ConfirmSign"},
        {.type = TQxLogerTraceType::ttStartExecFunction,
         .sender = "TSession",
         .name = "ConfirmInitKey"},
        {.type = TQxLogerTraceType::ttEndExecFunction,
         .sender = "TSession",
         .name = "ConfirmInitKey"},
        {.type = TQxLogerTraceType::ttStartExecFunction,
         .sender = "",
         .name = "ConfirmGenerateKey"},
        {.type = TQxLogerTraceType::ttEndExecFunction, .sender = "", .name = "ConfirmGenerateKey"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(traces[i].Type, expected[i].type);
        EXPECT_EQ(traces[i].Sender, expected[i].sender);
        EXPECT_EQ(traces[i].Text, expected[i].name);
    }
    // The end records carry the answer; the start records carry nothing.
    EXPECT_EQ(traces[0].Detail, "");
    // The answer is checked against ValueText of the same variant, so this does not depend on how
    // the logger spells booleans.
    EXPECT_EQ(traces[1].Detail, loger_->ValueText(TVarRec(TVariant(true))));
    EXPECT_EQ(traces[3].Detail, loger_->ValueText(TVarRec(TVariant(false))));
}

// Two answers times four cases gives eight runs. Each run gets a fresh script installed only for
// that iteration, so exactly one question is recorded per script.
TEST_F(UserQuestions, ScriptedAnswersReachTheCallerWithWhatWasAsked) {
    for (const bool yes : {true, false}) {
        for (const TConfirmCase& c : ConfirmCases) {
            SCOPED_TRACE(std::string(c.name) + (yes ? " yes" : " no"));
            TScriptedQuestions script;
            TScopedUserQuestions install(script);
            script.Queue(c.question, {.Yes = yes});
            TSession session;
            EXPECT_EQ(c.ask({.Session = &session, .Cert = Cert}, "https://bank.example"), yes);
            ASSERT_EQ(script.Asked().size(), 1u);
            EXPECT_EQ(script.Asked()[0].Question, c.question);
            EXPECT_EQ(script.Asked()[0].Page, "https://bank.example");
        }
    }
}

// Nothing is queued here. Only the recorded parameters of the six questions matter: four
// confirmations and two message boxes.
TEST_F(UserQuestions, EachQuestionIsAskedWithItsOwnParameters) {
    TScriptedQuestions script;
    TScopedUserQuestions install(script);
    bool denied = false;
    ConfirmInitKey({.Cert = Cert}, "https://a.example", denied);
    ConfirmSign({.Cert = Cert}, "https://b.example", 3);
    ConfirmSignPreInit({.Cert = Cert}, "https://c.example", 7);
    // Leading and trailing spaces, an upper-case scheme and host, a port and a path. The expected
    // HostName "bank.example" shows the host is trimmed and lower-cased, with port and path
    // dropped, while Page keeps the raw text.
    ConfirmGenerateKey(" HTTPS://Bank.Example:8443/path?q ");
    EXPECT_EQ(ThreadMessageDlg("Внимание", "Обновить?", mtConfirmation, mbYes | mbNo), mrNone);
    // The overload without a caption records an empty caption.
    ThreadMessageDlg("Ошибка обновления", mtError, mbOK);

    const auto asked = script.Asked();
    ASSERT_EQ(asked.size(), 6u);
    EXPECT_EQ(asked[0].Cert, Cert);
    EXPECT_EQ(asked[1].Cert, Cert);
    EXPECT_EQ(asked[1].Count, 3);
    EXPECT_EQ(asked[2].Page, "https://c.example");
    EXPECT_EQ(asked[2].Count, 7);
    // The page is shown as sent; the title names its host only.
    EXPECT_EQ(asked[3].Page, " HTTPS://Bank.Example:8443/path?q ");
    EXPECT_EQ(asked[3].HostName, "bank.example");
    EXPECT_EQ(asked[4].Caption, "Внимание");
    EXPECT_EQ(asked[4].Page, "Обновить?");
    EXPECT_EQ(asked[4].Kind, mtConfirmation);
    EXPECT_EQ(asked[4].Buttons, mbYes | mbNo);
    EXPECT_EQ(asked[5].Caption, "");
    EXPECT_EQ(asked[5].Kind, mtError);
}

TEST_F(UserQuestions, MessageBoxResultReachesTheCaller) {
    TScriptedQuestions script;
    TScopedUserQuestions install(script);
    script.Queue(TQuestion::MessageDlg, {.Result = mrYes});
    EXPECT_EQ(ThreadMessageDlg("Обновить?", mtConfirmation, mbYes | mbNo), mrYes);
}

// Throws makes the scripted implementation throw. Each confirmation is then refused and the
// message box yields mrNone. Every error line starts with the function name and "Exception " and
// ends with the exception's text.
TEST_F(UserQuestions, ImplementationThatThrowsCountsAsRefusedAndIsLogged) {
    for (const TConfirmCase& c : ConfirmCases) {
        SCOPED_TRACE(c.name);
        TScriptedQuestions script;
        TScopedUserQuestions install(script);
        script.Queue(c.question, {.Yes = true, .Throws = true});
        EXPECT_FALSE(c.ask({}, "https://bank.example"));
    }
    {
        TScriptedQuestions script;
        TScopedUserQuestions install(script);
        script.Queue(TQuestion::MessageDlg, {.Result = mrOK, .Throws = true});
        EXPECT_EQ(ThreadMessageDlg("text", mtInformation, mbOK), mrNone);
    }
    const std::vector<std::string> errors = Texts(TQxLogerTraceType::ttError);
    ASSERT_EQ(errors.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(errors[i].starts_with(std::string(ConfirmCases[i].name) + ": Exception "))
            << errors[i];
        EXPECT_TRUE(errors[i].ends_with("scripted failure")) << errors[i];
    }
    EXPECT_TRUE(errors[4].starts_with("ThreadMessageDlg: Exception ")) << errors[4];
}

// A thrown int is not a std::exception, so it falls back to the "unknown exception, refused" line.
TEST_F(UserQuestions, AnythingThrownCountsAsRefused) {
    struct TThrowsAnything : TScriptedQuestions {
        bool ConfirmSign(const TKeyCertInfo&, const std::string&, int) override { throw 42; }
    } throwing;
    TScopedUserQuestions install(throwing);
    EXPECT_FALSE(ConfirmSign({}, "https://bank.example", 1));
    EXPECT_EQ(Texts(TQxLogerTraceType::ttError),
              std::vector<std::string>{"ConfirmSign: unknown exception, refused"});
}

// The newest living scope answers. Ending an older scope first leaves the newer one in use, and
// once all scopes end, nothing is installed.
TEST_F(UserQuestions, ScopesNestAndEndInAnyOrder) {
    TScriptedQuestions outer, inner;
    outer.QueueYes(TQuestion::Sign);
    outer.QueueYes(TQuestion::Sign);
    inner.QueueYes(TQuestion::Sign);
    std::optional<TScopedUserQuestions> outerScope(std::in_place, outer);
    std::optional<TScopedUserQuestions> innerScope(std::in_place, inner);

    EXPECT_TRUE(ConfirmSign({}, "p", 1));
    EXPECT_EQ(inner.Asked().size(), 1u);
    EXPECT_TRUE(outer.Asked().empty());

    outerScope.reset();                     // the older one ends first: the newer one stays in use
    // The inner script used its only queued Sign in the first call. It still records this second
    // question, which makes two, and refuses it.
    EXPECT_FALSE(ConfirmSign({}, "p", 1));  // inner has nothing queued any more
    EXPECT_EQ(inner.Asked().size(), 2u);
    EXPECT_TRUE(outer.Asked().empty());

    innerScope.reset();
    // No scope is left, so the question is refused without reaching either script.
    EXPECT_FALSE(ConfirmSign({}, "p", 1));
    EXPECT_TRUE(outer.Asked().empty());

    {
        TScopedUserQuestions a(outer);
        { TScopedUserQuestions b(inner); }
        EXPECT_TRUE(ConfirmSign({}, "p", 1));  // back to the outer one
        EXPECT_EQ(outer.Asked().size(), 1u);
    }
}

// An implementation that holds every question until it is let go.
class TBlockingQuestions : public TScriptedQuestions {
public:
    // Signals that the question has arrived and then blocks until Release, so the test can be sure
    // a question is being answered.
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override {
        entered_.set_value();
        release_.get_future().wait();
        return TScriptedQuestions::ConfirmSign(cert, page, count);
    }
    // A promise hands out its future only once, so each of these may be called only once.
    std::future<void> Entered() { return entered_.get_future(); }
    void Release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
};

// Ending a scope must block until the questions it is answering return, while a question asked
// during that wait already finds no implementation.
TEST_F(UserQuestions, ScopeEndWaitsForTheQuestionsItIsAnswering) {
    auto blocking = std::make_unique<TBlockingQuestions>();
    blocking->QueueYes(TQuestion::Sign);
    auto entered = blocking->Entered();
    auto scope = std::make_unique<TScopedUserQuestions>(*blocking);

    auto asker = std::async(std::launch::async, [] { return ConfirmSign({}, "p", 1); });
    entered.wait();
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        scope.reset();
        ended = true;
    });
    // Gives the ender thread time to finish if it wrongly did not wait. This is a timing check,
    // not a proof.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.load());
    // A new question already sees the scope gone, without waiting for the old one.
    EXPECT_FALSE(ConfirmGenerateKey("https://bank.example"));
    blocking->Release();
    EXPECT_TRUE(asker.get());
    ender.join();
    EXPECT_TRUE(ended.load());
    // The scope ended in ender, and that wait ended only after ConfirmSign returned, so destroying
    // the implementation here is ordered after its last use.
    blocking.reset();  // only now may the implementation go
}

// Counts the questions it is asked into a shared counter and refuses them all.
class TCountingQuestions : public IUserQuestions {
public:
    // Keeps a reference to the shared counter, which must outlive this object.
    explicit TCountingQuestions(std::atomic<int>& asked) : asked_(asked) {}
    bool ConfirmInitKey(const TKeyCertInfo&, const std::string&) override { return Count(); }
    bool ConfirmSign(const TKeyCertInfo&, const std::string&, int) override { return Count(); }
    bool ConfirmSignPreInit(const TKeyCertInfo&, const std::string&, int) override {
        return Count();
    }
    bool ConfirmGenerateKey(const std::string&, const std::string&) override { return Count(); }
    // Returns mrOK rather than mrNone, so the test can tell a box that reached an implementation
    // from one that found none.
    TModalResult MessageDlg(const std::string&, const std::string&, TMsgDlgType,
                            TMsgDlgButtons) override {
        Count();
        return mrOK;
    }

private:
    // Counts the question and refuses it.
    bool Count() {
        ++asked_;
        return false;
    }
    std::atomic<int>& asked_;
};

// Six threads times 200 rounds times three questions gives 3600 calls. baseScope stays installed
// throughout while churn keeps adding and removing short-lived scopes on top of it.
TEST_F(UserQuestions, ManyThreadsAskWhileScopesComeAndGo) {
    constexpr int Threads = 6;
    constexpr int PerThread = 200;
    std::atomic<int> asked{0};
    TCountingQuestions base(asked);
    TScopedUserQuestions baseScope(base);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            TCountingQuestions passing(asked);
            TScopedUserQuestions scope(passing);
            std::this_thread::yield();
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < Threads; ++t)
        askers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                bool denied = false;
                // InitKey must both return false and set denied. Anything else counts as wrong.
                if (ConfirmInitKey({}, "p" + std::to_string(t), denied) || !denied) ++wrong;
                if (ConfirmSign({}, "p", i)) ++wrong;
                // mrNone here would mean a question found no implementation installed.
                if (ThreadMessageDlg("m", mtInformation, mbOK) != mrOK) ++wrong;
            }
        });
    for (std::thread& asker : askers) asker.join();
    stop = true;
    churn.join();
    EXPECT_EQ(wrong.load(), 0);
    // Some implementation was always installed, so every question reached one.
    EXPECT_EQ(asked.load(), Threads * PerThread * 3);
}

// The headless implementation refuses each confirmation and logs exactly one ttMessage per
// question, with itself as sender.
TEST_F(UserQuestions, HeadlessRefusesEveryQuestionAndLogsOneLineEach) {
    THeadlessQuestions headless;
    TScopedUserQuestions install(headless);
    for (const TConfirmCase& c : ConfirmCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.ask({.Cert = Cert}, "https://bank.example"));
    }
    std::vector<std::string> refusals;
    for (const TRecord& record : Records())
        if (record.Type == TQxLogerTraceType::ttMessage) {
            EXPECT_EQ(record.Sender, "THeadlessQuestions");
            refusals.push_back(record.Text);
        }
    ASSERT_EQ(refusals.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(refusals[i], std::string(ConfirmCases[i].name) +
                                   " refused: headless run, nobody to ask (page: "
                                   "https://bank.example)");
}

// An error box is logged as ttError and the others as ttMessage, with the caption as Detail. A
// total of three records means nothing else was logged.
TEST_F(UserQuestions, HeadlessLogsMessageBoxesAtTheirWeight) {
    THeadlessQuestions headless;
    TScopedUserQuestions install(headless);
    EXPECT_EQ(ThreadMessageDlg("Обновление", "Ошибка загрузки", mtError, mbOK), mrNone);
    EXPECT_EQ(ThreadMessageDlg("Установлено", mtInformation, mbOK), mrNone);
    EXPECT_EQ(ThreadMessageDlg("Обновить?", mtConfirmation, mbYes | mbNo), mrNone);
    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Type, TQxLogerTraceType::ttError);
    EXPECT_EQ(records[0].Text, "Message box (headless): Ошибка загрузки");
    EXPECT_EQ(records[0].Detail, "Обновление");
    EXPECT_EQ(records[1].Type, TQxLogerTraceType::ttMessage);
    EXPECT_EQ(records[1].Text, "Message box (headless): Установлено");
    EXPECT_EQ(records[2].Text, "Message box (headless): Обновить?");
}

// CN becomes Owner and O becomes Organization. Issuer is empty when absent, and Valid joins
// NotBefore and NotAfter with " - ". The second CN added does not replace the first.
TEST(KeyCertInfo, TakesTheShownFieldsAsStored) {
    TCertFieldsDictionary fields;
    fields.Add("CN", "Иванов Иван");
    fields.Add("O", "ООО Ромашка");
    fields.Add("NotBefore", "01.01.2026 10:00:00");
    fields.Add("NotAfter", "01.01.2027 10:00:00");
    fields.Add("CN", "second");
    EXPECT_EQ(KeyCertInfoOf(fields), (TKeyCertInfo{.Owner = "Иванов Иван",
                                                   .Organization = "ООО Ромашка",
                                                   .Issuer = "",
                                                   .Valid = "01.01.2026 10:00:00 - "
                                                            "01.01.2027 10:00:00"}));
}

}  // namespace
}  // namespace nelvo
