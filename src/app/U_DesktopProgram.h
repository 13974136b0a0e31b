// The program's run with a display: the toolkit (Qt on Linux, the Windows API on Windows), its
// dialogs as the user questions, its event loop as the main loop. No toolkit type shows here, so
// main stays plain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/U_Program.h"

namespace nelvo {

// Which platform plugins to try for the display, from the environment (Qt).
struct TDisplayPlatforms {
    std::string Platforms;         // the list to try, ";"-separated; empty: no display at all
    bool CountsOffscreen = false;  // the user asked for a display-less platform: it counts
    std::string Why;               // when Platforms is empty: why there is no display
};

// getenv stands for the environment (tests pass a table).
TDisplayPlatforms ChooseDisplayPlatforms(const std::function<const char*(const char*)>& getenv);

class IMainWindowHost;

// What the main window drives, on the real host and program.
std::unique_ptr<IMainWindowHost> MakeMainWindowHost(const TDesktopRun& run);
// The update's notices shown as message boxes of any thread (true), or no longer (false).
void ShowUpdateNotices(bool shown);

class TDesktopShell : public IProgramShell {
public:
    explicit TDesktopShell(std::string programName);
    ~TDesktopShell() override;

    TStatus OpenDisplay() override;
    IUserQuestions& Questions() override;
    void OpenMainWindow(const TDesktopRun& run) override;
    void OtherInstance(const std::vector<std::string>& params) override;
    void CloseMainWindow() override;
    void RunMainLoop(int pollMs, const std::function<bool()>& poll) override;
    void EndQuestions() override;

private:
    struct TOpen;
    std::string ProgramName_;
    std::unique_ptr<TOpen> Open_;
};

}  // namespace nelvo
