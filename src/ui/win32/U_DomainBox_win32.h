// The domain question on screen: the text of the question, "Да" and "Нет" with "Нет" the default,
// and the guards of every question (TQuestionTimer: no answer in its first second or after it
// comes back to the front, Enter and Escape both refuse wherever the focus is, 30 s then "Нет").
// It blocks no other window: a box with a loop of its own would take the keyboard from every key
// question raised meanwhile. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "questions/U_QuestionTimer.h"
#include "ui/win32/U_BoxWindow_win32.h"

namespace nelvo::ui {

class TDomainBox : public TBoxWindow, private IQuestionView {
public:
    // done gets the answer once, true for "Да" only; the box is closed (hidden) by then.
    TDomainBox(const std::string& text, std::function<void(bool yes)> done);
    ~TDomainBox() override;

    void UpdateTime() { Timer_.Tick(); }
    bool InputOpen() const { return Timer_.InputOpen(); }
    // Closes the box as refused (the window goes).
    void Refuse() override;

private:
    bool PreTranslate(MSG& message) override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnShown() override;
    void OnClosing() override;

    // IQuestionView
    void SetInputOpen(bool open) override;
    void ShowSecondsLeft(int seconds) override;
    void Press(TQuestionButton button) override;
    void StartTimers(std::chrono::milliseconds unlockAfter) override;
    void RestartUnlock(std::chrono::milliseconds unlockAfter) override;
    void StopTimers() override;

    TQuestionTimer Timer_;
};

}  // namespace nelvo::ui
