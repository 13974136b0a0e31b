#include "ui/win32/U_DomainBox_win32.h"

#include <algorithm>

#include "questions/U_DomainQuestion.h"

namespace nelvo::ui {

namespace {

enum : int { YesButton = 0, NoButton = 1 };
enum : UINT_PTR { TickTimer = 1, UnlockTimer = 2 };

}  // namespace

TDomainBox::TDomainBox(const std::string& text, std::function<void(bool yes)> done)
    : TBoxWindow(DomainQuestionCaption, text, IDI_QUESTION, {DomainQuestionYes, DomainQuestionNo},
                 NoButton, true),
      Timer_(*this, TQuestionButton::No, TQuestionButton::No) {
    SetOnClosed([done = std::move(done)](int button) { done(button == YesButton); });
    SetInputOpen(false);
}

TDomainBox::~TDomainBox() {
    StopTimers();
}

void TDomainBox::OnShown() {
    Timer_.Shown();
}

void TDomainBox::OnClosing() {
    Timer_.Hidden();
    StopTimers();
}

LRESULT TDomainBox::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam == UnlockTimer) ::KillTimer(Handle(), UnlockTimer);
            if (wParam == TickTimer || wParam == UnlockTimer) {
                Timer_.Tick();
                return 0;
            }
            break;
        case WM_ACTIVATE:
            if (LOWORD(wParam) != WA_INACTIVE && Timer_.OnScreen()) Timer_.Activated();
            break;
        case WM_COMMAND:
            // A click reaches only an enabled button; the keys are taken before they become
            // commands.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) return 0;
            break;
        default:
            break;
    }
    return TBoxWindow::OnMessage(message, wParam, lParam);
}

// Enter and Escape mean "Нет" wherever the focus is; the keys never reach a control.
bool TDomainBox::PreTranslate(MSG& message) {
    const bool enter = message.wParam == VK_RETURN, escape = message.wParam == VK_ESCAPE;
    switch (message.message) {
        case WM_KEYDOWN:
            if (!enter && !escape) return false;
            Timer_.Key(enter ? TAnswerKey::Enter : TAnswerKey::Escape,
                       (message.lParam & (1L << 30)) != 0);
            return true;
        case WM_KEYUP:
            return enter || escape;
        case WM_CHAR:
            return message.wParam == L'\r' || message.wParam == 0x1B;
        default:
            return false;
    }
}

// --- what the timer asks ---

void TDomainBox::SetInputOpen(bool open) {
    ::EnableWindow(Button(YesButton), open);
    ::EnableWindow(Button(NoButton), open);
    if (open) ::SetFocus(Button(NoButton));  // the keyboard starts from the safe answer
}

void TDomainBox::ShowSecondsLeft(int seconds) {
    SetLine(QuestionTimerLine(seconds));
}

void TDomainBox::Press(TQuestionButton button) {
    Close(button == TQuestionButton::Yes ? YesButton : NoButton);
}

void TDomainBox::Refuse() {
    Close(NoButton);
}

void TDomainBox::StartTimers(std::chrono::milliseconds unlockAfter) {
    ::SetTimer(Handle(), TickTimer, static_cast<UINT>(QuestionTickInterval.count()), nullptr);
    RestartUnlock(unlockAfter);
}

void TDomainBox::RestartUnlock(std::chrono::milliseconds unlockAfter) {
    ::SetTimer(Handle(), UnlockTimer,
               static_cast<UINT>(std::max<long long>(1, unlockAfter.count())), nullptr);
}

void TDomainBox::StopTimers() {
    ::KillTimer(Handle(), TickTimer);
    ::KillTimer(Handle(), UnlockTimer);
}

}  // namespace nelvo::ui
