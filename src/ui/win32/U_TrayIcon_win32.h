// The program's icon in the notification area (Shell_NotifyIconW): the program's icon or the error
// icon, the program's title as its tip, its mouse events sent to a window of ours as one message.
// Shown and hidden on request; added again when Explorer starts anew (its "TaskbarCreated"
// broadcast), since a new Explorer knows no icon of the one before. Main thread only.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

namespace nelvo::ui {

class TTrayIcon {
public:
    // window receives callbackMessage with the mouse message in lParam. Hidden at first.
    TTrayIcon(HWND window, UINT callbackMessage, const std::string& tip);
    ~TTrayIcon();  // removes the icon
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    void SetError(bool error);
    void Show(bool shown);
    bool Shown() const { return Shown_; }
    // The message every top-level window gets when Explorer (and its notification area) starts.
    static UINT TaskbarCreatedMessage();
    // Explorer started anew: the icon is added again when it is to be shown.
    void Restore();

private:
    NOTIFYICONDATAW Data() const;
    void Add();
    void Remove();

    HWND Window_;
    UINT Callback_;
    std::wstring Tip_;
    HICON Icon_ = nullptr;  // shared resource icons: not destroyed
    bool Shown_ = false;
    bool Added_ = false;
};

}  // namespace nelvo::ui
