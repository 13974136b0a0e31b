// The program: its command line, module set-up and program end, and the run of the host:
// headless, or with the desktop shell that main hands in.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "questions/U_UserQuestions.h"

namespace nelvo {

// The stack of every thread the program makes: each connection is a thread of its own, made and
// ended per request, and with the system's 8 MiB default the allocator keeps only five stacks for
// reuse, so every further thread maps, faults in and gives back a stack of its own (measured:
// half the requests a second at 16 and 64 connections). Half a mebibyte holds the deepest walk a
// request can cause, a JSON value nested to the reader's bound, with room to spare (tested).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' instrumentation multiplies every frame; their builds keep the same margin.
inline constexpr std::size_t ThreadStackBytes = 8 * 512 * 1024;
#else
inline constexpr std::size_t ThreadStackBytes = 512 * 1024;
#endif

// The command line. Our own options are not parameters: only the parameters are handed to a
// running instance.
struct TProgramOptions {
    bool Headless = false;
    bool InstallCA = false;
    bool RemoveCA = false;
    std::optional<std::string> ExportCA;  // the file to write
    bool Help = false;
    std::vector<std::string> Params;
    std::string Error;  // not empty: the command line is wrong, and why
};

TProgramOptions ParseProgramOptions(const std::vector<std::string>& args);
std::string ProgramUsage();

class TPluginHost;

// What the main window of a run with a display is handed: the host it drives and what of the
// program it may ask for.
struct TDesktopRun {
    TPluginHost* Host = nullptr;
    std::function<void()> RequestEnd;    // tells the program to end (the loop ends soon after)
    std::function<void()> StartUpdates;  // the update check, at the end of each start sequence
    std::function<void()> Started;       // a start sequence has ended
};

// The desktop side of a run with a display: the program knows no widget set, so the build that
// has one hands it in.
class IProgramShell {
public:
    virtual ~IProgramShell() = default;
    // Opens the display; the reason when there is none (nothing of the widget set is left
    // running then).
    virtual TStatus OpenDisplay() = 0;
    // The questions to install for the run (valid once the display is open).
    virtual IUserQuestions& Questions() = 0;
    // Makes the main window, which runs the host's start sequence from here on (main thread,
    // display open, before the loop).
    virtual void OpenMainWindow(const TDesktopRun& run) = 0;
    // The parameters a later start of the program handed over ("exit" ends the run).
    virtual void OtherInstance(const std::vector<std::string>& params) = 0;
    // Program end, after EndQuestions and before the host goes: the main window unhooks itself
    // from the dialogs and the settings, stops the host and goes.
    virtual void CloseMainWindow() = 0;
    // Runs the main loop; poll runs on the main thread every pollMs and ends the loop by returning
    // false.
    virtual void RunMainLoop(int pollMs, const std::function<bool()>& poll) = 0;
    // Program end, after the loop and before the host goes: open questions are refused, new ones
    // refused at once, and the questions still on their way are served until all have returned,
    // so that the connection threads can then be waited for.
    virtual void EndQuestions() = 0;
};

// The whole program; the exit code. Without a shell, only a headless run is possible.
int RunProgram(int argc, char** argv, IProgramShell* shell = nullptr);

}  // namespace nelvo
