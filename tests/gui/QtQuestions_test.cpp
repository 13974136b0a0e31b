// The questions of the desktop asked from connection threads: the worker waits for its own dialog
// on the main thread, several at once each get one, message boxes run between the hooks, and
// program end refuses whatever is still open.
#include <gtest/gtest.h>

#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "GuiSupport.h"
#include "support/LogCapture.h"
#include "ui/U_QtQuestions.h"
#include "ui/U_ThreadDialogs.h"

namespace nelvo::test {
namespace {

const TKeyCertInfo kPetrovCert{.Owner = "Петров Пётр",
                               .Organization = "АО \"Банк\"",
                               .Issuer = "УЦ Банка",
                               .Valid = "01.01.2024 - 01.01.2026"};

class QtQuestionsTest : public ::testing::Test {
protected:
    QtQuestionsTest() { forms_.emplace(toolkit_); }
    ~QtQuestionsTest() override {
        // Nothing a test leaves behind may keep a worker waiting.
        if (forms_) forms_->End();
        SetBeforeThreadDialog({});
        SetAfterThreadDialog({});
    }

    // Runs question on a worker thread; the future is ready once it returned.
    template <class F>
    static auto OnWorker(F question) {
        return std::async(std::launch::async, std::move(question));
    }
    template <class T>
    static bool Returns(std::future<T>& future) {
        return PumpUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
    template <class T>
    static bool StillWaits(std::future<T>& future) {
        QApplication::processEvents();
        return future.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }

    ScopedLogLines log_;
    ScopedDialogClock clock_;
    TQtToolkit toolkit_;
    std::optional<TScopedThreadForms> forms_;
    TQtUserQuestions questions_;
    TScopedUserQuestions install_{questions_};
};

// Each entry point asked from a worker blocks until the dialog is answered and returns the answer;
// the denied flag of the key question is its negation.
TEST_F(QtQuestionsTest, AWorkerWaitsForItsDialogAndGetsTheAnswer) {
    const TQuestionKey key{.Session = nullptr, .Cert = kPetrovCert};
    const struct {
        const char* name;
        std::function<bool()> ask;
        TAnswer answer;
        bool allowed;
        std::string title;
    } cases[] = {
        {"InitKeyYes",
         [&] {
             bool denied = false;
             const bool allowed = ConfirmInitKey(key, "https://www.zrb.example", denied);
             return allowed && !denied;
         },
         TAnswer::ClickYes, true, "Разрешить Интернет-приложению\nиспользовать ключ?"},
        {"InitKeyCloseBox",
         [&] {
             bool denied = false;
             const bool allowed = ConfirmInitKey(key, "https://www.zrb.example", denied);
             return allowed || !denied;  // true would be wrong either way
         },
         TAnswer::CloseBox, false, "Разрешить Интернет-приложению\nиспользовать ключ?"},
        {"SignNo", [&] { return ConfirmSign(key, "https://www.zrb.example", 3); }, TAnswer::ClickNo,
         false, "Количество подписываемых документов: 3"},
        {"SignEnter", [&] { return ConfirmSign(key, "https://www.zrb.example", 1); },
         TAnswer::Enter, true, "Количество подписываемых документов: 1"},
        {"SignPreInitTimeout",
         [&] { return ConfirmSignPreInit(key, "https://www.zrb.example", 2); }, TAnswer::Timeout,
         false,
         "Разрешить Интернет-приложению использовать\nключ и выполнить подпись 2 документов?"},
        {"GenerateKeyEscape", [&] { return ConfirmGenerateKey(" HTTPS://Bank.Example:8443/a/b "); },
         TAnswer::Escape, false,
         "Веб сайт bank.example запрашивает доступ к операции «Генерация ключей»"},
        {"GenerateKeyYes", [&] { return ConfirmGenerateKey("https://bank.example"); },
         TAnswer::ClickYes, true,
         "Веб сайт bank.example запрашивает доступ к операции «Генерация ключей»"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = OnWorker(c.ask);
        const auto dialogs = WaitForDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(TextOf(dialogs[0], "lbl_Title"), c.title);
        EXPECT_TRUE(StillWaits(answer));
        AnswerDialog(dialogs[0], c.answer, clock_);
        ASSERT_TRUE(Returns(answer));
        EXPECT_EQ(answer.get(), c.allowed);
        EXPECT_TRUE(PumpUntil([] { return VisibleDialogs().empty(); }));
    }
}

// Key generation shows the origin as the page sent it and has no certificate group.
TEST_F(QtQuestionsTest, KeyGenerationShowsTheOriginUnchangedAndNoCertificate) {
    const std::string origin = "HTTPS://Bank.Example:8443/keys?new=1";
    auto answer = OnWorker([&] { return ConfirmGenerateKey(origin); });
    const auto dialogs = WaitForDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(TextOf(dialogs[0], "lbl_Page"), origin);
    EXPECT_FALSE(Child<QWidget>(dialogs[0], "grp_CertInfo")->isVisible());
    AnswerDialog(dialogs[0], TAnswer::ClickNo, clock_);
    ASSERT_TRUE(Returns(answer));
    EXPECT_FALSE(answer.get());
}

// Several connection threads at once: one dialog on screen at a time, in the order they came,
// each with its own answer and its own full 30 seconds from when it is shown; the one waiting
// its turn takes nothing meanwhile.
TEST_F(QtQuestionsTest, SeveralWorkersAreAskedOneAtATimeInTurn) {
    const TQuestionKey key{.Session = nullptr, .Cert = kPetrovCert};
    std::vector<std::future<bool>> answers;
    for (int count = 1; count <= 3; ++count) {
        answers.push_back(
            OnWorker([&key, count] { return ConfirmSign(key, "https://www.zrb.example", count); }));
        ASSERT_TRUE(PumpUntil([&] { return !VisibleDialogs().empty(); }));
        PumpUntil([] { return false; }, 50ms);  // the next one arrives after this one
    }
    for (const int count : {1, 2, 3}) {
        PumpUntil([] { return false; }, 100ms);
        const auto dialogs = WaitForDialogs();
        ASSERT_EQ(dialogs.size(), 1u) << "more than one question on screen";
        EXPECT_EQ(TextOf(dialogs[0], "lbl_Title"),
                  "Количество подписываемых документов: " + std::to_string(count));
        // The time spent waiting does not count: a full 30 seconds from now.
        EXPECT_EQ(TextOf(dialogs[0], "lbl_Timer"),
                  "В разрешении будет отказано автоматически через 30 сек.");
        clock_.Advance(5s);
        AnswerDialog(dialogs[0], count == 2 ? TAnswer::ClickYes : TAnswer::ClickNo, clock_);
        ASSERT_TRUE(Returns(answers[count - 1]));
    }
    EXPECT_FALSE(answers[0].get());
    EXPECT_TRUE(answers[1].get());
    EXPECT_FALSE(answers[2].get());
}

// A dialog that comes back to the front (the user clicked the browser, then the dialog came
// forward again) takes no answer for a second, like a new one.
TEST_F(QtQuestionsTest, ADialogThatBecomesActiveAgainTakesNoInputForASecond) {
    const TQuestionKey key{.Session = nullptr, .Cert = kPetrovCert};
    auto answer = OnWorker([&key] { return ConfirmSign(key, "https://www.zrb.example", 1); });
    const auto dialogs = WaitForDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    TDlgCAdES* dialog = dialogs[0];
    clock_.Advance(5s);
    dialog->UpdateTime();
    ASSERT_TRUE(dialog->InputOpen());
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(dialog, &activate);
    EXPECT_FALSE(dialog->InputOpen());
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    clock_.Advance(CAdESInputDelay);
    dialog->UpdateTime();
    EXPECT_TRUE(dialog->InputOpen());
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(Returns(answer));
    EXPECT_TRUE(answer.get());
}

// A message box asked from a worker runs on the main thread between the two hooks, and its
// button is the worker's answer.
TEST_F(QtQuestionsTest, AMessageBoxFromAWorkerRunsBetweenTheHooksOnTheMainThread) {
    std::vector<std::string> calls;  // main thread only
    const auto mainThread = std::this_thread::get_id();
    SetBeforeThreadDialog([&] {
        calls.push_back(std::this_thread::get_id() == mainThread ? "before" : "before elsewhere");
        EXPECT_TRUE(Visible<QMessageBox>().empty());
    });
    SetAfterThreadDialog([&] {
        calls.push_back(std::this_thread::get_id() == mainThread ? "after" : "after elsewhere");
    });
    struct Seen {
        std::string caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        std::vector<std::string> buttons;
        std::vector<std::string> callsWhileShown;
    };
    std::vector<Seen> seen;
    BoxAnswerer answerer([&](QMessageBox* box) {
        Seen s{box->windowTitle().toStdString(), box->text().toStdString(), box->icon(), {}, calls};
        for (QAbstractButton* button : box->buttons())
            s.buttons.push_back(button->text().toStdString());
        std::sort(s.buttons.begin(), s.buttons.end());
        seen.push_back(s);
        const QString shots = QString::fromLatin1(NELVO_GUI_SHOTS_DIR);
        QDir().mkpath(shots);
        box->grab().save(shots + QString::fromLatin1("/MessageBox_%1.png").arg(seen.size()));
        // Escape is the refusal of a yes/no box; a box with one button takes a click.
        if (box->buttons().size() > 1)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });

    auto answer = OnWorker([] {
        return ThreadMessageDlg("Обновление", "Установить <b>новую</b> версию?", mtConfirmation,
                                mbYes | mbNo);
    });
    ASSERT_TRUE(Returns(answer));
    EXPECT_EQ(answer.get(), mrNo);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "Обновление");
    EXPECT_EQ(seen[0].text, "Установить <b>новую</b> версию?");
    EXPECT_EQ(seen[0].icon, QMessageBox::Question);
    EXPECT_EQ(seen[0].buttons, (std::vector<std::string>{"Да", "Нет"}));
    EXPECT_EQ(seen[0].callsWhileShown, std::vector<std::string>{"before"});
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));

