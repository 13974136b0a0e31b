/*
 * Builds a box from an icon, the text, an optional line and buttons, then measures the text with
 * the window's font at its DPI and sizes the window to fit. Layout then places the controls in
 * 96-dpi units. Clicks, Enter, Escape and the close box all end in Close, which hides the window
 * and hands the button index to the closing handler once. Subclasses hook in through OnShown and
 * OnClosing.
 */
#include "ui/win32/U_BoxWindow_win32.h"

#include <commctrl.h>

#include <algorithm>

#include "platform/win32/WinText.h"

namespace nelvo::ui {

namespace {

// The box as laid out, in pixels at 96 dpi.
constexpr int Margin = 12;
constexpr int IconSize = 32;
constexpr int TextLeft = Margin + IconSize + Margin;
constexpr int TextMaxWidth = 420;
constexpr int TextMinWidth = 200;
constexpr int LineHeight = 20;
constexpr int ButtonWidth = 88;
constexpr int ButtonHeight = 25;
constexpr int ButtonGap = 8;
// Button i gets id 1000 + i, well clear of IDOK and IDCANCEL, so OnMessage can tell a button's
// click from the dialog keys.
constexpr int FirstButtonId = 1000;

}  // namespace

TBoxWindow::TBoxWindow(const std::string& caption, const std::string& text, const wchar_t* icon,
                       const std::vector<std::string>& buttons, int defaultButton, bool withLine)
    : WithLine_(withLine), Default_(defaultButton), Message_(platform::win::Widen(text)) {
    // Only the close box: minimised, a window out of the task bar could not be found again.
    Create(caption, 300, 120, WS_POPUP | WS_CAPTION | WS_SYSMENU,
           WS_EX_TOPMOST | WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, HiddenOwner());
    Icon_ = AddControl(WC_STATICW, "", SS_ICON | SS_REALSIZEIMAGE, 0);
    ::SendMessageW(Icon_, STM_SETICON, reinterpret_cast<WPARAM>(::LoadIconW(nullptr, icon)), 0);
    // Plain text: what a page sent is shown as it is, an "&" too.
    Text_ = AddControl(WC_STATICW, text, SS_NOPREFIX | SS_LEFT, 0);
    if (withLine) Line_ = AddControl(WC_STATICW, "", SS_NOPREFIX | SS_LEFT, 0);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const bool isDefault = static_cast<int>(i) == defaultButton;
        Buttons_.push_back(AddControl(WC_BUTTONW, buttons[i],
                                      (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP,
                                      FirstButtonId + static_cast<int>(i)));
    }
    // Measure counts the buttons to get the width, so it runs after they are all added.
    Measure();
}

TBoxWindow::~TBoxWindow() = default;

// The text's size at the current font, wrapped at the widest line the box allows.
void TBoxWindow::Measure() {
    HDC dc = ::GetDC(Text_);
    HGDIOBJ former = ::SelectObject(dc, MessageFont());
    RECT need{0, 0, Scale(TextMaxWidth), 0};
    ::DrawTextW(dc, Message_.c_str(), static_cast<int>(Message_.size()), &need,
                DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    ::SelectObject(dc, former);
    ::ReleaseDC(Text_, dc);
    const int dpi = static_cast<int>(Dpi());
    // DrawTextW measures in device pixels at the scaled maximum width, and MulDiv brings the
    // result back to 96 dpi. At 144 dpi, a text 600 pixels wide and 45 high gives 404 by 32 once
    // the slack is added; then the 200 and 32 minimums apply.
    TextWidth_ = std::max(TextMinWidth, ::MulDiv(need.right - need.left, 96, dpi) + 4);
    TextHeight_ = std::max(IconSize, ::MulDiv(need.bottom - need.top, 96, dpi) + 2);
    const int buttons = static_cast<int>(Buttons_.size());
    // The window takes the wider of the text column and the button row. With that text and two
    // buttons, 56 + 404 + 12 = 472 against 12 + 176 + 8 + 12 = 208, so the width is 472.
    const int width = std::max(TextLeft + TextWidth_ + Margin,
                               Margin + buttons * ButtonWidth + (buttons - 1) * ButtonGap + Margin);
    const int height =
        Margin + TextHeight_ + (WithLine_ ? LineHeight : 0) + Margin + ButtonHeight + Margin;
    Resize(width, height);
}

void TBoxWindow::Layout() {
    if (Buttons_.empty()) return;  // still being made
    RECT client{};
    ::GetClientRect(Handle(), &client);
    // The client width is turned back into 96-dpi units, the units of every constant placed here.
    const int width = ::MulDiv(client.right, 96, static_cast<int>(Dpi()));
    Place(Icon_, Margin, Margin, IconSize, IconSize);
    Place(Text_, TextLeft, Margin, TextWidth_, TextHeight_);
    int y = Margin + TextHeight_;
    if (Line_) {
        Place(Line_, TextLeft, y, TextWidth_, LineHeight);
        y += LineHeight;
    }
    y += Margin;
    // The buttons are right-aligned: at width 472 with two buttons, the first starts at 472 - 12 -
    // 176 - 8 = 276.
    int x = width - Margin - ButtonCount() * ButtonWidth - (ButtonCount() - 1) * ButtonGap;
    for (HWND button : Buttons_) {
        Place(button, x, y, ButtonWidth, ButtonHeight);
        x += ButtonWidth + ButtonGap;
    }
}

void TBoxWindow::Show() {
    Centre();
    ::SetWindowPos(Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::SetForegroundWindow(Handle());
    // Button() uses at(), so the default index is range-checked first; one out of range gets no
    // focus.
    if (Default_ >= 0 && Default_ < ButtonCount()) ::SetFocus(Button(Default_));
    OnShown();
}

void TBoxWindow::SetLine(const std::string& text) {
    if (Line_) SetText(Line_, text);
}

void TBoxWindow::Close(int button) {
    if (Closed_) return;
    Closed_ = true;
    OnClosing();
    ::ShowWindow(Handle(), SW_HIDE);
    // The handler is moved out before it is called, so it runs at most once and the box no longer
    // holds it afterwards.
    if (OnClosed_) std::exchange(OnClosed_, nullptr)(button);
}

LRESULT TBoxWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) >= FirstButtonId &&
                LOWORD(wParam) < FirstButtonId + ButtonCount()) {
                Close(LOWORD(wParam) - FirstButtonId);
                return 0;
            }
            // Enter and Escape as the dialog navigation reports them.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                // Enter answers with the default button's index, and Escape answers like the close
                // box, with -1.
                Close(LOWORD(wParam) == IDOK ? Default_ : -1);
                return 0;
            }
            break;
        case WM_CLOSE:
            Close(-1);
            return 0;
        case WM_SYSCOMMAND:
            // The system uses the low four bits of wParam, hence the mask. Swallowing the minimise
            // keeps the box on screen.
            if ((wParam & 0xFFF0) == SC_MINIMIZE) return 0;
            break;
        case WM_DPICHANGED: {
            const LRESULT result = TWinWindow::OnMessage(message, wParam, lParam);
            // The base handling runs first; then the text is measured again and the window is
            // resized for the new DPI.
            Measure();
            return result;
        }
        default:
            break;
    }
    return TWinWindow::OnMessage(message, wParam, lParam);
}

TNoticeBox::TNoticeBox(const std::string& caption, const std::string& text, bool warning)
    : TBoxWindow(caption, text, warning ? IDI_WARNING : IDI_INFORMATION, {"ОК"}, 0, false) {}

}  // namespace nelvo::ui
