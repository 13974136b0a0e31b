/*
 * Adapts a desktop run and the plugin host it points to into the interface the main window drives,
 * and turns the update's notices into message boxes. TMainWindowHost passes settings, status,
 * start steps, stop and plugin unload straight to the host, and calls the run's callbacks only
 * when they are set. ShowUpdateNotices(true) installs the notice hook and ShowUpdateNotices(false)
 * clears it.
 */
#include "app/U_DesktopProgram.h"

#include <memory>
#include <string>

#include "app/U_PluginHost.h"
#include "log/U_LogFile.h"
#include "questions/U_UserQuestions.h"
#include "settings/U_HostPorts.h"
#include "shell/U_MainWindowHost.h"
#include "update/U_AutoUpdate.h"

namespace nelvo {

namespace {

class TMainWindowHost : public IMainWindowHost {
public:
    // Host_ is bound to *run.Host here, so run.Host must not be null and the host must outlive
    // this object; Run_ keeps its own copy of the run.
    explicit TMainWindowHost(const TDesktopRun& run) : Run_(run), Host_(*run.Host) {}

    THostSettings& Settings() override { return Host_.Settings(); }
    bool IsRunning() const override { return Host_.IsRunning(); }
    std::optional<std::chrono::steady_clock::time_point> LastConnect() const override {
        return Host_.LastConnect();
    }
    std::string StatusText() const override { return Host_.StatusText(); }
    std::string LogsFolder() const override { return TPluginHost::LogsFolder(); }
    std::string LogFileName() const override {
        // Gives an empty name when the log is disabled, not the name of a file that is not being
        // written.
        return HostLoger->IsEnabled() ? HostLoger->FileName() : std::string();
    }
    void RunStartSteps(const std::function<void(bool ok)>& report) override {
        // Only each step's Ok flag reaches the window; the step's text is dropped. Capturing
        // report by reference holds because RunStartSteps calls it before returning.
        nelvo::RunStartSteps(Host_, [&](const TStartStepResult& step) { report(step.Ok); });
    }
    void Stop() override { Host_.Stop(); }
    void UnloadPlugin() override { Host_.UnloadPlugin(); }
    void SaveSettings(TSettingsParts parts) override { Host_.SaveSettings(parts); }
    // The port is checked in its decimal text form, for example 8080 becomes "8080".
    bool IsPortFree(std::int32_t port) override { return nelvo::IsPortFree(std::to_string(port)); }
    void StartUpdates() override {
        // Each of the run's callbacks may be empty, and then the call does nothing.
        if (Run_.StartUpdates) Run_.StartUpdates();
    }
    void StartSequenceEnded() override {
        if (Run_.Started) Run_.Started();
    }
    void Terminate() override {
        if (Run_.RequestEnd) Run_.RequestEnd();
    }

private:
    const TDesktopRun Run_;
    TPluginHost& Host_;
};

}  // namespace

std::unique_ptr<IMainWindowHost> MakeMainWindowHost(const TDesktopRun& run) {
    return std::make_unique<TMainWindowHost>(run);
}

void ShowUpdateNotices(bool shown) {
    if (!shown) {
        SetUpdateNoticeHook({});
        return;
    }
    // The update notices become message boxes; at program end they are refused at once like
    // every other box, so an update thread never waits for a main thread that has stopped.
    SetUpdateNoticeHook([](const TUpdateNotice& notice) {
        ThreadMessageDlg(notice.Caption, notice.Text,
                         notice.DialogType == TUpdateDialogType::dtError ? mtError : mtInformation,
                         mbOK);
    });
}

}  // namespace nelvo
