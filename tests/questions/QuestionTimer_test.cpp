// What every question does whatever window shows it, driven by a recording view and a clock the
// test moves: the countdown and its refusal, the input lock after appearing and after coming
// back to the front, the keys, and the texts of the confirmation dialog's kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "questions/U_CAdESQuestion.h"
#include "questions/U_QuestionTimer.h"
#include "questions/U_QuestionTurns.h"
#include "tools/QxObject.h"

namespace nelvo {
namespace {

using namespace std::chrono_literals;

class TRecordingView : public IQuestionView {
public:
    void SetInputOpen(bool open) override { InputOpen = open; }
    void ShowSecondsLeft(int seconds) override { SecondsLeft = seconds; }
    void Press(TQuestionButton button) override { Pressed.push_back(button); }
    void Refuse() override { ++Refusals; }
    void StartTimers(std::chrono::milliseconds unlockAfter) override {
        Ticking = true;
        UnlockAfter = unlockAfter;
    }
    void RestartUnlock(std::chrono::milliseconds unlockAfter) override {
        UnlockAfter = unlockAfter;
    }
    void StopTimers() override {
        Ticking = false;
        UnlockAfter.reset();
    }

    std::optional<bool> InputOpen;
    int SecondsLeft = -1;
    std::vector<TQuestionButton> Pressed;
    int Refusals = 0;
    bool Ticking = false;
    std::optional<std::chrono::milliseconds> UnlockAfter;
};

class QuestionTimerTest : public ::testing::Test {
protected:
    QuestionTimerTest() {
        SetDialogClock([this] { return std::chrono::steady_clock::time_point(Now_); });
    }
    ~QuestionTimerTest() override { SetDialogClock({}); }
    void Advance(std::chrono::steady_clock::duration by) { Now_ += by; }
    // Shown, then the input delay waited out.
    void ShownAndOpen() {
        Timer_.Shown();
        Advance(QuestionInputDelay);
        Timer_.Tick();
        ASSERT_TRUE(Timer_.InputOpen());
    }

