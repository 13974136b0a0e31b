// What every question to the user carries, whatever window asks it: for a second after it
// appears, and again whenever it becomes the active window, it takes no answer (a key pressed
// for another window, Enter typed into the browser just as a page asks, must not answer it);
// a key held down since before (its repeats) never answers; Enter and Escape mean one button
// each wherever the focus is; and left alone it refuses by itself after 30 seconds.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <vector>

class QAbstractButton;
class QDialog;
class QTimer;

namespace nelvo {

// Seconds after which an unanswered question answers No.
inline constexpr int QuestionAnswerSeconds = 30;
// How long after it appears, or becomes active again, a question takes no answer.
inline constexpr std::chrono::milliseconds QuestionInputDelay{1000};

// The countdown line.
inline constexpr char QuestionTimerText[] =
    "В разрешении будет отказано автоматически через %d сек.";

// The clock the countdown and the input delay read; the steady clock unless a test sets one
// (main thread only; an empty clock restores the steady one).
using TDialogClock = std::function<std::chrono::steady_clock::time_point()>;
void SetDialogClock(TDialogClock clock);
std::chrono::steady_clock::time_point DialogNow();

class TQuestionGuard : public QObject {
    Q_OBJECT
public:
    // Guards dialog (and is owned by it): enter and escape are the buttons Enter and Escape
    // click, buttons all the answer buttons (locked together), refusal the result the dialog
    // closes with after 30 s; secondsLeft shows the countdown.
    TQuestionGuard(QDialog* dialog, QAbstractButton* enter, QAbstractButton* escape,
                   std::vector<QAbstractButton*> buttons, int refusal,
                   std::function<void(int secondsLeft)> secondsLeft);

    // The countdown step, run on every tick and when the input delay ends: opens the buttons
    // once the delay has passed, answers the refusal at 30 elapsed seconds, else shows the
    // seconds left.
    void Tick();
    bool InputOpen() const { return InputOpen_; }
    // The countdown's timer (ticks every second while the dialog is on screen).
    QTimer* Timer() const { return Timer_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Start();
    void Stop();
    void Lock();
    void SetInputOpen(bool open);
    bool Key(QEvent* event);

    QDialog* Dialog_;
    QAbstractButton* Enter_;
    QAbstractButton* Escape_;
    std::vector<QAbstractButton*> Buttons_;
    int Refusal_;
    std::function<void(int)> SecondsLeft_;
    QTimer* Timer_;   // the countdown
    QTimer* Unlock_;  // the end of the input delay
    bool OnScreen_ = false;
    bool InputOpen_ = false;
    std::chrono::steady_clock::time_point StartTime_{};
    std::chrono::steady_clock::time_point LockedAt_{};
};

}  // namespace nelvo
