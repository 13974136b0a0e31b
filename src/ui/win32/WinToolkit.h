// The Windows side of the main thread's service (shell/U_MainThread.h): a message-only window
// that runs the calls other threads queue, the main loop with its poll, the keyboard path of our
// own windows (a question sees Enter and Escape wherever the focus is) and the message box.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "shell/U_MainThread.h"

namespace nelvo::ui {

class TWinToolkit : public IWindowToolkit {
public:
    // On the thread that will own every window; throws Exception when the window system cannot be
    // reached (no desktop).
    TWinToolkit();
    ~TWinToolkit() override;
    TWinToolkit(const TWinToolkit&) = delete;
    TWinToolkit& operator=(const TWinToolkit&) = delete;

    bool OnMainThread() const override;
    void Post(std::function<void()> call) override;
    void ServeQueued() override;
    TModalResult MessageBox(const TThreadMessageDlg& dialog) override;

    // The main loop: runs poll every pollMs (inside a dialog's own loop too) until it returns
    // false; an exception of poll ends the loop and passes on.
    void RunLoop(int pollMs, const std::function<bool()>& poll);
    // True once the main loop was asked to end: nested loops end too.
    bool Ending() const { return Ending_; }

    // One message of any of our loops: a form's keyboard first, then dialog navigation, then the
    // window's own procedure.
    static void Dispatch(MSG& msg);

private:
    static LRESULT CALLBACK QueueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void RunCalls();
    void Poll();

    DWORD Thread_;
    HWND Queue_ = nullptr;
    std::mutex Lock_;
    std::deque<std::function<void()>> Calls_;  // guarded by Lock_
    std::function<bool()> Poll_;
    std::exception_ptr PollError_;
    bool Ending_ = false;
};

// The message box drawn by the system (a task dialog with our Russian button texts when the system
// has one, else the plain message box with the nearest buttons), on top of every window.
TModalResult WinMessageBox(const TThreadMessageDlg& dialog);

}  // namespace nelvo::ui