    // Without a caption the box takes its kind's own.
    auto info = OnWorker([] { return ThreadMessageDlg("Готово", mtInformation, mbOK); });
    ASSERT_TRUE(Returns(info));
    EXPECT_EQ(info.get(), mrOK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].caption, "Информация");
    EXPECT_EQ(seen[1].buttons, std::vector<std::string>{"ОК"});
}

// A dialog that raises still gets its after hook, and the exception reaches the worker.
TEST_F(QtQuestionsTest, TheAfterHookRunsAlsoWhenTheDialogRaises) {
    struct TRaising : TThreadDialogBase {
        void Execute() override { throw std::runtime_error("no box"); }
    };
    int before = 0, after = 0;
    SetBeforeThreadDialog([&] { ++before; });
    SetAfterThreadDialog([&] { ++after; });
    auto run = OnWorker([] {
        TRaising dialog;
        try {
            RunThreadDialog(dialog);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("returned");
    });
    ASSERT_TRUE(Returns(run));
    EXPECT_EQ(run.get(), "no box");
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
}

// Program end with a dialog open and another waiting its turn: the open one closes as refused,
// the waiting one is refused without being shown, the workers return, and what is asked
// afterwards is refused at once without the main thread.
TEST_F(QtQuestionsTest, ProgramEndRefusesTheOpenDialogsAndWhatComesLater) {
    const TQuestionKey key{.Session = nullptr, .Cert = kPetrovCert};
    auto first = OnWorker([&] { return ConfirmSign(key, "https://www.zrb.example", 1); });
    auto second = OnWorker([&] { return ConfirmGenerateKey("https://bank.example"); });
    ASSERT_EQ(WaitForDialogs().size(), 1u);
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(VisibleDialogs().size(), 1u);
    forms_->End();
    EXPECT_TRUE(VisibleDialogs().empty());
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());

    // No event loop runs now: a question must not need one to be refused.
    auto late = OnWorker([&] { return ConfirmSign(key, "https://late.example", 1); });
    auto box = OnWorker([] { return ThreadMessageDlg("x", mtError, mbOK); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(late.get());
    EXPECT_EQ(box.get(), mrNone);
    bool logged = false;
    for (const LogLine& line : log_.Lines())
        logged = logged || line.message ==
                               "ConfirmSign refused: the program is ending (page: "
                               "https://late.example)";
    EXPECT_TRUE(logged);
    forms_.reset();
}

}  // namespace
}  // namespace nelvo::test
