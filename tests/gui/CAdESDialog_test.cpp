// The confirmation dialog on the main thread: what each kind shows, the countdown that refuses by
// itself, the second in which it takes no input, and the keys and the close box.
#include <gtest/gtest.h>

#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QTimer>

#include <memory>
#include <string>

#include "GuiSupport.h"

namespace nelvo::test {
namespace {

// The certificate shown by kinds that carry one; its fields are compared with the labels.
const TKeyCertInfo kIvanovCert{.Owner = "Иванов Иван Иванович",
                               .Organization = "ООО \"Ромашка\"",
                               .Issuer = "Тестовый УЦ",
                               .Valid = "01.02.2024 10:00:00 - 01.02.2025 10:00:00"};

// One dialog kind: what is given to Prepare (kind, whether a certificate is passed, page, document
// count, host name) and the texts it must then show.
struct KindCase {
    const char* name;
    TCAdESKind kind;
    bool withCert;
    std::string page;
    int count;
    std::string hostName;
    std::string caption;
    std::string title;
    std::string yes;
    std::string no;
};

// The GenerateKey row passes no certificate and a mixed-case page with a port, with its host name
// given apart; its title quotes that host name while the page label shows the page unchanged.
const KindCase kKinds[] = {
    {"InitKey", TCAdESKind::InitKey, true, "https://www.zrb.example/login", 0, "",
     "Nelvo Plugin Host [ZRB] - Запрос на использование ключей",
     "Разрешить Интернет-приложению\nиспользовать ключ?", "Да", "Нет"},
    {"Sign", TCAdESKind::Sign, true, "https://www.zrb.example/pay", 3, "",
     "Nelvo Plugin Host [ZRB] - Подпись документов", "Количество подписываемых документов: 3",
     "Подписать", "Отказаться"},
    {"SignPreInit", TCAdESKind::SignPreInit, true, "https://www.zrb.example/pay", 12, "",
     "Nelvo Plugin Host [ZRB] - Подпись документов",
     "Разрешить Интернет-приложению использовать\nключ и выполнить подпись 12 документов?",
     "Подписать", "Отказаться"},
    {"GenerateKey", TCAdESKind::GenerateKey, false, "HTTPS://Www.Zrb.Example:8443/keys/new", 0,
     "www.zrb.example", "Nelvo Plugin Host [ZRB] - Запрос на генерацию ключей",
     "Веб сайт www.zrb.example запрашивает доступ к операции «Генерация ключей»", "Разрешить",
     "Запретить"},
};

class CAdESDialogTest : public ::testing::Test {
protected:
    std::unique_ptr<TDlgCAdES> Make(const KindCase& c) {
        auto dialog = std::make_unique<TDlgCAdES>();
        // A null certificate pointer is what the test expects to hide the certificate group.
        dialog->Prepare(c.kind, c.withCert ? &kIvanovCert : nullptr, c.page, c.count, c.hostName);
        return dialog;
    }
    // Defaults to the Sign kind and waits until the window is visible, so timing and clicking
    // start from a shown dialog.
    std::unique_ptr<TDlgCAdES> Shown(const KindCase& c = kKinds[1]) {
        auto dialog = Make(c);
        dialog->show();
        EXPECT_TRUE(PumpUntil([&] { return dialog->isVisible(); }));
        return dialog;
    }

