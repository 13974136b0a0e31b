// What a frame of controls needs from the window that holds it: its controls are the window's
// own children (so that the window's keyboard navigation and notifications reach them), made and
// placed in pixels at 96 dpi through the window.
#pragma once

#include <windows.h>

#include <string>

namespace nelvo::ui {

class IFrameParent {
public:
    virtual ~IFrameParent() = default;
    virtual HWND AddFrameControl(const wchar_t* windowClass, const std::string& text, DWORD style,
                                 int id, DWORD exStyle = 0) = 0;
    virtual void PlaceFrameControl(HWND control, int x, int y, int width, int height) const = 0;
    virtual void SetControlText(HWND control, const std::string& text) const = 0;
    virtual std::string ControlText(HWND control) const = 0;
};

// A rectangle in pixels at 96 dpi.
struct TArea {
    int X = 0, Y = 0, Width = 0, Height = 0;
};

}  // namespace nelvo::ui
