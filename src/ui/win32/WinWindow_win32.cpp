/*
 * Builds our windows on the Windows API. One class is registered on first use, and after creation
 * each window's procedure is replaced by one that reaches the object's OnMessage through the
 * pointer in its user data. Sizes are kept at 96 dpi and scaled by the window's dpi, which is read
 * per window where the system offers it and from the screen otherwise. A dpi change remakes the
 * message font, adopts the system's proposed frame and lays out again. TWinForm adds topmost
 * showing, its own modal loop and closing once; FreeThreadSafe deletes a form on its own thread or
 * hands the deletion to the main thread.
 */
#include "ui/win32/WinWindow.h"

#include <algorithm>

#include "log/U_LogFile.h"
#include "platform/win32/WinText.h"
#include "tools/QxObject.h"
#include "ui/win32/WinToolkit.h"

namespace nelvo::ui {

namespace {

using platform::win::Narrow;
using platform::win::Widen;

// HiddenOwner uses this name as well, and Owning checks for this class's atom.
constexpr wchar_t WindowClass[] = L"NelvoWindow";

// The per-monitor dpi calls came with Windows 10; older systems scale the whole desktop alike.
struct TDpiCalls {
    // Each pointer stays null when user32 lacks the export, and callers then use the system-wide
    // call instead.
    UINT(WINAPI* ForWindow)(HWND) = nullptr;
    BOOL(WINAPI* AdjustRect)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
    BOOL(WINAPI* Metrics)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
};

// The exports are looked up once; initialization of a function-local static is thread-safe in C++.
const TDpiCalls& DpiCalls() {
    static const TDpiCalls calls = [] {
        TDpiCalls found;
        if (HMODULE user = ::GetModuleHandleW(L"user32.dll")) {
            found.ForWindow = reinterpret_cast<decltype(found.ForWindow)>(
                reinterpret_cast<void*>(::GetProcAddress(user, "GetDpiForWindow")));
            found.AdjustRect = reinterpret_cast<decltype(found.AdjustRect)>(
                reinterpret_cast<void*>(::GetProcAddress(user, "AdjustWindowRectExForDpi")));
            found.Metrics = reinterpret_cast<decltype(found.Metrics)>(
                reinterpret_cast<void*>(::GetProcAddress(user, "SystemParametersInfoForDpi")));
        }
        return found;
    }();
    return calls;
}

// Falls back to 96 when no screen device context is available or it reports a value that is not
// positive.
UINT SystemDpi() {
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// GetDpiForWindow returns 0 for a window it cannot measure, and the screen's dpi is used then.
UINT DpiOf(HWND window) {
    if (DpiCalls().ForWindow)
        if (const UINT dpi = DpiCalls().ForWindow(window)) return dpi;
    return SystemDpi();
}

// The message font of the system at a dpi.
LOGFONTW MessageLogFont(UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (DpiCalls().Metrics &&
        DpiCalls().Metrics(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi))
        return metrics.lfMessageFont;
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    // Without the per-dpi call, the height the system reports for its own dpi is scaled by the
    // ratio. For example, -12 at a system dpi of 96 becomes MulDiv(-12, 144, 96) = -18 for 144
    // dpi.
    metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi),
                                              static_cast<int>(SystemDpi()));
    return metrics.lfMessageFont;
}

// size is the icon's edge in pixels. LR_SHARED lets the system keep the loaded icon, so it is
// never destroyed here.
HICON ProgramIcon(int size) {
    // The program's icon is its first icon resource; a program without one shows the system's.
    if (HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                   size, size, LR_DEFAULTCOLOR | LR_SHARED))
        return static_cast<HICON>(icon);
    return ::LoadIconW(nullptr, IDI_APPLICATION);
}

// Registered once per process. An atom of 0 means failure, and every TWinWindow constructor then
// throws.
ATOM RegisteredClass() {
    static const ATOM atom = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        // A system colour index plus 1 is how a class names that system colour as its background
        // brush.
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.hIcon = ProgramIcon(::GetSystemMetrics(SM_CXICON));
        windowClass.hIconSm = ProgramIcon(::GetSystemMetrics(SM_CXSMICON));
        windowClass.lpszClassName = WindowClass;
        // Each window of ours gets its own procedure once made (TWinWindow::Create).
        windowClass.lpfnWndProc = ::DefWindowProcW;
        return ::RegisterClassExW(&windowClass);
    }();
    return atom;
}

}  // namespace

// --- TFont ---

TFont::~TFont() {
    Reset(nullptr);
}

// Takes ownership of font and deletes the one held before. Passing null only frees the current
// font.
void TFont::Reset(HFONT font) {
    if (Font_) ::DeleteObject(Font_);
    Font_ = font;
}

// --- TWinWindow ---

