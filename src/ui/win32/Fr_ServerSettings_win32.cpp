/*
 * A row with a caption, a port edit limited to five digits and a test button. The port goes in and
 * out as plain text, and the test button appears only when both the page and the developer flag
 * are on.
 */
#include "ui/win32/Fr_ServerSettings_win32.h"

#include <commctrl.h>

namespace nelvo::ui {

namespace {

constexpr int PortDigits = 5;

}  // namespace

TFrmServerSettings::TFrmServerSettings(IFrameParent& parent, const std::string& caption,
                                       int firstId)
    : Parent_(parent), FirstId_(firstId) {
    // The caption takes id 0; only the edit and the button are matched by id.
    lbl_Port = Parent_.AddFrameControl(WC_STATICW, caption, SS_NOPREFIX | SS_CENTERIMAGE, 0);
    edt_Port = Parent_.AddFrameControl(WC_EDITW, "", ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP,
                                       firstId, WS_EX_CLIENTEDGE);
    ::SendMessageW(edt_Port, EM_SETLIMITTEXT, PortDigits, 0);
    btn_CheckPort =
        Parent_.AddFrameControl(WC_BUTTONW, "Тест", BS_PUSHBUTTON | WS_TABSTOP, firstId + 1);
}

std::string TFrmServerSettings::PortText() const {
    return Parent_.ControlText(edt_Port);
}

void TFrmServerSettings::ShowPortText(const std::string& text) {
    Parent_.SetControlText(edt_Port, text);
}

void TFrmServerSettings::Layout(const TArea& area) const {
    Parent_.PlaceFrameControl(lbl_Port, area.X + 4, area.Y + 4, 52, 22);
    Parent_.PlaceFrameControl(edt_Port, area.X + 60, area.Y + 4, 72, 22);
    // At y + 3 with height 24, the button reaches one pixel above and below the 22-pixel edit
    // beside it.
    Parent_.PlaceFrameControl(btn_CheckPort, area.X + 140, area.Y + 3, 64, 24);
}

void TFrmServerSettings::Show(bool page, bool dev) const {
    ::ShowWindow(lbl_Port, page ? SW_SHOW : SW_HIDE);
    ::ShowWindow(edt_Port, page ? SW_SHOW : SW_HIDE);
    ::ShowWindow(btn_CheckPort, page && dev ? SW_SHOW : SW_HIDE);
}

}  // namespace nelvo::ui