    // The clock the dialog reads elapsed time from; tests move it with Advance and then call
    // UpdateTime instead of waiting in real time.
    ScopedDialogClock clock_;
};

// Each kind's texts, certificate group and size; the picture of each is kept for a look.
TEST_F(CAdESDialogTest, EachKindShowsItsTextsAndItsCertificateGroup) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        auto dialog = Shown(c);
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(TextOf(dialog.get(), "lbl_Title"), c.title);
        EXPECT_EQ(TextOf(dialog.get(), "lbl_Page"), c.page);
        EXPECT_EQ(TextOf(dialog.get(), "btn_Yes"), c.yes);
        EXPECT_EQ(TextOf(dialog.get(), "btn_No"), c.no);
        EXPECT_EQ(TextOf(dialog.get(), "lbl_Timer"),
                  "В разрешении будет отказано автоматически через 30 сек.");
        const auto* group = Child<QGroupBox>(dialog.get(), "grp_CertInfo");
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->isVisible(), c.withCert);
        EXPECT_EQ(group->title().toStdString(), "Информация о сертификате ключа");
        EXPECT_EQ(dialog->width(), 640);
        // Without a certificate the form is 310 less exactly the certificate group's space.
        EXPECT_EQ(dialog->height(), c.withCert ? 310 : 310 - CAdESCertGroupSpace);
        if (c.withCert) {
            EXPECT_EQ(TextOf(dialog.get(), "lbl_Owner"), kIvanovCert.Owner);
            EXPECT_EQ(TextOf(dialog.get(), "lbl_Organization"), kIvanovCert.Organization);
            EXPECT_EQ(TextOf(dialog.get(), "lbl_Issuer"), kIvanovCert.Issuer);
            EXPECT_EQ(TextOf(dialog.get(), "lbl_Valid"), kIvanovCert.Valid);
        }
        // No text is cut off: the title (wrapped) and every one-line text fit their labels.
        const QLabel* title = Child<QLabel>(dialog.get(), "lbl_Title");
        // The rectangle the title needs when laid out with word wrap in the label's contents area;
        // it must fit that area both ways.
        const QRect needed = QFontMetrics(title->font())
                                 .boundingRect(title->contentsRect(),
                                               Qt::TextWordWrap | Qt::AlignVCenter, title->text());
        EXPECT_LE(needed.height(), title->contentsRect().height());
        EXPECT_LE(needed.width(), title->contentsRect().width());
        EXPECT_LE(title->font().pixelSize(), CAdESTitlePixels);
        EXPECT_GE(title->font().pixelSize(), 20) << "the title is hard to read";
        for (const char* name : {"lbl_Timer", "lbl_Page", "lbl_Owner", "lbl_Valid", "btn_Yes",
                                 "btn_No", "lbl_Owner_Title", "lbl_Valid_Title"}) {
            const auto* widget = Child<QWidget>(dialog.get(), name);
            // Hidden labels, such as the certificate lines of a kind without one, are skipped.
            if (!widget->isVisible()) continue;
            const int width = widget->fontMetrics().horizontalAdvance(
                QString::fromStdString(TextOf(dialog.get(), name)));
            EXPECT_LE(width, widget->contentsRect().width()) << name;
        }
        // The button row sits at the bottom of the form whatever its height.
        const QWidget* buttons = Child<QWidget>(dialog.get(), "pnl_Buttons");
        EXPECT_EQ(buttons->height(), 25);
        // geometry().bottom() is the last pixel row, one less than y plus height, hence the -1:
        // the row ends exactly 8 pixels above the form's bottom edge.
        EXPECT_EQ(dialog->height() - buttons->geometry().bottom() - 1, 8);
        EXPECT_EQ(Child<QWidget>(dialog.get(), "pnl_Title")->height(), 113);
        EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);

        const QString shots = QString::fromLatin1(NELVO_GUI_SHOTS_DIR);
        // The picture folder is made if missing; a failed save fails the test.
        QDir().mkpath(shots);
        EXPECT_TRUE(dialog->grab().save(shots + "/CAdES_" + QString::fromLatin1(c.name) + ".png"));
    }
}

// What a page sends is shown as text: markup in it is never rendered.
TEST_F(CAdESDialogTest, TextsFromOutsideAreNeverReadAsMarkup) {
    // Both the page and the host name carry markup; the labels are checked for plain-text format
    // rather than for rendered output.
    auto dialog = Make({"Markup", TCAdESKind::GenerateKey, false, "<img src=x><b>bank</b>", 0,
                        "<b>bank</b>", "", "", "", ""});
    for (const char* name :
         {"lbl_Title", "lbl_Page", "lbl_Owner", "lbl_Organization", "lbl_Issuer", "lbl_Valid"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Child<QLabel>(dialog.get(), name)->textFormat(), Qt::PlainText);
    }
    // The markup comes back character for character, so nothing was stripped either.
    EXPECT_EQ(TextOf(dialog.get(), "lbl_Page"), "<img src=x><b>bank</b>");
}

TEST_F(CAdESDialogTest, ACertificateWithoutIssuerShowsAnEmptyIssuerLine) {
    TKeyCertInfo cert = kIvanovCert;
    cert.Issuer.clear();
    TDlgCAdES dialog;
    // Prepare alone fills the labels; the dialog need not be shown for their texts.
    dialog.Prepare(TCAdESKind::InitKey, &cert, "https://www.zrb.example", 0, "");
    EXPECT_EQ(TextOf(&dialog, "lbl_Issuer"), "");
    EXPECT_EQ(TextOf(&dialog, "lbl_Owner"), cert.Owner);
}

