// A host for the main window's tests, with and without a window: its start steps are scripted
// and everything it is asked is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/U_Settings.h"
#include "shell/U_MainWindowHost.h"

namespace nelvo::test {

class FakeMainWindowHost : public IMainWindowHost {
public:
    // Loads the settings from the given ini right away, so a test sees what that file already
    // holds before any window code asks for them.
    explicit FakeMainWindowHost(const std::string& ini) : settings(ini) { settings.Load(); }

    THostSettings& Settings() override { return settings; }
    bool IsRunning() const override { return running; }
    std::optional<std::chrono::steady_clock::time_point> LastConnect() const override {
        return lastConnect;
    }
    // The late status line is appended with no separator after the running line, so a test that
    // sets lateStatus has to include its own line break.
    std::string StatusText() const override {
        return std::string("Статус\r\n") + (running ? "Сервер запущен" : "Сервер не запущен!") +
               lateStatus;
    }
    std::string LogsFolder() const override { return logsFolder; }
    std::string LogFileName() const override { return logFile; }
    // Reports each scripted step in order, then sets the running flag from the fourth step and
    // listenersComeUp alone. With steps {false, true, true, true} the server still counts as
    // running. Steps must keep at least four entries.
    void RunStartSteps(const std::function<void(bool ok)>& report) override {
        calls.push_back("start");
        for (const bool ok : steps) report(ok);
        running = steps[3] && listenersComeUp;
    }
    void Stop() override {
        calls.push_back("stop");
        running = false;
    }
    void UnloadPlugin() override { calls.push_back("unload"); }
    // Records the parts as "save " plus their bits in decimal, then really writes them through the
    // settings object.
    void SaveSettings(TSettingsParts parts) override {
        calls.push_back("save " + std::to_string(parts.Bits()));
        settings.Save(parts);
    }
    // Any port counts as free unless a test has put it in busy.
    bool IsPortFree(std::int32_t port) override { return !busy.count(port); }
    void StartUpdates() override { calls.push_back("updates"); }
    void StartSequenceEnded() override { calls.push_back("ended"); }
    void Terminate() override { calls.push_back("terminate"); }

    THostSettings settings;
    std::vector<bool> steps{true, true, true, true};
    bool listenersComeUp = true;
    bool running = false;
    std::optional<std::chrono::steady_clock::time_point> lastConnect;
    std::set<std::int32_t> busy;
    // The order in which the window asked for each action: "start", "stop", "unload", "save N",
    // "updates", "ended" and "terminate".
    std::vector<std::string> calls;
    std::string logsFolder = "/nonexistent/nelvo/Logs";
    std::string logFile;
    std::string lateStatus;  // a line that arrives after the start sequence
};

}  // namespace nelvo::test
