/*
 * Keeps one notification-area icon, with a fixed id, for a window. Data builds the record from the
 * window, the callback message, the current icon and the tip, and Add, Remove and SetError pass
 * that record to Shell_NotifyIconW. Added_ tracks whether the shell holds the icon and Shown_
 * whether it should, so Restore can add the icon again after Explorer restarts.
 */
#include "ui/win32/U_TrayIcon_win32.h"

#include <shellapi.h>

#include <algorithm>

#include "log/U_LogFile.h"
#include "platform/win32/WinText.h"

namespace nelvo::ui {

namespace {

constexpr UINT IconId = 1;

// An icon resource of the program at the notification area's size; the system's when missing.
HICON ResourceIcon(const wchar_t* name) {
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    if (HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), name, IMAGE_ICON, size, size,
                                   LR_DEFAULTCOLOR | LR_SHARED))
        return static_cast<HICON>(icon);
    return ::LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

TTrayIcon::TTrayIcon(HWND window, UINT callbackMessage, const std::string& tip)
    : Window_(window), Callback_(callbackMessage), Tip_(platform::win::Widen(tip)) {
    // Loads the normal icon; nothing is sent to the shell, since the icon is not added yet.
    SetError(false);
}

TTrayIcon::~TTrayIcon() {
    Remove();
}

UINT TTrayIcon::TaskbarCreatedMessage() {
    // The message is registered once, on the first call, and the same id serves every later call.
    static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

NOTIFYICONDATAW TTrayIcon::Data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = Window_;
    data.uID = IconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = Callback_;
    data.hIcon = Icon_;
    // The tip is cut to fit szTip with one place to spare, and the zeroed record leaves that place
    // as the terminator.
    const std::size_t length = std::min(Tip_.size(), std::size(data.szTip) - 1);
    std::copy_n(Tip_.c_str(), length, data.szTip);
    return data;
}

void TTrayIcon::SetError(bool error) {
    // The icon is kept even while it is not added, so the next Add shows the right one.
    Icon_ = ResourceIcon(error ? L"ERROR_ICO" : MAKEINTRESOURCEW(1));
    if (!Added_) return;
    NOTIFYICONDATAW data = Data();
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TTrayIcon::Show(bool shown) {
    Shown_ = shown;
    if (shown)
        Add();
    else
        Remove();
}

void TTrayIcon::Restore() {
    Added_ = false;  // the new Explorer has none of ours
    if (Shown_) Add();
}

// An Explorer that is not running yet refuses; its "TaskbarCreated" brings the icon later.
void TTrayIcon::Add() {
    if (Added_) return;
    NOTIFYICONDATAW data = Data();
    // On failure Added_ stays false, so a later Show or Restore tries again.
    Added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!Added_)
        HostLoger->Log(nullptr, "The tray icon cannot be added yet (no notification area)",
                       llWarning);
}

void TTrayIcon::Remove() {
    if (!Added_) return;
    NOTIFYICONDATAW data = Data();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    Added_ = false;
}

}  // namespace nelvo::ui
