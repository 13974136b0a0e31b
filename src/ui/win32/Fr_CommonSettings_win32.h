// The frame of the trusted domains on the settings page: one domain a line, and the button that
// saves only them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ui/win32/WinFrame.h"

namespace nelvo::ui {

class TFrmCommonSettings {
public:
    // The memo gets id firstId, the save button firstId + 1.
    TFrmCommonSettings(IFrameParent& parent, int firstId);

    // The lines as typed, each without the white space around it.
    std::vector<std::string> Lines() const;
    void ShowLines(const std::vector<std::string>& lines);
    // The memo fills area above the button row.
    void Layout(const TArea& area) const;
    void Show(bool page) const;
    bool IsSaveButton(int id) const { return id == FirstId_ + 1; }

private:
    IFrameParent& Parent_;
    int FirstId_;
    HWND memo_Domains = nullptr;
    HWND btn_Save = nullptr;
};

// The lines of an edit's text ("\r\n" or "\n" between them), each trimmed of white space.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace nelvo::ui
