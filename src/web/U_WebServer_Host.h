// What the web service needs of the host object while it serves requests: the trusted domains
// and the listeners' ports of the trust check, the developer-mode switch, the value of the
// "Server" reply header, and a way to ask for program end.
// The host object implements it and installs itself in its web server object with
// TScopedWebServiceHost; tests install their own the same way.
//
// Connection threads read the installed host without a lock. The program installs it before any
// listener exists and removes it only after the last connection thread has ended.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "settings/U_Settings.h"

namespace nelvo {

class TWebServer;

class IWebServiceHost {
public:
    virtual ~IWebServiceHost() = default;
    // The trusted-domain list of the settings' Server section.
    virtual TDomainList& TrustedDomains() = 0;
    // The ports the listeners hold: the service host name is trusted with these only. A host
    // that does not say trusts the name on no port.
    virtual TServicePorts ServicePorts() const { return {}; }
    // Developer mode of the settings: the raw plugin route passes every command only then. A
    // host that does not say is not in developer mode.
    virtual bool DevMode() const { return false; }
    // "<program name>/<file version>".
    virtual std::string ServerName() const = 0;
    // Asks the program to end; returns at once, the main thread does the rest.
    virtual void RequestProgramEnd() = 0;
};

// The host a web server object serves for. Installations nest: when one ends, the host of the
// latest one still open (or none) takes over again.
class TWebServiceHostSlot {
public:
    // The installed host, or null.
    IWebServiceHost* Host() const { return Current_.load(std::memory_order_acquire); }
    // The installed host's ServerName, or empty, read while no installation can end: every
    // connection asks for it, also one that arrives as a host object is going away.
    std::string ServerName() const;

private:
    friend class TScopedWebServiceHost;
    void Install(IWebServiceHost* host);
    void Remove(IWebServiceHost* host);

    mutable std::mutex Lock_;              // taken by installing, removing and ServerName
    std::vector<IWebServiceHost*> Hosts_;  // in installation order; the last one is in use
    std::atomic<IWebServiceHost*> Current_{nullptr};  // read by every connection thread
};

// Installs host in the server's slot while the scope lives. The server outlives the scope.
class TScopedWebServiceHost {
public:
    TScopedWebServiceHost(TWebServer& server, IWebServiceHost& host);
    ~TScopedWebServiceHost();
    TScopedWebServiceHost(const TScopedWebServiceHost&) = delete;
    TScopedWebServiceHost& operator=(const TScopedWebServiceHost&) = delete;

private:
    TWebServiceHostSlot& Slot_;
    IWebServiceHost* const Host_;
};

}  // namespace nelvo
