// What the main window drives: the host's start and stop steps, its status and settings, and the
// few things of the program it may ask for. The program hands in the real host; the window's
// tests hand in their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "settings/U_Settings.h"

namespace nelvo {

class IMainWindowHost {
public:
    virtual ~IMainWindowHost() = default;

    virtual THostSettings& Settings() = 0;
    virtual bool IsRunning() const = 0;
    // When the last connection was accepted, on the steady clock; none before the first.
    virtual std::optional<std::chrono::steady_clock::time_point> LastConnect() const = 0;
    virtual std::string StatusText() const = 0;
    virtual std::string LogsFolder() const = 0;
    // The host log's current file; empty when no log is kept.
    virtual std::string LogFileName() const = 0;
    // The four start steps in their order, each run whatever the others gave; report receives
    // each result.
    virtual void RunStartSteps(const std::function<void(bool ok)>& report) = 0;
    // Takes the listeners down (nothing when they are not up).
    virtual void Stop() = 0;
    virtual void UnloadPlugin() = 0;
    // Writes the changed parts (empty: all); a failure is logged, never raised.
    virtual void SaveSettings(TSettingsParts parts) = 0;
    virtual bool IsPortFree(std::int32_t port) = 0;
    // The update check; called when each start sequence ends.
    virtual void StartUpdates() = 0;
    // A start sequence has ended (the window is hidden and the status shown).
    virtual void StartSequenceEnded() = 0;
    // Ends the program: the main loop ends and program end follows.
    virtual void Terminate() = 0;
};

}  // namespace nelvo
