/*
 * Fits a Qt dialog to TQuestionTimer. The constructor sets up a repeating countdown timer and a
 * single-shot unlock timer, both of which call Tick. It also filters the events of the dialog and
 * of both buttons. Key presses, showing, hiding, activation and minimising are passed to the
 * timer. The timer answers through the view methods: it opens the buttons, shows the seconds,
 * presses a button, refuses, or starts and stops the timers.
 */
#include "ui/U_QuestionGuard.h"

#include <QAbstractButton>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>

namespace nelvo {

TQuestionGuard::TQuestionGuard(QDialog* dialog, QAbstractButton* yes, QAbstractButton* no,
                               TQuestionButton enter, TQuestionButton escape, int refusal,
                               std::function<void(int secondsLeft)> secondsLeft)
    : QObject(dialog),
      Dialog_(dialog),
      Yes_(yes),
      No_(no),
      Escape_(escape),
      Refusal_(refusal),
      SecondsLeft_(std::move(secondsLeft)),
      Ticks_(new QTimer(this)),
      Unlock_(new QTimer(this)),
      Timer_(*this, enter, escape) {
    Ticks_->setObjectName(QStringLiteral("Timer"));
    Ticks_->setInterval(static_cast<int>(QuestionTickInterval.count()));
    Ticks_->setTimerType(Qt::PreciseTimer);
    connect(Ticks_, &QTimer::timeout, this, &TQuestionGuard::Tick);
    Unlock_->setSingleShot(true);
    Unlock_->setTimerType(Qt::PreciseTimer);
    connect(Unlock_, &QTimer::timeout, this, &TQuestionGuard::Tick);
    // Key presses reach the focused button first: every button is watched, not only the dialog.
    Dialog_->installEventFilter(this);
    for (QAbstractButton* button : {Yes_, No_})
        if (button != nullptr) button->installEventFilter(this);
    // The buttons start disabled, so nothing can be clicked until the timer opens input.
    SetInputOpen(false);
}

void TQuestionGuard::SetInputOpen(bool open) {
    Yes_->setEnabled(open);
    No_->setEnabled(open);
    // The focus goes to the button that Escape presses, so the focus is never left on the other
    // answer.
    if (open) (Escape_ == TQuestionButton::Yes ? Yes_ : No_)->setFocus();
}

void TQuestionGuard::ShowSecondsLeft(int seconds) {
    if (SecondsLeft_) SecondsLeft_(seconds);
}

void TQuestionGuard::Press(TQuestionButton button) {
    (button == TQuestionButton::Yes ? Yes_ : No_)->click();
}

void TQuestionGuard::Refuse() {
    // done ends the dialog's exec with the refusal result, as if that answer had been given.
    Dialog_->done(Refusal_);
}

void TQuestionGuard::StartTimers(std::chrono::milliseconds unlockAfter) {
    Unlock_->start(static_cast<int>(unlockAfter.count()));
    Ticks_->start();
}

void TQuestionGuard::RestartUnlock(std::chrono::milliseconds unlockAfter) {
    // start() on a running QTimer restarts it, so the input delay is counted again from this
    // moment.
    Unlock_->start(static_cast<int>(unlockAfter.count()));
}

void TQuestionGuard::StopTimers() {
    Ticks_->stop();
    Unlock_->stop();
}

bool TQuestionGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            // Other keys go on to their target. Enter and Escape are consumed here, so neither the
            // focused button nor QDialog's own key handling can answer.
            if (!enter && key->key() != Qt::Key_Escape) break;
            key->accept();
            // The auto-repeat flag is passed on so the timer can tell a held key from a new press.
            Timer_.Key(enter ? TAnswerKey::Enter : TAnswerKey::Escape, key->isAutoRepeat());
            return true;
        }
        case QEvent::Show:
            // The window system showing it again (after a desktop switch) starts nothing anew.
            if (watched == Dialog_ && !event->spontaneous()) Timer_.Shown();
            break;
        case QEvent::Hide:
            if (watched == Dialog_ && !event->spontaneous()) Timer_.Hidden();
            break;
        case QEvent::WindowStateChange:
            // The window is restored only when Minimised returns true, and that is done in a
            // zero-delay single shot so it runs after this event has been handled.
            if (watched == Dialog_ && (Dialog_->windowState() & Qt::WindowMinimized) &&
                Timer_.Minimised())
                QTimer::singleShot(0, Dialog_, [dialog = Dialog_] {
                    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
                    dialog->show();
                    dialog->raise();
                    dialog->activateWindow();
                });
            break;
        case QEvent::WindowActivate:
            // Only the dialog's own activation counts; the watched buttons' events are ignored
            // here.
            if (watched == Dialog_) Timer_.Activated();
            break;
        default:
            break;
    }
    // Returning the base result lets every event, including the ones reported to the timer, still
    // reach its target.
    return QObject::eventFilter(watched, event);
}

}  // namespace nelvo
