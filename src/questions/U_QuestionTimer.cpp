/*
 * Implements the question behaviour on a replaceable clock. Shown stamps the start and lock times
 * and starts the view's timers. Each Tick opens input once the delay since the last lock has
 * passed, then either shows the seconds left or, at the limit, hides and refuses. Activated
 * relocks input without touching the countdown, and Key forwards only non-repeat keys while input
 * is open.
 */
#include "questions/U_QuestionTimer.h"

#include <fmt/printf.h>

#include <algorithm>
#include <utility>

namespace nelvo {

namespace {

TDialogClock& Clock() {
    // An empty clock here makes DialogNow fall back to the steady clock.
    static TDialogClock clock;
    return clock;
}

}  // namespace

std::string QuestionTimerLine(int secondsLeft) {
    return fmt::sprintf(QuestionTimerText, secondsLeft);
}

void SetDialogClock(TDialogClock clock) {
    Clock() = std::move(clock);
}

std::chrono::steady_clock::time_point DialogNow() {
    const TDialogClock& clock = Clock();
    return clock ? clock() : std::chrono::steady_clock::now();
}

TQuestionTimer::TQuestionTimer(IQuestionView& view, TQuestionButton enter, TQuestionButton escape)
    : View_(view), Enter_(enter), Escape_(escape) {}

void TQuestionTimer::Shown() {
    // A repeated Shown does not restart the countdown.
    if (OnScreen_) return;
    OnScreen_ = true;
    StartTime_ = DialogNow();
    LockedAt_ = StartTime_;
    SetInputOpen(false);
    View_.StartTimers(QuestionInputDelay);
    // Shows 30 seconds at once instead of waiting for the first timer tick.
    Tick();
}

void TQuestionTimer::Hidden() {
    if (!OnScreen_) return;
    OnScreen_ = false;
    View_.StopTimers();
}

void TQuestionTimer::Activated() {
    if (OnScreen_) Lock();
}

void TQuestionTimer::Lock() {
    LockedAt_ = DialogNow();
    SetInputOpen(false);
    View_.RestartUnlock(QuestionInputDelay);
}

void TQuestionTimer::SetInputOpen(bool open) {
    InputOpen_ = open;
    View_.SetInputOpen(open);
}

void TQuestionTimer::Tick() {
    if (!OnScreen_) return;
    const auto now = DialogNow();
    if (!InputOpen_ && now - LockedAt_ >= QuestionInputDelay) SetInputOpen(true);
    // Clamped at zero, so a test clock set back cannot show more than 30 seconds left.
    const auto elapsed = std::max(now - StartTime_, std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // 29.9 s elapsed truncates to 29 and shows 1; 30.0 s refuses.
    if (seconds >= QuestionAnswerSeconds) {
        // Hidden stops the timers first, so no tick follows the refusal.
        Hidden();
        View_.Refuse();
        return;
    }
    View_.ShowSecondsLeft(QuestionAnswerSeconds - static_cast<int>(seconds));
}

void TQuestionTimer::Key(TAnswerKey key, bool autoRepeat) {
    if (InputOpen_ && !autoRepeat) View_.Press(key == TAnswerKey::Enter ? Enter_ : Escape_);
}

}  // namespace nelvo
