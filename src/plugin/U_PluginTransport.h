// The road from the command protocol to the plugin. The host object sits above this folder, so
// it installs itself here while it lives (TScopedPluginTransport), and the protocol sends through
// ProcessPluginCommand:
//
//   std::string reply;
//   if (ProcessPluginCommand(commandText, reply, true)) ...
//
// Installation and calls pass one gate: ending an installation waits until no command is inside
// the transport any more, so a host object that is being destroyed is never entered.
#pragma once

#include <string>

namespace nelvo {

class IPluginTransport {
public:
    // Sends one JSON command text to the plugin and returns its JSON reply text. LogData decides
    // whether both texts are written into the log.
    virtual bool ProcessCommand(const std::string& command, std::string& reply, bool logData) = 0;

protected:
    ~IPluginTransport() = default;
};

// Makes Transport the one commands go through while the scope lives; when it ends, the transport
// of the latest scope still open (or none) takes over again. Both wait for calls in progress.
class TScopedPluginTransport {
public:
    explicit TScopedPluginTransport(IPluginTransport& transport);
    ~TScopedPluginTransport();
    TScopedPluginTransport(const TScopedPluginTransport&) = delete;
    TScopedPluginTransport& operator=(const TScopedPluginTransport&) = delete;

private:
    IPluginTransport* const Transport_;
};

// Through the registered transport; without one the command fails (logged as "No executor!
// Library not loaded?") with an empty reply.
bool ProcessPluginCommand(const std::string& command, std::string& reply, bool logData);

}  // namespace nelvo
