// The domain question on screen: the text of the question, "Да" and "Нет" with "Нет" the default,
// and the guards of every question (TQuestionTimer: no answer in its first second or after it
// comes back to the front, Enter and Escape both refuse wherever the focus is, 30 s then "Нет").
// It blocks no other window: a box with a loop of its own would take the keyboard from every key
// question raised meanwhile. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "ui/win32/U_BoxWindow_win32.h"
#include "ui/win32/WinQuestionGuard.h"

namespace nelvo::ui {

class TDomainBox : public TBoxWindow {
public:
    // done gets the answer once, true for "Да" only; the box is closed (hidden) by then.
    TDomainBox(const std::string& text, std::function<void(bool yes)> done);
    ~TDomainBox() override;

    void UpdateTime() { Guard_.Tick(); }
    bool InputOpen() const { return Guard_.InputOpen(); }
    // Closes the box as refused (the window goes).
    void Refuse();

private:
    bool PreTranslate(MSG& message) override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnShown() override;
    void OnClosing() override;

    TWinQuestionGuard Guard_;
};

}  // namespace nelvo::ui
