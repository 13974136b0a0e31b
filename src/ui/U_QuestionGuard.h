// The Qt side of every question's guard (see TQuestionTimer): it forwards what happens to the
// dialog (shown, hidden, activated, minimised, Enter and Escape wherever the focus is) and runs
// the timers; the timer decides.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <vector>

#include "questions/U_QuestionTimer.h"

class QAbstractButton;
class QDialog;
class QTimer;

namespace nelvo {

class TQuestionGuard : public QObject, private IQuestionView {
    Q_OBJECT
public:
    // Guards dialog (and is owned by it): yes and no are the two answers' buttons, enter and
    // escape say which of them Enter and Escape press, refusal is the result the dialog closes
    // with after 30 s; secondsLeft shows the countdown.
    TQuestionGuard(QDialog* dialog, QAbstractButton* yes, QAbstractButton* no,
                   TQuestionButton enter, TQuestionButton escape, int refusal,
                   std::function<void(int secondsLeft)> secondsLeft);

    void Tick() { Timer_.Tick(); }
    bool InputOpen() const { return Timer_.InputOpen(); }
    // The countdown's timer (ticks every second while the dialog is on screen).
    QTimer* Timer() const { return Ticks_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetInputOpen(bool open) override;
    void ShowSecondsLeft(int seconds) override;
    void Press(TQuestionButton button) override;
    void Refuse() override;
    void StartTimers(std::chrono::milliseconds unlockAfter) override;
    void RestartUnlock(std::chrono::milliseconds unlockAfter) override;
    void StopTimers() override;

    QDialog* Dialog_;
    QAbstractButton* Yes_;
    QAbstractButton* No_;
    TQuestionButton Escape_;
    int Refusal_;
    std::function<void(int)> SecondsLeft_;
    QTimer* Ticks_;   // the countdown
    QTimer* Unlock_;  // the end of the input delay
    TQuestionTimer Timer_;
};

}  // namespace nelvo
