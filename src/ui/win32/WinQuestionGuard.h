// What every question window of ours does with TQuestionTimer, whatever it asks: its two timers,
// Enter and Escape wherever the focus is (a held key's repeat never answers), the input locked
// again when it comes back to the front, and its two answer buttons locked and opened with the
// refusal taking the focus. The window forwards its messages and keys here and supplies what an
// answer, a refusal and the countdown line do. Main thread only.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

#include "questions/U_QuestionTimer.h"

namespace nelvo::ui {

class TWinQuestionGuard : private IQuestionView {
public:
    struct TActions {
        std::function<void(TQuestionButton)> Press;  // Enter, Escape or a button answered
        std::function<void()> Refuse;                // 30 s passed
        std::function<void(int seconds)> SecondsLeft;
    };
    TWinQuestionGuard(TQuestionButton enter, TQuestionButton escape, TActions actions);
    ~TWinQuestionGuard() override;
    TWinQuestionGuard(const TWinQuestionGuard&) = delete;
    TWinQuestionGuard& operator=(const TWinQuestionGuard&) = delete;

    // The window and its answer buttons, once they are made; the buttons start locked.
    void Attach(HWND window, HWND yes, HWND no);

    void Shown() { Timer_.Shown(); }
    void Hidden() { Timer_.Hidden(); }
    void Tick() { Timer_.Tick(); }
    bool InputOpen() const { return Timer_.InputOpen(); }

    // Enter and Escape before they are dispatched: true when taken (they never reach a control).
    bool PreTranslate(const MSG& message);
    // The window's timer and activation messages: true when taken.
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

private:
    void SetInputOpen(bool open) override;
    void ShowSecondsLeft(int seconds) override;
    void Press(TQuestionButton button) override;
    void Refuse() override;
    void StartTimers(std::chrono::milliseconds unlockAfter) override;
    void RestartUnlock(std::chrono::milliseconds unlockAfter) override;
    void StopTimers() override;

    TActions Actions_;
    HWND Window_ = nullptr;
    HWND Yes_ = nullptr;
    HWND No_ = nullptr;
    bool Active_ = false;  // the window is the active one now
    TQuestionTimer Timer_;
};

}  // namespace nelvo::ui