TWinWindow::TWinWindow() {
    if (!RegisteredClass()) throw Exception("the window class cannot be registered");
}

// A window whose Create never ran, or threw before creating the window, has nothing to destroy.
TWinWindow::~TWinWindow() {
    if (!Window_) return;
    // The object is going: the window's last messages must not reach it.
    ::SetWindowLongPtrW(Window_, GWLP_USERDATA, 0);
    ::DestroyWindow(Window_);
}

TWinWindow* TWinWindow::Owning(HWND hwnd) {
    // GA_ROOT climbs from a control to its top-level window. The atom check ensures the user data
    // is read as a TWinWindow only for our class; HiddenOwner carries no pointer and also yields
    // null.
    HWND root = ::GetAncestor(hwnd, GA_ROOT);
    if (!root || ::GetClassLongPtrW(root, GCW_ATOM) != RegisteredClass()) return nullptr;
    return reinterpret_cast<TWinWindow*>(::GetWindowLongPtrW(root, GWLP_USERDATA));
}

bool TWinWindow::PreTranslate(MSG&) {
    return false;
}

int TWinWindow::Scale(int pixels) const {
    return ::MulDiv(pixels, static_cast<int>(Dpi_), 96);
}

LRESULT CALLBACK TWinWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TWinWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // self is null after the destructor clears the user data; the last messages then get default
    // handling.
    if (!self) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->OnMessage(message, wParam, lParam);
}

