// The program's run with a display on Windows: the Windows API's windows behind the same shell
// interface the Qt build has.
#include <windows.h>

#include "app/U_DesktopProgram.h"
#include "shell/U_MainWindowHost.h"
#include "tools/QxObject.h"
#include "ui/win32/Fm_Main_win32.h"
#include "ui/win32/U_WinQuestions.h"
#include "ui/win32/WinToolkit.h"

namespace nelvo {

namespace {

// A service's session, or a window station nobody sees, has no desktop to show windows on.
TStatus CheckInteractiveDesktop() {
    USEROBJECTFLAGS flags{};
    if (HWINSTA station = ::GetProcessWindowStation();
        station && ::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
        !(flags.dwFlags & WSF_VISIBLE))
        return TFailure{"the session's window station is not interactive"};
    return {};
}

// A console the system made for this program alone (it was started from the session's Run key or
// Explorer, not from a terminal) shows a window nobody needs beside the tray icon: it goes. A
// console shared with a terminal stays, with the terminal's Ctrl+C.
void ReleaseOwnConsole() {
    DWORD processes[2] = {};
    if (::GetConsoleWindow() && ::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
}

}  // namespace

// Destroyed in reverse: the window, the questions, then the forms' service, then the toolkit.
struct TDesktopShell::TOpen {
    std::unique_ptr<ui::TWinToolkit> Toolkit;
    std::unique_ptr<TScopedThreadForms> Forms;
    ui::TWinUserQuestions Questions;
    std::unique_ptr<IMainWindowHost> WindowHost;
    std::unique_ptr<ui::TFmMain> Window;
};

TDesktopShell::TDesktopShell(std::string programName) : ProgramName_(std::move(programName)) {}

TDesktopShell::~TDesktopShell() = default;

TStatus TDesktopShell::OpenDisplay() {
    if (Open_) return {};
    if (TStatus desktop = CheckInteractiveDesktop(); !desktop) return desktop;
    auto open = std::make_unique<TOpen>();
    try {
        open->Toolkit = std::make_unique<ui::TWinToolkit>();
    } catch (const Exception& e) {
        return TFailure{std::string(e.what())};
    }
    open->Forms = std::make_unique<TScopedThreadForms>(*open->Toolkit);
    Open_ = std::move(open);
    ReleaseOwnConsole();
    return {};
}

IUserQuestions& TDesktopShell::Questions() {
    if (!Open_) throw Exception("TDesktopShell: the display is not open");
    return Open_->Questions;
}

void TDesktopShell::OpenMainWindow(const TDesktopRun& run) {
    if (!Open_) throw Exception("TDesktopShell: the display is not open");
    Open_->WindowHost = MakeMainWindowHost(run);
    Open_->Window = std::make_unique<ui::TFmMain>(*Open_->WindowHost);
    ShowUpdateNotices(true);
}

void TDesktopShell::OtherInstance(const std::vector<std::string>& params) {
    if (Open_ && Open_->Window) Open_->Window->EOnOtherInstance(params);
}

// Dialogs first, so that nothing the window does at its end waits for a box; then the window's
// own end (hooks, settings links, the host stopped).
void TDesktopShell::CloseMainWindow() {
    if (!Open_ || !Open_->Window) return;
    ShowUpdateNotices(false);
    EndQuestions();
    Open_->Window.reset();
    Open_->WindowHost.reset();
}

void TDesktopShell::RunMainLoop(int pollMs, const std::function<bool()>& poll) {
    if (!Open_) throw Exception("TDesktopShell: the display is not open");
    Open_->Toolkit->RunLoop(pollMs, poll);
}

void TDesktopShell::EndQuestions() {
    if (Open_ && Open_->Forms) Open_->Forms->End();
}

}  // namespace nelvo
