#include "web/U_WebServer_Host.h"

#include <algorithm>

#include "web/U_WebServer.h"

namespace nelvo {

std::string TWebServiceHostSlot::ServerName() const {
    std::lock_guard guard(Lock_);
    IWebServiceHost* host = Current_.load(std::memory_order_relaxed);
    return host ? host->ServerName() : std::string();
}

void TWebServiceHostSlot::Install(IWebServiceHost* host) {
    std::lock_guard guard(Lock_);
    Hosts_.push_back(host);
    Current_.store(host, std::memory_order_release);
}

// Whatever order installations end in, each takes only its own entry away, so the host in use is
// always one whose installation is still open.
void TWebServiceHostSlot::Remove(IWebServiceHost* host) {
    std::lock_guard guard(Lock_);
    const auto own = std::find(Hosts_.rbegin(), Hosts_.rend(), host);
    if (own != Hosts_.rend()) Hosts_.erase(std::next(own).base());
    Current_.store(Hosts_.empty() ? nullptr : Hosts_.back(), std::memory_order_release);
}

TScopedWebServiceHost::TScopedWebServiceHost(TWebServer& server, IWebServiceHost& host)
    : Slot_(server.HostSlot()), Host_(&host) {
    Slot_.Install(Host_);
}

TScopedWebServiceHost::~TScopedWebServiceHost() {
    Slot_.Remove(Host_);
}

}  // namespace nelvo
