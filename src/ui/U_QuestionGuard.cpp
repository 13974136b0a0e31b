#include "ui/U_QuestionGuard.h"

#include <QAbstractButton>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>

namespace nelvo {

namespace {

TDialogClock& Clock() {
    static TDialogClock clock;
    return clock;
}

}  // namespace

void SetDialogClock(TDialogClock clock) {
    Clock() = std::move(clock);
}

std::chrono::steady_clock::time_point DialogNow() {
    const TDialogClock& clock = Clock();
    return clock ? clock() : std::chrono::steady_clock::now();
}

TQuestionGuard::TQuestionGuard(QDialog* dialog, QAbstractButton* enter, QAbstractButton* escape,
                               std::vector<QAbstractButton*> buttons, int refusal,
                               std::function<void(int secondsLeft)> secondsLeft)
    : QObject(dialog),
      Dialog_(dialog),
      Enter_(enter),
      Escape_(escape),
      Buttons_(std::move(buttons)),
      Refusal_(refusal),
      SecondsLeft_(std::move(secondsLeft)),
      Timer_(new QTimer(this)),
      Unlock_(new QTimer(this)) {
    Timer_->setObjectName(QStringLiteral("Timer"));
    Timer_->setInterval(1000);
    Timer_->setTimerType(Qt::PreciseTimer);
    connect(Timer_, &QTimer::timeout, this, &TQuestionGuard::Tick);
    Unlock_->setSingleShot(true);
    Unlock_->setTimerType(Qt::PreciseTimer);
    connect(Unlock_, &QTimer::timeout, this, &TQuestionGuard::Tick);
    // Key presses reach the focused button first: every button is watched, not only the dialog.
    Dialog_->installEventFilter(this);
    for (QAbstractButton* button : Buttons_) button->installEventFilter(this);
    SetInputOpen(false);
}

void TQuestionGuard::Start() {
    OnScreen_ = true;
    StartTime_ = DialogNow();
    Lock();
    Timer_->start();
    Tick();
}

void TQuestionGuard::Stop() {
    OnScreen_ = false;
    Timer_->stop();
    Unlock_->stop();
}

void TQuestionGuard::Lock() {
    LockedAt_ = DialogNow();
    SetInputOpen(false);
    Unlock_->start(static_cast<int>(QuestionInputDelay.count()));
}

void TQuestionGuard::SetInputOpen(bool open) {
    InputOpen_ = open;
    for (QAbstractButton* button : Buttons_) button->setEnabled(open);
    // Locked buttons lose the focus; once open, the refusal has it, so that the keyboard always
    // starts from the safe answer.
    if (open) Escape_->setFocus();
}

void TQuestionGuard::Tick() {
    if (!OnScreen_) return;
    const auto now = DialogNow();
    if (!InputOpen_ && now - LockedAt_ >= QuestionInputDelay) SetInputOpen(true);
    const auto elapsed = std::max(now - StartTime_, std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (seconds >= QuestionAnswerSeconds) {
        Stop();
        Dialog_->done(Refusal_);
        return;
    }
    if (SecondsLeft_) SecondsLeft_(QuestionAnswerSeconds - static_cast<int>(seconds));
}

bool TQuestionGuard::Key(QEvent* event) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (!enter && key->key() != Qt::Key_Escape) return false;
    key->accept();
    if (InputOpen_ && !key->isAutoRepeat()) (enter ? Enter_ : Escape_)->click();
    return true;
}

bool TQuestionGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
            return Key(event);
        case QEvent::Show:
            // The window system showing it again (after a desktop switch) starts nothing anew.
            if (watched == Dialog_ && !event->spontaneous() && !OnScreen_) Start();
            break;
        case QEvent::Hide:
            if (watched == Dialog_ && !event->spontaneous() && OnScreen_) Stop();
            break;
        case QEvent::WindowStateChange:
            // Minimised, a question is in no task bar and cannot be found again until it refuses
            // by itself; some window managers minimise whatever the window's hints ask for.
            if (watched == Dialog_ && OnScreen_ && (Dialog_->windowState() & Qt::WindowMinimized))
                QTimer::singleShot(0, Dialog_, [dialog = Dialog_] {
                    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
                    dialog->show();
                    dialog->raise();
                    dialog->activateWindow();
                });
            break;
        case QEvent::WindowActivate:
            // Coming back to the front under the user's typing is like appearing anew.
            if (watched == Dialog_ && OnScreen_) Lock();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace nelvo
