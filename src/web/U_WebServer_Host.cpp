#include "web/U_WebServer_Host.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace nelvo {

namespace {

struct TInstalledHosts {
    std::mutex Lock;                      // taken by installing, removing and WebServiceServerName
    std::vector<IWebServiceHost*> Hosts;  // in installation order; the last one is in use
    std::atomic<IWebServiceHost*> Current{nullptr};  // read by every connection thread
};

TInstalledHosts& Installed() {
    static TInstalledHosts installed;
    return installed;
}

}  // namespace

IWebServiceHost* WebServiceHost() {
    return Installed().Current.load(std::memory_order_acquire);
}

std::string WebServiceServerName() {
    TInstalledHosts& installed = Installed();
    std::lock_guard guard(installed.Lock);
    IWebServiceHost* host = installed.Current.load(std::memory_order_relaxed);
    return host ? host->ServerName() : std::string();
}

TScopedWebServiceHost::TScopedWebServiceHost(IWebServiceHost& host) : Host_(&host) {
    TInstalledHosts& installed = Installed();
    std::lock_guard guard(installed.Lock);
    installed.Hosts.push_back(Host_);
    installed.Current.store(Host_, std::memory_order_release);
}

// Whatever order scopes end in, each takes only its own entry away, so the host in use is always
// one whose scope is still open.
TScopedWebServiceHost::~TScopedWebServiceHost() {
    TInstalledHosts& installed = Installed();
    std::lock_guard guard(installed.Lock);
    auto& hosts = installed.Hosts;
    const auto own = std::find(hosts.rbegin(), hosts.rend(), Host_);
    if (own != hosts.rend()) hosts.erase(std::next(own).base());
    installed.Current.store(hosts.empty() ? nullptr : hosts.back(), std::memory_order_release);
}

}  // namespace nelvo
