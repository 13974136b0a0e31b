// A message box of our own drawing that blocks no other window: an icon, the text (plain, sized to
// fit), an optional line under it and a row of buttons, above every window and out of the task
// bar. The system's boxes run a loop of their own and take the keyboard from every other window
// until closed; these stay open beside the questions a page raises meanwhile. Main thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/win32/WinWindow.h"

namespace nelvo::ui {

class TBoxWindow : public TWinWindow {
public:
    // icon: a system icon (IDI_QUESTION, IDI_INFORMATION, IDI_WARNING); buttons left to right,
    // the default one has the focus; a line under the text when withLine.
    TBoxWindow(const std::string& caption, const std::string& text, const wchar_t* icon,
               const std::vector<std::string>& buttons, int defaultButton, bool withLine);
    ~TBoxWindow() override;

    // Centred above every window, and made the active one.
    void Show();
    // Closed: by a button, the close box or the box's own decision.
    bool Closed() const { return Closed_; }
    // Called once when the box closes, with the button's index (-1: the close box).
    void SetOnClosed(std::function<void(int button)> onClosed) { OnClosed_ = std::move(onClosed); }

protected:
    void Close(int button);
    void SetLine(const std::string& text);
    HWND Button(int index) const { return Buttons_.at(static_cast<std::size_t>(index)); }
    int ButtonCount() const { return static_cast<int>(Buttons_.size()); }
    virtual void OnShown() {}
    virtual void OnClosing() {}
    void Layout() override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Measure();

    bool Closed_ = false;
    bool WithLine_;
    int Default_;
    int TextWidth_ = 0;   // at 96 dpi
    int TextHeight_ = 0;  // at 96 dpi
    std::wstring Message_;
    HWND Icon_ = nullptr;
    HWND Text_ = nullptr;
    HWND Line_ = nullptr;
    std::vector<HWND> Buttons_;
    std::function<void(int)> OnClosed_;
};

// A box with the text and "ОК".
class TNoticeBox : public TBoxWindow {
public:
    TNoticeBox(const std::string& caption, const std::string& text, bool warning);
};

}  // namespace nelvo::ui
