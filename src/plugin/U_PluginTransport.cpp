#include "plugin/U_PluginTransport.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "log/U_LogFile.h"
#include "plugin/U_PluginCallGate.h"

namespace nelvo {

namespace {

struct TTransportSlot {
    TPluginCallGate Gate;  // guards Installed and keeps its last entry alive while a call is inside
    std::vector<IPluginTransport*> Installed;  // in installation order; the last one is in use
};

TTransportSlot& Slot() {
    static TTransportSlot slot;
    return slot;
}

}  // namespace

TScopedPluginTransport::TScopedPluginTransport(IPluginTransport& transport)
    : Transport_(&transport) {
    std::unique_lock guard(Slot().Gate);
    Slot().Installed.push_back(Transport_);
}

// Whatever order scopes end in, each takes only its own entry away: the transport in use is
// always one whose scope is still open.
TScopedPluginTransport::~TScopedPluginTransport() {
    std::unique_lock guard(Slot().Gate);
    auto& installed = Slot().Installed;
    const auto own = std::find(installed.rbegin(), installed.rend(), Transport_);
    if (own != installed.rend()) installed.erase(std::next(own).base());
}

bool ProcessPluginCommand(const std::string& command, std::string& reply, bool logData) {
    std::shared_lock guard(Slot().Gate);
    if (!Slot().Installed.empty())
        return Slot().Installed.back()->ProcessCommand(command, reply, logData);
    reply.clear();
    HostLoger->Log(nullptr, "No executor! Library not loaded?", llError);
    return false;
}

}  // namespace nelvo
