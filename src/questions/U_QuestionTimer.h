// What every question to the user does, whatever window shows it: for a second after it
// appears, and again whenever it becomes the active window, it takes no answer (a key pressed
// for another window, Enter typed into the browser just as a page asks, must not answer it);
// a key held down since before (its repeats) never answers; Enter and Escape mean one button
// each wherever the focus is; and left alone it refuses by itself after 30 seconds.
//
// TQuestionTimer holds that behaviour; the window that shows the question only forwards what
// happens to it (shown, hidden, activated, a key, a tick of its timers) and does what the
// timer tells it through IQuestionView. No window toolkit here: a second toolkit's view drives
// the same class. One thread (the one that owns the window).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace nelvo {

// Seconds after which an unanswered question answers No.
inline constexpr int QuestionAnswerSeconds = 30;
// How long after it appears, or becomes active again, a question takes no answer.
inline constexpr std::chrono::milliseconds QuestionInputDelay{1000};
// How often the countdown line is brought up to date while the question is on screen.
inline constexpr std::chrono::milliseconds QuestionTickInterval{1000};

// The countdown line.
inline constexpr char QuestionTimerText[] =
    "В разрешении будет отказано автоматически через %d сек.";
// The countdown line with so many seconds left.
std::string QuestionTimerLine(int secondsLeft);

// The clock the countdown and the input delay read; the steady clock unless a test sets one
// (main thread only; an empty clock restores the steady one).
using TDialogClock = std::function<std::chrono::steady_clock::time_point()>;
void SetDialogClock(TDialogClock clock);
std::chrono::steady_clock::time_point DialogNow();

// The two answer buttons of a question.
enum class TQuestionButton { Yes, No };
// The keys a question answers to; any other key is the view's own business.
enum class TAnswerKey { Enter, Escape };

// What the timer asks of the window.
class IQuestionView {
public:
    virtual ~IQuestionView() = default;
    // Every answer button takes input, or none does. Once open, the refusal button takes the
    // focus, so that the keyboard always starts from the safe answer.
    virtual void SetInputOpen(bool open) = 0;
    // The countdown line (QuestionTimerLine) shows so many seconds.
    virtual void ShowSecondsLeft(int seconds) = 0;
    // Presses a button as a click would (Enter or Escape did).
    virtual void Press(TQuestionButton button) = 0;
    // Closes the question with the refusal (it ran out of time).
    virtual void Refuse() = 0;
    // Starts the view's timers: Tick every QuestionTickInterval, and once more after
    // unlockAfter (the end of the input delay); Lock restarts only the second.
    virtual void StartTimers(std::chrono::milliseconds unlockAfter) = 0;
    virtual void RestartUnlock(std::chrono::milliseconds unlockAfter) = 0;
    virtual void StopTimers() = 0;
};

class TQuestionTimer {
public:
    // enter and escape: the buttons the two keys press.
    TQuestionTimer(IQuestionView& view, TQuestionButton enter, TQuestionButton escape);

    // The view's own showing and hiding (not the window system's doing it again after a desktop
    // switch): the countdown starts afresh when shown, stops when hidden.
    void Shown();
    void Hidden();
    // The window became the active one: coming back to the front under the user's typing is
    // like appearing anew.
    void Activated();
    // The countdown step, run on every tick and when the input delay ends: opens the buttons
    // once the delay has passed, answers the refusal at 30 elapsed seconds, else shows the
    // seconds left.
    void Tick();
    // Enter or Escape pressed, wherever the focus is; the view keeps both keys from anything
    // else, whether they answer or not. A repeat of a key held down never answers.
    void Key(TAnswerKey key, bool autoRepeat);
    // The window was minimised: true when it must come back at once (it is in no task bar and
    // could not be found again until it refuses by itself).
    bool Minimised() const { return OnScreen_; }

    bool InputOpen() const { return InputOpen_; }
    bool OnScreen() const { return OnScreen_; }

private:
    void Lock();
    void SetInputOpen(bool open);

    IQuestionView& View_;
    TQuestionButton Enter_;
    TQuestionButton Escape_;
    bool OnScreen_ = false;
    bool InputOpen_ = false;
    std::chrono::steady_clock::time_point StartTime_{};
    std::chrono::steady_clock::time_point LockedAt_{};
};

}  // namespace nelvo