// Made once on first use with the class's default procedure and no object, so Owning never counts
// it as ours. It is never shown.
HWND TWinWindow::HiddenOwner() {
    static const HWND owner = ::CreateWindowExW(0, WindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
    return owner;
}

void TWinWindow::Create(const std::string& caption, int clientWidth, int clientHeight, DWORD style,
                        DWORD exStyle, HWND owner) {
    ClientWidth_ = clientWidth;
    ClientHeight_ = clientHeight;
    // The client size serves only as a first guess at the frame. Resize replaces it with the
    // scaled frame once the dpi is known.
    Window_ = ::CreateWindowExW(exStyle, WindowClass, Widen(caption).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, clientWidth, clientHeight, owner, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    if (!Window_)
        throw Exception("the window cannot be made: " + platform::win::ErrorText(::GetLastError()));
    ::SetWindowLongPtrW(Window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SetWindowLongPtrW(Window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));
    // The dpi is read only now, because it depends on the monitor the new window landed on.
    Dpi_ = DpiOf(Window_);
    MakeMessageFont();
    // Resize keeps the first placement's centre, sets the scaled frame and calls Layout.
    Resize(clientWidth, clientHeight);
}

// Every control made so far gets the new font with a redraw, so text follows a dpi change.
void TWinWindow::MakeMessageFont() {
    const LOGFONTW font = MessageLogFont(Dpi_);
    Font_.Reset(::CreateFontIndirectW(&font));
    for (HWND control : Controls_)
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(Font_.Get()), TRUE);
}

HFONT TWinWindow::MakeFont(int pixels, bool bold) const {
    LOGFONTW font = MessageLogFont(Dpi_);
    // A negative height asks for the character height rather than the cell height. The returned
    // font belongs to the caller.
    font.lfHeight = -Scale(pixels);
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    return ::CreateFontIndirectW(&font);
}

void TWinWindow::Resize(int clientWidth, int clientHeight) {
    ClientWidth_ = clientWidth;
    ClientHeight_ = clientHeight;
    const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(Window_, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(Window_, GWL_EXSTYLE));
    RECT frame{0, 0, Scale(clientWidth), Scale(clientHeight)};
    // Adds the caption and borders for the window's styles to the scaled client rectangle, at the
    // window's own dpi where the system supports that.
    if (DpiCalls().AdjustRect)
        DpiCalls().AdjustRect(&frame, style, FALSE, exStyle, Dpi_);
    else
        ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    RECT now{};
    ::GetWindowRect(Window_, &now);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    // Keeps the current centre. For example, an old frame from 100 to 300 has its centre at 200,
    // and a new width of 300 gives x = 200 - 150 = 50.
    const int x = (now.left + now.right) / 2 - width / 2,
              y = (now.top + now.bottom) / 2 - height / 2;
    ::SetWindowPos(Window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    // Layout runs after every resize because the controls' places are derived from the new scaled
    // size.
    Layout();
}

// Centres in the work area of the monitor under the mouse cursor. A window larger than the area is
// pinned to its top-left corner by the max with 0.
void TWinWindow::Centre() {
    POINT mouse{};
    ::GetCursorPos(&mouse);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromPoint(mouse, MONITOR_DEFAULTTOPRIMARY), &monitor);
    RECT window{};
    ::GetWindowRect(Window_, &window);
    const RECT& area = monitor.rcWork;
    const int width = window.right - window.left, height = window.bottom - window.top;
    const int x = area.left + std::max(0L, (area.right - area.left - width) / 2);
    const int y = area.top + std::max(0L, (area.bottom - area.top - height) / 2);
    ::SetWindowPos(Window_, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

HWND TWinWindow::AddControl(const wchar_t* windowClass, const std::string& text, DWORD style,
                            int id, DWORD exStyle) {
    // A control starts at zero size; Layout places it later.
    HWND control =
        ::CreateWindowExW(exStyle, windowClass, Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style,
                          0, 0, 0, 0, Window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                          ::GetModuleHandleW(nullptr), nullptr);
    if (!control)
        throw Exception("a control cannot be made: " + platform::win::ErrorText(::GetLastError()));
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(Font_.Get()), FALSE);
    // Remembered so that MakeMessageFont can give each control the new font after a dpi change.
    Controls_.push_back(control);
    return control;
}

void TWinWindow::Place(HWND control, int x, int y, int width, int height) const {
    ::MoveWindow(control, Scale(x), Scale(y), Scale(width), Scale(height), TRUE);
}

void TWinWindow::SetText(HWND control, const std::string& text) const {
    ::SetWindowTextW(control, Widen(text).c_str());
}

std::string TWinWindow::Text(HWND control) const {
    // One extra character holds the terminator GetWindowTextW writes. The resize to the copied
    // count leaves no trailing null in the string.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

LRESULT TWinWindow::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(Window_, message, wParam, lParam);
}

LRESULT TWinWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DPICHANGED) {
        // The window moved to a monitor of another scale: the system proposes the new frame.
        Dpi_ = HIWORD(wParam);
        MakeMessageFont();
        // lParam points to the frame the system proposes for the new dpi.
        const RECT* proposed = reinterpret_cast<const RECT*>(lParam);
        ::SetWindowPos(Window_, nullptr, proposed->left, proposed->top,
                       proposed->right - proposed->left, proposed->bottom - proposed->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        Layout();
        return 0;
    }
    return Default(message, wParam, lParam);
}

// --- TWinForm ---

TWinForm::TWinForm() : Thread_(::GetCurrentThreadId()) {}

TWinForm::~TWinForm() = default;

bool TWinForm::OnOwnThread() const {
    return ::GetCurrentThreadId() == Thread_;
}

void TWinForm::ShowOnTop() {
    Centre();
    ::SetWindowPos(Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::ShowWindow(Handle(), SW_SHOW);
    // The window system tells of a showing only in some of its ways: the form learns it here.
    OnShown();
    ::SetForegroundWindow(Handle());
}

void TWinForm::ShowFromThread() {
    ShowOnTop();
}

// The form's own loop: it ends when the form closes, or passes a quit on to the loop below it.
int TWinForm::ExecModal() {
    // Reset so that a form closed earlier can be executed again.
    Closed_ = false;
    ShowOnTop();
    MSG message;
    while (!Closed_) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        // 0 means WM_QUIT, which is posted again for the loop below. -1 means GetMessageW failed.
        // Either way the form closes with mrNone.
        if (got <= 0) {
            if (got == 0) ::PostQuitMessage(static_cast<int>(message.wParam));
            CloseWith(mrNone);
            break;
        }
        TWinToolkit::Dispatch(message);
    }
    return Result_;
}

// The guard runs Finish once per showing, even when a button and WM_CLOSE both try to close the
// form.
void TWinForm::CloseWith(int r) {
    if (Closed_) return;
    Closed_ = true;
    Result_ = r;
    ::ShowWindow(Handle(), SW_HIDE);
    OnHidden();
    Finish(r);
}

LRESULT TWinForm::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            CloseWith(mrNone);  // the close box refuses
            return 0;
        case WM_SHOWWINDOW:
            // lParam 0: the form's own showing or hiding, not its owner's being minimised.
            if (lParam == 0) wParam ? OnShown() : OnHidden();
            break;
        default:
            break;
    }
    return TWinWindow::OnMessage(message, wParam, lParam);
}

// --- freeing ---

void FreeThreadSafe(TWinForm* form) {
    if (!form) return;
    // On the thread that made the form, deleting it directly is allowed.
    if (form->OnOwnThread()) {
        delete form;
        return;
    }
    try {
        // A true result means the main thread has deleted the form. A false result or an exception
        // falls through to the warning below.
        if (RunOnMainThread([form] { delete form; })) return;
    } catch (...) {
    }
    // Only a thread that never took a use gets here during program end, when the main thread
    // serves no calls any more: the form goes with the process.
    HostLoger->Log(nullptr, "FreeThreadSafe: the main thread no longer serves forms, not freed",
                   llWarning);
}

}  // namespace nelvo::ui
