/*
 * Splits the memo's text into trimmed domain lines and writes lines back joined by "\r\n". The
 * memo and save button are children of the parent window, placed and shown through it, and the
 * button is recognised by its id firstId + 1.
 */
#include "ui/win32/Fr_CommonSettings_win32.h"

#include <commctrl.h>

namespace nelvo::ui {

std::vector<std::string> SplitLines(const std::string& text) {
    constexpr char Blank[] = " \t\r";
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // When no newline is left the length is npos, so substr takes the rest of the text.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        const std::size_t first = line.find_first_not_of(Blank);
        // A line of only blanks becomes an empty string, and "  a.ru \r" gives "a.ru". Text that
        // ends in "\n" ends the result with one empty line.
        lines.push_back(first == std::string::npos
                            ? std::string()
                            : line.substr(first, line.find_last_not_of(Blank) - first + 1));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

TFrmCommonSettings::TFrmCommonSettings(IFrameParent& parent, int firstId)
    : Parent_(parent), FirstId_(firstId) {
    // No word wrap: a domain is one line, however long.
    memo_Domains = Parent_.AddFrameControl(WC_EDITW, "",
                                           ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
                                               ES_WANTRETURN | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP,
                                           firstId, WS_EX_CLIENTEDGE);
    btn_Save =
        Parent_.AddFrameControl(WC_BUTTONW, "Сохранить", BS_PUSHBUTTON | WS_TABSTOP, firstId + 1);
}

std::vector<std::string> TFrmCommonSettings::Lines() const {
    return SplitLines(Parent_.ControlText(memo_Domains));
}

void TFrmCommonSettings::ShowLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // A multiline edit control breaks its lines at "\r\n", so that is the separator.
        if (!text.empty()) text += "\r\n";
        text += line;
    }
    Parent_.SetControlText(memo_Domains, text);
}

void TFrmCommonSettings::Layout(const TArea& area) const {
    constexpr int ButtonHeight = 25, ButtonWidth = 100, Gap = 4;
    // The memo leaves 29 pixels under it for the button. In a 400 by 300 area the memo is 400 by
    // 271, and the button sits at (300, 275) from the area's corner.
    Parent_.PlaceFrameControl(memo_Domains, area.X, area.Y, area.Width,
                              area.Height - ButtonHeight - Gap);
    Parent_.PlaceFrameControl(btn_Save, area.X + area.Width - ButtonWidth,
                              area.Y + area.Height - ButtonHeight, ButtonWidth, ButtonHeight);
}

void TFrmCommonSettings::Show(bool page) const {
    ::ShowWindow(memo_Domains, page ? SW_SHOW : SW_HIDE);
    ::ShowWindow(btn_Save, page ? SW_SHOW : SW_HIDE);
}

}  // namespace nelvo::ui
