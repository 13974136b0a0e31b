/*
 * Runs the main thread's service on Windows. A message-only queue window gets a private message
 * that drains the calls other threads post, and a timer on that same window drives the main loop's
 * poll. RunLoop, ServeQueued and each form's modal loop send every message through Dispatch, so a
 * form's keyboard handling and dialog navigation apply in all of them. The loop ends through a
 * quit message that each nested loop posts again, so every loop on the way out sees it. The
 * message box uses the task dialog when comctl32 exports it, and otherwise the plain system box.
 */
#include "ui/win32/WinToolkit.h"

#include <commctrl.h>

#include <exception>
#include <vector>

#include "platform/win32/WinText.h"
#include "tools/QxObject.h"
#include "tools/QxSysTools.h"
#include "ui/win32/WinWindow.h"

namespace nelvo::ui {

namespace {

using platform::win::Widen;

constexpr wchar_t QueueClass[] = L"NelvoMainThreadQueue";
// WM_APP + 1 lies in the application's own range, so no system message sent to the queue window
// can be taken for it.
constexpr UINT RunCallsMessage = WM_APP + 1;
constexpr UINT_PTR PollTimer = 1;

// Reads the pointer the constructor stored. It is null before that and after the destructor clears
// it, and QueueProc then does only default handling.
TWinToolkit* QueueOwner(HWND window) {
    return reinterpret_cast<TWinToolkit*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace

// Thread_ is what OnMainThread compares against, so the toolkit must be built on the thread that
// will run the loop and own the windows.
TWinToolkit::TWinToolkit() : Thread_(::GetCurrentThreadId()) {
    // Registers the standard, tab and bar control classes before any form creates such controls.
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_STANDARD_CLASSES | ICC_TAB_CLASSES | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = QueueProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = QueueClass;
    ::RegisterClassExW(&windowClass);  // a second toolkit of the process finds it registered
    // The HWND_MESSAGE parent makes a message-only window. It is never visible and gets no
    // broadcasts, but posted messages and timers still reach QueueProc.
    Queue_ = ::CreateWindowExW(0, QueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               windowClass.hInstance, nullptr);
    if (!Queue_)
        throw Exception("the window system cannot be reached: " +
                        platform::win::ErrorText(::GetLastError()));
    ::SetWindowLongPtrW(Queue_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// Clearing the user data first means messages sent during DestroyWindow go to DefWindowProc rather
// than to an object being destroyed.
TWinToolkit::~TWinToolkit() {
    ::SetWindowLongPtrW(Queue_, GWLP_USERDATA, 0);
    ::DestroyWindow(Queue_);
}

bool TWinToolkit::OnMainThread() const {
    return ::GetCurrentThreadId() == Thread_;
}

// One wake-up per batch: the main thread runs the queue until it finds it empty, so a call queued
// while others wait is run by the wake-up already on its way.
void TWinToolkit::Post(std::function<void()> call) {
    bool wasEmpty;
    {
        std::lock_guard guard(Lock_);
        // Reading emptiness under the same lock as the push means only the call that finds the
        // queue empty posts. For example, three quick posts produce one message, and RunCalls runs
        // all three.
        wasEmpty = Calls_.empty();
        Calls_.push_back(std::move(call));
    }
    if (wasEmpty) ::PostMessageW(Queue_, RunCallsMessage, 0, 0);
}

// Takes one call at a time and runs it with the lock released. Other threads can post meanwhile,
// and a call may post itself; the new call is run by this same loop.
void TWinToolkit::RunCalls() {
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard guard(Lock_);
            if (Calls_.empty()) return;
            call = std::move(Calls_.front());
            Calls_.pop_front();
        }
        call();
    }
}

// Runs the queued calls directly, then drains pending messages without blocking. This lets long
// work on the main thread keep queued calls and windows served.
void TWinToolkit::ServeQueued() {
    RunCalls();
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Not ours to take: the loop that waits for it finds it again.
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        Dispatch(message);
    }
}

// The state is reset so the loop can run again after a previous end. The first poll runs at once,
// before any timer tick, and a false result returns without entering the loop.
void TWinToolkit::RunLoop(int pollMs, const std::function<bool()>& poll) {
    Poll_ = poll;
    PollError_ = nullptr;
    Ending_ = false;
    if (!poll()) return;
    ::SetTimer(Queue_, PollTimer, static_cast<UINT>(pollMs), nullptr);
    MSG message;
    while (!Ending_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) Dispatch(message);
    ::KillTimer(Queue_, PollTimer);
    // Cleared so that a tick still queued after KillTimer finds no poll to call.
    Poll_ = nullptr;
    // An exception caught in Poll is rethrown only here, after the loop has unwound, so it never
    // crosses a window procedure. The exchange leaves PollError_ null for the next run.
    if (PollError_) std::rethrow_exception(std::exchange(PollError_, nullptr));
}

void TWinToolkit::Poll() {
    if (Ending_ || !Poll_) return;
    // goOn starts false, so a poll that throws ends the loop exactly as a false result does.
    bool goOn = false;
    try {
        goOn = Poll_();
    } catch (...) {
        PollError_ = std::current_exception();
    }
    if (goOn) return;
    // Every loop on the way out ends: the dialogs' loops pass the quit on to the main one.
    Ending_ = true;
    ::KillTimer(Queue_, PollTimer);
    ::PostQuitMessage(0);
}

void TWinToolkit::Dispatch(MSG& message) {
    // Owning climbs from the message's target to our top-level window. A key typed into any
    // control of a form therefore reaches that form's PreTranslate. Messages with no window go
    // straight to dispatch.
    if (TWinWindow* window = message.hwnd ? TWinWindow::Owning(message.hwnd) : nullptr) {
        if (message.message >= WM_KEYFIRST && message.message <= WM_KEYLAST &&
            window->PreTranslate(message))
            return;
        // When IsDialogMessage handles Tab, arrows or mnemonics, it consumes the message, so it
        // must not be translated and dispatched as well.
        if (window->DialogNavigation() && ::IsDialogMessageW(window->Handle(), &message)) return;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
}

LRESULT CALLBACK TWinToolkit::QueueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TWinToolkit* toolkit = QueueOwner(window);
    if (toolkit && message == RunCallsMessage) {
        toolkit->RunCalls();
        return 0;
    }
    // wParam carries the timer id, which separates the poll timer from any other timer on this
    // window.
    if (toolkit && message == WM_TIMER && wParam == PollTimer) {
        toolkit->Poll();
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

TModalResult TWinToolkit::MessageBox(const TThreadMessageDlg& dialog) {
    return WinMessageBox(dialog);
}

// --- the message box ---

namespace {

using TTaskDialogIndirect = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog comes with the common controls of version 6, which the program's manifest asks
// for; a program without it (or a system without it) gets the plain box.
TTaskDialogIndirect TaskDialogFunction() {
    // GetModuleHandleW loads nothing: it finds only the comctl32 already mapped, whose version the
    // manifest chose.
    HMODULE module = ::GetModuleHandleW(L"comctl32.dll");
    if (!module) return nullptr;
    return reinterpret_cast<TTaskDialogIndirect>(
        reinterpret_cast<void*>(::GetProcAddress(module, "TaskDialogIndirect")));
}

// On creation, the task dialog is raised topmost and to the foreground, as MB_TOPMOST and
// MB_SETFOREGROUND do for the plain box.
HRESULT CALLBACK OnTop(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR) {
    if (notification == TDN_CREATED) {
        ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ::SetForegroundWindow(window);
    }
    return S_OK;
}

// Button i of DlgButtonKinds gets id 100 + i, which keeps it clear of IDOK, IDCANCEL and the like.
// The pressed id maps back to its kind by subtraction.
constexpr int FirstButtonId = 100;

// Gives Escape or the close box the result of the escape kind when that button is shown. Otherwise
// it gives the result of the only shown button when exactly one is shown, else mrNone.
TModalResult ResultOfCancel(TMsgDlgButtons buttons) {
    const TMsgDlgButtons escape = EscapeButtonOf(buttons);
    int shown = 0;
    TModalResult only = mrNone;
    for (const TDlgButtonKind& kind : DlgButtonKinds) {
        if (!(buttons & kind.Button)) continue;
        if (kind.Button == escape) return kind.Result;
        ++shown;
        only = kind.Result;
    }
    return shown == 1 ? only : mrNone;
}

TModalResult TaskDialogBox(TTaskDialogIndirect show, const TThreadMessageDlg& dialog,
                           TMsgDlgButtons buttons) {
    const std::wstring caption =
        Widen(dialog.Caption.empty() ? DefaultDlgCaption(dialog.DlgType) : dialog.Caption);
    const std::wstring text = Widen(dialog.Msg);
    // The buttons point into texts. Reserving the full count up front means push_back never
    // reallocates, so every c_str pointer stays valid until the dialog returns.
    std::vector<std::wstring> texts;
    std::vector<TASKDIALOG_BUTTON> shown;
    texts.reserve(std::size(DlgButtonKinds));
    int defaultId = 0;
    for (std::size_t i = 0; i < std::size(DlgButtonKinds); ++i) {
        const TDlgButtonKind& kind = DlgButtonKinds[i];
        if (!(buttons & kind.Button)) continue;
        texts.push_back(Widen(kind.Text));
        const int id = FirstButtonId + static_cast<int>(i);
        shown.push_back({id, texts.back().c_str()});
        // The default is the first shown button other than Help. With only Help shown, defaultId
        // stays 0 and the task dialog picks its own.
        if (!defaultId && kind.Button != mbHelp) defaultId = id;
    }
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    // Escape and the close box answer as the refusal would.
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = caption.c_str();
    config.pszContent = text.c_str();  // plain text: a task dialog reads no markup unless asked
    config.cButtons = static_cast<UINT>(shown.size());
    config.pButtons = shown.data();
    config.nDefaultButton = defaultId;
    config.pfCallback = OnTop;
    switch (dialog.DlgType) {
        case mtWarning:
            config.pszMainIcon = TD_WARNING_ICON;
            break;
        case mtError:
            config.pszMainIcon = TD_ERROR_ICON;
            break;
        case mtInformation:
            config.pszMainIcon = TD_INFORMATION_ICON;
            break;
        case mtConfirmation:
            // No stock task-dialog icon exists for a question, so the system question icon is
            // passed as an HICON.
            config.dwFlags |= TDF_USE_HICON_MAIN;
            config.hMainIcon = ::LoadIconW(nullptr, IDI_QUESTION);
            break;
        case mtCustom:
            break;
    }
    int pressed = 0;
    // A task dialog that fails to show answers mrNone.
    if (FAILED(show(&config, &pressed, nullptr, nullptr))) return mrNone;
    // IDCANCEL comes from Escape or the close box, which TDF_ALLOW_DIALOG_CANCELLATION permits.
    if (pressed == IDCANCEL) return ResultOfCancel(buttons);
    const int index = pressed - FirstButtonId;
    if (index < 0 || index >= static_cast<int>(std::size(DlgButtonKinds))) return mrNone;
    return DlgButtonKinds[index].Result;
}

// The plain box knows fixed sets of buttons with the system's own texts.
TModalResult PlainBox(const TThreadMessageDlg& dialog, TMsgDlgButtons buttons) {
    // MB_TASKMODAL with no owner disables the thread's top-level windows while the box is up.
    UINT style = MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL;
    const auto has = [buttons](TMsgDlgButtons set) { return (buttons & set) == set; };
    // The sets are tested from largest to smallest, so Yes, No and Cancel pick MB_YESNOCANCEL, not
    // MB_YESNO. Buttons outside the matched set are dropped. For example, mbYes | mbCancel matches
    // no set and shows OK alone.
    if (has(mbAbort | mbRetry | mbIgnore))
        style |= MB_ABORTRETRYIGNORE;
    else if (has(mbYes | mbNo | mbCancel))
        style |= MB_YESNOCANCEL;
    else if (has(mbYes | mbNo))
        style |= MB_YESNO;
    else if (has(mbRetry | mbCancel))
        style |= MB_RETRYCANCEL;
    else if (has(mbOK | mbCancel))
        style |= MB_OKCANCEL;
    else
        style |= MB_OK;
    switch (dialog.DlgType) {
        case mtWarning:
            style |= MB_ICONWARNING;
            break;
        case mtError:
            style |= MB_ICONERROR;
            break;
        case mtInformation:
            style |= MB_ICONINFORMATION;
            break;
        case mtConfirmation:
            style |= MB_ICONQUESTION;
            break;
        case mtCustom:
            break;
    }
    const std::wstring caption =
        Widen(dialog.Caption.empty() ? DefaultDlgCaption(dialog.DlgType) : dialog.Caption);
    switch (::MessageBoxW(nullptr, Widen(dialog.Msg).c_str(), caption.c_str(), style)) {
        case IDOK:
            return mrOK;
        case IDCANCEL:
            // An OK-only box reports Escape or its close box as IDCANCEL. Here that counts as its
            // only button, mrOK.
            return (style & MB_TYPEMASK) == MB_OK ? mrOK : mrCancel;
        case IDABORT:
            return mrAbort;
        case IDRETRY:
            return mrRetry;
        case IDIGNORE:
            return mrIgnore;
        case IDYES:
            return mrYes;
        case IDNO:
            return mrNo;
        default:
            return mrNone;
    }
}

}  // namespace

TModalResult WinMessageBox(const TThreadMessageDlg& dialog) {
    // An empty button set is shown as OK alone.
    const TMsgDlgButtons buttons = dialog.Buttons ? dialog.Buttons : TMsgDlgButtons{mbOK};
    if (const TTaskDialogIndirect show = TaskDialogFunction())
        return TaskDialogBox(show, dialog, buttons);
    return PlainBox(dialog, buttons);
}

}  // namespace nelvo::ui