    std::chrono::steady_clock::duration Now_ = 1h;
    TRecordingView View_;
    TQuestionTimer Timer_{View_, TQuestionButton::Yes, TQuestionButton::No};
};

TEST_F(QuestionTimerTest, TheCountdownLine) {
    EXPECT_EQ(QuestionTimerLine(30), "В разрешении будет отказано автоматически через 30 сек.");
    EXPECT_EQ(QuestionTimerLine(1), "В разрешении будет отказано автоматически через 1 сек.");
}

// The countdown shows 30 when shown, counts whole seconds down (truncated) and at 30 elapsed
// seconds refuses by itself, once, with its timers stopped.
TEST_F(QuestionTimerTest, CountsDownAndRefusesAtThirtySeconds) {
    Timer_.Shown();
    EXPECT_TRUE(View_.Ticking);
    EXPECT_EQ(View_.UnlockAfter, QuestionInputDelay);
    const struct {
        std::chrono::milliseconds at;
        int left;
    } steps[] = {{0ms, 30}, {999ms, 30}, {1000ms, 29}, {15500ms, 15}, {29999ms, 1}};
    std::chrono::milliseconds now = 0ms;
    for (const auto& step : steps) {
        Advance(step.at - now);
        now = step.at;
        Timer_.Tick();
        EXPECT_EQ(View_.SecondsLeft, step.left) << step.at.count() << " ms";
        EXPECT_EQ(View_.Refusals, 0);
    }
    Advance(1ms);
    Timer_.Tick();
    EXPECT_EQ(View_.Refusals, 1);
    EXPECT_FALSE(View_.Ticking);
    EXPECT_FALSE(Timer_.OnScreen());
    Advance(5s);
    Timer_.Tick();  // a tick already queued when it refused
    EXPECT_EQ(View_.Refusals, 1);
}

// For one second after it appears the question takes no answer, and again for one second each
// time it becomes the active window; a question not on screen is not relocked.
TEST_F(QuestionTimerTest, LocksInputForASecondAfterAppearingAndAfterActivation) {
    EXPECT_FALSE(Timer_.InputOpen());
    Timer_.Shown();
    EXPECT_EQ(View_.InputOpen, false);
    Advance(999ms);
    Timer_.Tick();
    EXPECT_FALSE(Timer_.InputOpen());
    Advance(1ms);
    Timer_.Tick();
    EXPECT_EQ(View_.InputOpen, true);

    Advance(10s);
    View_.UnlockAfter.reset();
    Timer_.Activated();
    EXPECT_EQ(View_.InputOpen, false);
    EXPECT_EQ(View_.UnlockAfter, QuestionInputDelay);
    Advance(999ms);
    Timer_.Tick();
    EXPECT_FALSE(Timer_.InputOpen());
    EXPECT_EQ(View_.SecondsLeft, 19) << "the relock does not restart the countdown";
    Advance(1ms);
    Timer_.Tick();
    EXPECT_TRUE(Timer_.InputOpen());

    Timer_.Hidden();
    Timer_.Activated();
    EXPECT_TRUE(Timer_.InputOpen());
    EXPECT_FALSE(Timer_.Minimised()) << "a hidden question is not brought back";
}

// Shown again by the view while on screen, nothing starts anew.
TEST_F(QuestionTimerTest, ShownTwiceKeepsTheFirstStart) {
    Timer_.Shown();
    Advance(5s);
    Timer_.Shown();
    Timer_.Tick();
    EXPECT_EQ(View_.SecondsLeft, 25);
    EXPECT_TRUE(Timer_.InputOpen());
    EXPECT_TRUE(Timer_.Minimised()) << "minimised on screen, it comes back";
}

// Enter and Escape press their buttons once input is open; before that, and as repeats of a key
// held down, they press nothing.
TEST_F(QuestionTimerTest, KeysPressTheirButtonsOnlyWhenOpenAndNotRepeated) {
    const struct {
        const char* name;
        TQuestionButton enter;
        TQuestionButton escape;
        TAnswerKey key;
        bool open;
        bool repeat;
        std::vector<TQuestionButton> pressed;
    } cases[] = {
        {"EnterYes",
         TQuestionButton::Yes,
         TQuestionButton::No,
         TAnswerKey::Enter,
         true,
         false,
         {TQuestionButton::Yes}},
        {"EscapeNo",
         TQuestionButton::Yes,
         TQuestionButton::No,
         TAnswerKey::Escape,
         true,
         false,
         {TQuestionButton::No}},
        {"EnterOnABoxWhoseDefaultIsNo",
         TQuestionButton::No,
         TQuestionButton::No,
         TAnswerKey::Enter,
         true,
         false,
         {TQuestionButton::No}},
        {"EnterLocked",
         TQuestionButton::Yes,
         TQuestionButton::No,
         TAnswerKey::Enter,
         false,
         false,
         {}},
        {"EscapeLocked",
         TQuestionButton::Yes,
         TQuestionButton::No,
         TAnswerKey::Escape,
         false,
         false,
         {}},
        {"EnterRepeated",
         TQuestionButton::Yes,
         TQuestionButton::No,
         TAnswerKey::Enter,
         true,
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingView view;
        TQuestionTimer timer(view, c.enter, c.escape);
        timer.Shown();
        if (c.open) {
            Advance(QuestionInputDelay);
            timer.Tick();
        }
        timer.Key(c.key, c.repeat);
        EXPECT_EQ(view.Pressed, c.pressed);
        EXPECT_EQ(view.Refusals, 0);
    }
}

struct TKindCase {
    const char* name;
    TCAdESKind kind;
    bool withCert;
    int count;
    std::string hostName;
    std::string caption;
    std::string title;
    std::string yes;
    std::string no;
};

const TKindCase kKinds[] = {
    {"InitKey", TCAdESKind::InitKey, true, 0, "",
     "Nelvo Plugin Host [ZRB] - Запрос на использование ключей",
     "Разрешить Интернет-приложению\r\nиспользовать ключ?", "Да", "Нет"},
    {"Sign", TCAdESKind::Sign, true, 3, "", "Nelvo Plugin Host [ZRB] - Подпись документов",
     "Количество подписываемых документов: 3", "Подписать", "Отказаться"},
    {"SignPreInit", TCAdESKind::SignPreInit, true, 12, "",
     "Nelvo Plugin Host [ZRB] - Подпись документов",
     "Разрешить Интернет-приложению использовать\r\nключ и выполнить подпись 12 документов?",
     "Подписать", "Отказаться"},
    {"GenerateKey", TCAdESKind::GenerateKey, false, 0, "www.zrb.example",
     "Nelvo Plugin Host [ZRB] - Запрос на генерацию ключей",
     "Веб сайт www.zrb.example запрашивает доступ к операции «Генерация ключей»", "Разрешить",
     "Запретить"},
};

TEST(CAdESTextsTest, EachKindHasItsTextsAndItsHeight) {
    for (const TKindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        const TCAdESTexts texts = CAdESTexts(c.kind, c.withCert, c.count, c.hostName);
        EXPECT_EQ(texts.Caption, c.caption);
        EXPECT_EQ(texts.Title, c.title);
        EXPECT_EQ(texts.Yes, c.yes);
        EXPECT_EQ(texts.No, c.no);
        EXPECT_EQ(texts.CertGroup, c.withCert);
        EXPECT_EQ(CAdESFormHeightFor(texts.CertGroup), c.withCert ? 310 : 310 - 156);
    }
}

TEST(CAdESTextsTest, AnUnknownKindIsRefused) {
    EXPECT_THROW(CAdESTexts(static_cast<TCAdESKind>(4), true, 1, ""), Exception);
    EXPECT_THROW(CAdESTexts(static_cast<TCAdESKind>(-1), true, 1, ""), Exception);
}

// Turns are served in the order they were taken: the second waits while the first is held.
TEST(QuestionTurnsTest, ASecondTurnWaitsForTheFirst) {
    TQuestionTurns turns;
    std::atomic<bool> secondIn{false};
    std::optional<TQuestionTurns::TTurn> first;
    first.emplace(turns);
    std::thread second([&] {
        TQuestionTurns::TTurn turn(turns);
        secondIn = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondIn);
    first.reset();
    second.join();
    EXPECT_TRUE(secondIn);
}

}  // namespace
}  // namespace nelvo
