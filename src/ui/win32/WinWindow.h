// A top-level window of ours drawn with the Windows API: its class, its procedure routed to a C++
// object, the layout in pixels at 96 dpi scaled to the monitor's dpi, the system's message font,
// and child controls made by name. Forms any thread may show (TWinForm) and the main window
// derive it. Main thread only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "shell/U_MainThread.h"

namespace nelvo::ui {

// A font the window owns.
class TFont {
public:
    TFont() = default;
    ~TFont();
    TFont(const TFont&) = delete;
    TFont& operator=(const TFont&) = delete;
    void Reset(HFONT font);
    HFONT Get() const { return Font_; }

private:
    HFONT Font_ = nullptr;
};

class TWinWindow {
public:
    TWinWindow();
    virtual ~TWinWindow();  // destroys the window
    TWinWindow(const TWinWindow&) = delete;
    TWinWindow& operator=(const TWinWindow&) = delete;

    HWND Handle() const { return Window_; }
    // The window of ours that holds hwnd (a child or itself); null when it is none of ours.
    static TWinWindow* Owning(HWND hwnd);

    // Keyboard messages of this window and its children before they are dispatched: true when
    // the window took the message.
    virtual bool PreTranslate(MSG& message);
    // Dialog navigation (Tab, arrows, mnemonics) for this window's controls.
    virtual bool DialogNavigation() const { return true; }

    // Pixels at 96 dpi on the window's monitor.
    int Scale(int pixels) const;
    UINT Dpi() const { return Dpi_; }

protected:
    // Makes the window: client size at 96 dpi, caption, styles, owner (an owned window is not in
    // the task bar). Throws Exception when the system refuses.
    void Create(const std::string& caption, int clientWidth, int clientHeight, DWORD style,
                DWORD exStyle, HWND owner = nullptr);
    // A window never shown that owns the questions: they stay out of the task bar and keep their
    // caption with its icon and close box.
    static HWND HiddenOwner();
    // Changes the client size (at 96 dpi), keeping the window's centre.
    void Resize(int clientWidth, int clientHeight);
    void Centre();
    // A child control: class, text, style (WS_CHILD | WS_VISIBLE added), place at 96 dpi, id;
    // it gets the window's font. The control is placed again by Layout.
    HWND AddControl(const wchar_t* windowClass, const std::string& text, DWORD style, int id,
                    DWORD exStyle = 0);
    void Place(HWND control, int x, int y, int width, int height) const;
    void SetText(HWND control, const std::string& text) const;
    std::string Text(HWND control) const;

    // Places the controls for the current dpi (after Create and when the dpi changes).
    virtual void Layout() {}
    // The window's own messages; the base handles the dpi change and the font.
    virtual LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

    HFONT MessageFont() const { return Font_.Get(); }
    // The message font at a height in pixels at 96 dpi, bold or not; owned by the caller's TFont.
    HFONT MakeFont(int pixels, bool bold) const;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void MakeMessageFont();

    HWND Window_ = nullptr;
    UINT Dpi_ = 96;
    int ClientWidth_ = 0;   // at 96 dpi
    int ClientHeight_ = 0;  // at 96 dpi
    TFont Font_;
    std::vector<HWND> Controls_;
};

// A window any thread may show modally (see TThreadFormCore): the toolkit's modal loop on the main
// thread, shown on top of every window for a worker, closed through CloseWith.
class TWinForm : public TWinWindow, public TThreadFormCore {
public:
    TWinForm();
    ~TWinForm() override;
    bool OnOwnThread() const override;

protected:
    // Shown and hidden by the form's own doing (not a desktop switch's).
    virtual void OnShown() {}
    virtual void OnHidden() {}
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void ShowFromThread() override;
    void CloseWith(int r) override;

private:
    int ExecModal() override;
    void ShowOnTop();

    DWORD Thread_;
    bool Closed_ = false;
    int Result_ = 0;
};

// Frees a form from any thread; off the main thread the freeing runs on the main thread and the
// caller waits for it.
void FreeThreadSafe(TWinForm* form);
struct TFreeThreadSafe {
    void operator()(TWinForm* form) const { FreeThreadSafe(form); }
};

}  // namespace nelvo::ui