// The countdown shows 30 when shown, counts whole seconds down (truncated) and at 30 elapsed
// seconds answers No by itself.
TEST_F(CAdESDialogTest, CountsDownAndRefusesAtThirtySeconds) {
    auto dialog = Shown();
    const QTimer* timer = Child<QTimer>(dialog.get(), "Timer");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    const struct {
        std::chrono::milliseconds at;
        int left;
    } steps[] = {{0ms, 30}, {999ms, 30}, {1000ms, 29}, {15500ms, 15}, {29999ms, 1}};
    std::chrono::milliseconds now = 0ms;
    for (const auto& step : steps) {
        // The clock is cumulative, so each step advances by the gap since the previous one.
        clock_.Advance(step.at - now);
        now = step.at;
        dialog->UpdateTime();
        EXPECT_EQ(TextOf(dialog.get(), "lbl_Timer"),
                  "В разрешении будет отказано автоматически через " + std::to_string(step.left) +
                      " сек.")
            << step.at.count() << " ms";
        EXPECT_TRUE(dialog->isVisible());
    }
    // One more millisecond makes 30000 ms: the dialog closes itself with mrNo and stops its timer.
    clock_.Advance(1ms);
    dialog->UpdateTime();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), mrNo);
    EXPECT_FALSE(timer->isActive());
}

// For one second after it appears the dialog takes no answer, neither by key nor by mouse.
TEST_F(CAdESDialogTest, TakesNoInputDuringTheFirstSecond) {
    auto dialog = Shown();
    auto* yes = Child<QPushButton>(dialog.get(), "btn_Yes");
    auto* no = Child<QPushButton>(dialog.get(), "btn_No");
    for (const auto at : {0ms, 999ms}) {
        SCOPED_TRACE(at.count());
        // Both branches advance by at, so the clock reads 0 ms and then 999 ms, still inside the
        // first second.
        clock_.Advance(at == 0ms ? 0ms : at);
        dialog->UpdateTime();
        EXPECT_FALSE(dialog->InputOpen());
        // Enter, Escape and clicks on both buttons are all tried; none may close the dialog or set
        // a result.
        QTest::keyClick(dialog.get(), Qt::Key_Return);
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QTest::mouseClick(yes, Qt::LeftButton);
        QTest::mouseClick(no, Qt::LeftButton);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), mrNone);
    }
    // At 1000 ms input opens and both buttons are enabled.
    clock_.Advance(1ms);
    dialog->UpdateTime();
    EXPECT_TRUE(dialog->InputOpen());
    EXPECT_TRUE(yes->isEnabled());
    EXPECT_TRUE(no->isEnabled());
}

// After the input delay: Enter answers Yes and Escape No wherever the focus is; a repeat of a
// key held down since before answers nothing; the close box refuses.
TEST_F(CAdESDialogTest, KeysAndTheCloseBoxAnswerOnceInputIsOpen) {
    const struct {
        const char* name;
        TAnswer answer;
        const char* focus;  // the button that has the focus, or none
        // The expected dialog result; the close box hides the dialog with mrNone.
        int result;
    } cases[] = {
        {"Enter", TAnswer::Enter, nullptr, mrYes},
        {"EnterOnNo", TAnswer::Enter, "btn_No", mrYes},
        {"Escape", TAnswer::Escape, nullptr, mrNo},
        {"EscapeOnYes", TAnswer::Escape, "btn_Yes", mrNo},
        {"ClickYes", TAnswer::ClickYes, nullptr, mrYes},
        {"ClickNo", TAnswer::ClickNo, nullptr, mrNo},
        {"CloseBox", TAnswer::CloseBox, nullptr, mrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = Shown();
        if (c.focus) {
            // Input is opened first so that only the repeat flag, not the startup delay, can keep
            // this key from answering.
            clock_.Advance(CAdESInputDelay);
            dialog->UpdateTime();
            // Focus on the other button must not change what Enter or Escape answers.
            Child<QPushButton>(dialog.get(), c.focus)->setFocus();
            // The last argument marks the press as an auto-repeat, like a key held since before
            // the dialog appeared.
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(dialog.get(), &repeat);
            EXPECT_TRUE(dialog->isVisible()) << "a repeated key answered";
        }
        AnswerDialog(dialog.get(), c.answer, clock_);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), c.result);
    }
}

// Asked on the main thread itself, the question runs its own modal loop: nothing is queued to
// the thread that is asking.
TEST_F(CAdESDialogTest, ShowModalOnTheMainThreadRunsItsOwnLoop) {
    auto dialog = Make(kKinds[0]);
    // A zero-delay single shot fires only once an event loop runs, so it runs inside ShowModal's
    // own loop, waits for the dialog to be visible and clicks Yes.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(PumpUntil([&] { return dialog->isVisible(); }));
        AnswerDialog(dialog.get(), TAnswer::ClickYes, clock_);
    });
    EXPECT_EQ(dialog->ShowModal(), mrYes);
}

}  // namespace
}  // namespace nelvo::test
