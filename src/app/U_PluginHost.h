// The host object: owns the settings, the binding of the crypto plugin and the two listeners,
// and brings the local web service up and down. Exactly one exists while the program runs; the
// connection threads reach it through the host slot of the web server object it serves and the
// plugin transport.
//
// Everything but ConnectionAccepted and the seam's calls runs on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "plugin/U_PluginBinding.h"
#include "settings/U_Settings.h"
#include "tools/QxSysTools.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Host.h"

namespace nelvo {

class TPluginHost : public TObject, public IWebServiceHost {
public:
    // Loads the settings, becomes the plugin transport and the host of server, whose listeners
    // it will start. No plugin is loaded and no listener runs yet. The server outlives the host.
    explicit TPluginHost(TWebServer& server, std::string iniFileName = GetHostIniFileName());
    // Stops the listeners and stops being the web service's host and the transport (waiting for
    // commands still inside). The plugin is not unloaded: program end does that first.
    ~TPluginHost() override;
    TPluginHost(const TPluginHost&) = delete;
    TPluginHost& operator=(const TPluginHost&) = delete;

    THostSettings& Settings() { return Settings_; }
    const THostSettings& Settings() const { return Settings_; }
    // When the last connection on either listener was accepted, on the steady clock; none
    // before the first.
    std::optional<std::chrono::steady_clock::time_point> LastConnect() const;

    // The plugin binding the host holds; its log lines name the host.
    bool LoadPlugin() { return Binding_.LoadPlugin(); }
    bool UnloadPlugin() { return Binding_.UnloadPlugin(); }
    bool IsPluginLoaded() const { return Binding_.IsPluginLoaded(); }
    std::string PluginPath() const { return Binding_.PluginPath(); }
    std::string PluginVersion() const { return Binding_.PluginVersion(); }
    bool ProcessCommand(const std::string& command, std::string& reply, bool logData) {
        return Binding_.ProcessCommand(command, reply, logData);
    }
    const TPluginBinding& Plugin() const { return Binding_; }

    bool IsRunning() const { return HttpDaemon_ && SslDaemon_; }
    // Tests the ports (moving a busy one and saving it), publishes them, starts HTTPS then HTTP.
    // False when running already, when no free ports exist, or when a listener failed.
    bool Start();
    void Stop();
    // Writes the changed parts of the settings (an empty set: every part). A file that cannot be
    // written is logged, not raised: the host keeps running on what it has in memory.
    bool SaveSettings(TSettingsParts parts = {});
    void ConnectionAccepted();
    std::string StatusText() const;
    // "<program name>/<file version>", the "Server" reply header.
    std::string ServerName() const override { return ServerName_; }
    // The program's folder followed by "Logs".
    static std::string LogsFolder();

    // Once per run, after a start made the TLS material: whether the user's browsers trust the
    // local CA, looked up on a thread of the host's own (certutil runs per database, tens of
    // milliseconds each). A browser that does not is logged once and named in the status text.
    void CheckBrowserTrust();
    // Waits until that look-up has ended (the destructor does; tests do).
    void WaitForBrowserTrust();

    // The web service's view of the host.
    TDomainList& TrustedDomains() override;
    TServicePorts ServicePorts() const override;
    bool DevMode() const override;
    void RequestProgramEnd() override;
    // What RequestProgramEnd does; the program installs it before the listeners start.
    void SetProgramEndHandler(std::function<void()> handler);

private:
    void StopListeners();

    TWebServer& Server_;
    // Before the other members, so that it goes after them: the transport's installation below
    // ends (and waits for the commands inside) before the binding does.
    TPluginBinding Binding_{this};
    THostSettings Settings_;
    // The steady clock's count at the last accepted connection; NeverConnected before the first.
    static constexpr std::chrono::steady_clock::rep NeverConnected =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> LastConnect_{NeverConnected};
    std::unique_ptr<ThttpDaemon> HttpDaemon_;
    std::unique_ptr<TsslDaemon> SslDaemon_;
    // The ports of the running listeners (0: none), read by connection threads for the trust
    // check: a port changed in the settings is not the host's until a restart binds it.
    std::atomic<std::int32_t> ServedHttpPort_{0};
    std::atomic<std::int32_t> ServedHttpsPort_{0};
    const std::string ServerName_;
    std::function<void()> ProgramEnd_;
    mutable std::mutex TrustLock_;
    std::string TrustStatus_;  // the status line of the trust look-up; empty: nothing to say
    bool TrustChecked_ = false;
    std::thread TrustThread_;
    // Made once the settings are loaded; they end first of all members, the web service's seam
    // before the transport.
    std::optional<TScopedPluginTransport> TransportInstall_;
    std::optional<TScopedWebServiceHost> HostInstall_;
};

// The four steps of a start sequence, in the order they run: the service host name resolves, the
// OpenSSL libraries are loaded, the crypto plugin loads, the listeners start. Each runs whatever
// the others gave; report receives every result in that order, with what a failure means for the
// user (the details are in the host log). The first sequence of a run then starts the look-up of
// the browsers' trust in the local CA. The headless program and the main window both start the
// host through this.
struct TStartStepResult {
    bool Ok = false;
    const char* Failure = "";  // "the crypto plugin could not be loaded"
};
void RunStartSteps(TPluginHost& host, const std::function<void(const TStartStepResult&)>& report);

}  // namespace nelvo
