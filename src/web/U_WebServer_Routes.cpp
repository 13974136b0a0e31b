/*
 * Keeps one web server's route table. Registrations write it under the lock until the first
 * look-up seals it; after that, look-ups read the map without locking. Keys join method and path
 * with "^". FindRouteEntry and FindRoute therefore match exactly, while IsKnownPath compares only
 * each key's tail, ignoring letter case.
 */
#include "web/U_WebServer_Routes.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

std::string RouteKey(const std::string& method, const std::string& path) {
    // For example, "GET" and "/status" give "GET^/status", so all routes of one method sort
    // together in the map.
    return method + "^" + path;
}

}  // namespace

const std::map<std::string, TRouteEntry>& TRouteRegistry::SealedRoutes() const {
    if (!Sealed_.load(std::memory_order_acquire)) {
        // The first look-up publishes the table to every thread that looks up later.
        std::lock_guard guard(Lock_);
        // The flag is stored under the lock, so a registration already holding the lock finishes
        // first, and any later registration sees the flag and throws.
        Sealed_.store(true, std::memory_order_release);
    }
    return Routes_;
}

void TRouteRegistry::RegisterRoute(const std::vector<std::string>& methods,
                                   const TRouteHandler& handler,
                                   const std::vector<std::string>& paths,
                                   const TRouteAdmission& admission) {
    std::lock_guard guard(Lock_);
    // A relaxed load is enough because the lock orders it after the sealing store.
    if (Sealed_.load(std::memory_order_relaxed))
        throw ERouteRegistry("Routes are registered after requests were served");
    for (const std::string& method : methods)
        for (const std::string& path : paths)
            Routes_[RouteKey(method, path)] = TRouteEntry{handler, admission};
}

void TRouteRegistry::RegisterRoute(const std::vector<std::string>& methods,
                                   const TRouteHandler& handler, const std::string& path,
                                   const TRouteAdmission& admission) {
    RegisterRoute(methods, handler, std::vector<std::string>{path}, admission);
}

void TRouteRegistry::RegisterRoute(const std::vector<std::string>& methods,
                                   const TRouteHandler& handler) {
    RegisterRoute(methods, handler, std::string("/"));
}

const TRouteEntry* TRouteRegistry::FindRouteEntry(const std::string& method,
                                                  const std::string& path) const {
    const auto& routes = SealedRoutes();
    const auto found = routes.find(RouteKey(method, path));
    return found == routes.end() ? nullptr : &found->second;
}

const TRouteHandler* TRouteRegistry::FindRoute(const std::string& method,
                                               const std::string& path) const {
    const TRouteEntry* entry = FindRouteEntry(method, path);
    return entry ? &entry->Handler : nullptr;
}

bool TRouteRegistry::IsKnownPath(const std::string& path) const {
    const std::string tail = "^" + path;
    for (const auto& [key, handler] : SealedRoutes()) {
        // The leading "^" in tail keeps "/a" from matching a key ending in "/ba"; the size check
        // keeps substr in range.
        if (key.size() >= tail.size() &&
            SameText(std::string_view(key).substr(key.size() - tail.size()), tail))
            return true;
    }
    return false;
}

}  // namespace nelvo
