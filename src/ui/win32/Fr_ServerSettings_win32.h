// The frame of one listener's port on the settings page: a caption, the port as typed (digits
// only, at most 5) and the developer's test button. The checks are the main window's model's.
#pragma once

#include <windows.h>

#include <string>

#include "ui/win32/WinFrame.h"

namespace nelvo::ui {

class TFrmServerSettings {
public:
    // The edit gets id firstId, the test button firstId + 1.
    TFrmServerSettings(IFrameParent& parent, const std::string& caption, int firstId);

    std::string PortText() const;
    void ShowPortText(const std::string& text);
    // One row at the top of area.
    void Layout(const TArea& area) const;
    // The page holding the frame is on screen; the test button only for the developer.
    void Show(bool page, bool dev) const;
    bool IsTestButton(int id) const { return id == FirstId_ + 1; }
    HWND TestButton() const { return btn_CheckPort; }
    bool IsLabel(HWND control) const { return control == lbl_Port; }

private:
    IFrameParent& Parent_;
    int FirstId_;
    HWND lbl_Port = nullptr;
    HWND edt_Port = nullptr;
    HWND btn_CheckPort = nullptr;
};

}  // namespace nelvo::ui
