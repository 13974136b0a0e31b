// What the web service needs of the host object while it serves requests: the trusted domains
// and the listeners' ports of the trust check, the developer-mode switch, the value of the
// "Server" reply header, and a way to ask for program end.
// The host object implements it and installs itself with TScopedWebServiceHost; tests install
// their own the same way.
//
// Connection threads read the installed host without a lock. The program installs it before any
// listener exists and removes it only after the last connection thread has ended.
#pragma once

#include <string>

#include "settings/U_Settings.h"

namespace nelvo {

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

// The installed host, or null.
IWebServiceHost* WebServiceHost();
// The installed host's ServerName, or empty, read while no installation can end: every
// connection asks for it, also one that arrives as a host object is going away.
std::string WebServiceServerName();

// Installs host while the scope lives; when it ends, the host of the latest scope still open (or
// none) takes over again.
class TScopedWebServiceHost {
public:
    explicit TScopedWebServiceHost(IWebServiceHost& host);
    ~TScopedWebServiceHost();
    TScopedWebServiceHost(const TScopedWebServiceHost&) = delete;
    TScopedWebServiceHost& operator=(const TScopedWebServiceHost&) = delete;

private:
    IWebServiceHost* const Host_;
};

}  // namespace nelvo
