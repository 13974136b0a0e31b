#include "ui/win32/WinQuestionGuard.h"

#include <algorithm>

namespace nelvo::ui {

namespace {

enum : UINT_PTR { TickTimer = 0x4E51, UnlockTimer = 0x4E52 };  // ids no control of ours takes

}  // namespace

TWinQuestionGuard::TWinQuestionGuard(TQuestionButton enter, TQuestionButton escape,
                                     TActions actions)
    : Actions_(std::move(actions)), Timer_(*this, enter, escape) {}

TWinQuestionGuard::~TWinQuestionGuard() {
    StopTimers();
}

void TWinQuestionGuard::Attach(HWND window, HWND yes, HWND no) {
    Window_ = window;
    Yes_ = yes;
    No_ = no;
    SetInputOpen(false);
}

bool TWinQuestionGuard::PreTranslate(const MSG& message) {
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

bool TWinQuestionGuard::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_TIMER:
            if (wParam != TickTimer && wParam != UnlockTimer) return false;
            if (wParam == UnlockTimer) ::KillTimer(Window_, UnlockTimer);
            Timer_.Tick();
            return true;
        case WM_ACTIVATE: {
            // Only coming back to the front locks the input: the window system repeats the
            // activation of a window that is active already (a raise, a click on it).
            const bool active = LOWORD(wParam) != WA_INACTIVE;
            if (active && !Active_ && Timer_.OnScreen()) Timer_.Activated();
            Active_ = active;
            return false;  // the window's own activation handling goes on
        }
        default:
            return false;
    }
}

void TWinQuestionGuard::SetInputOpen(bool open) {
    ::EnableWindow(Yes_, open);
    ::EnableWindow(No_, open);
    // The keyboard starts from the safe answer. Only in the active window: moving the focus into
    // an inactive one activates it, taking the front from another question, which then locks and
    // takes it back a second later, each question locking the other for good.
    if (open && ::GetActiveWindow() == Window_) ::SetFocus(No_);
}

void TWinQuestionGuard::ShowSecondsLeft(int seconds) {
    if (Actions_.SecondsLeft) Actions_.SecondsLeft(seconds);
}

void TWinQuestionGuard::Press(TQuestionButton button) {
    if (Actions_.Press) Actions_.Press(button);
}

void TWinQuestionGuard::Refuse() {
    if (Actions_.Refuse) Actions_.Refuse();
}

void TWinQuestionGuard::StartTimers(std::chrono::milliseconds unlockAfter) {
    ::SetTimer(Window_, TickTimer, static_cast<UINT>(QuestionTickInterval.count()), nullptr);
    RestartUnlock(unlockAfter);
}

void TWinQuestionGuard::RestartUnlock(std::chrono::milliseconds unlockAfter) {
    ::SetTimer(Window_, UnlockTimer, static_cast<UINT>(std::max<long long>(1, unlockAfter.count())),
               nullptr);
}

void TWinQuestionGuard::StopTimers() {
    if (!Window_) return;
    ::KillTimer(Window_, TickTimer);
    ::KillTimer(Window_, UnlockTimer);
}

}  // namespace nelvo::ui
