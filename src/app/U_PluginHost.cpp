/*
 * Runs the local web service. TPluginHost loads its settings from the ini file, starts an HTTPS
 * and an HTTP listener on the configured ports, moves busy ports to free ones first, and records
 * the time of the last accepted connection. A background thread checks whether the browsers trust
 * the CA, and its result is merged into the status text under a lock. RunStartSteps fixes the
 * start order: address check, OpenSSL check, plugin load, server start, then the trust check. The
 * destructor stops the listeners and joins the trust thread.
 */
#include "app/U_PluginHost.h"

#include <fmt/printf.h>

#include <utility>

#include "log/U_LogFile.h"
#include "settings/U_BrowserPorts.h"
#include "settings/U_HostPorts.h"
#include "web/U_InitSSL.h"

namespace nelvo {

namespace {

std::string MakeServerName() {
    const std::string exe = GetExeFileName();
    // The executable's file name without its extension, a slash, and the executable's file
    // version.
    return ChangeFileExt(ExtractFileName(exe), "") + "/" + GetFileVersion(exe);
}

// Appends a part of the status text, on a new line unless it is the first.
void AddPart(std::string& text, const std::string& part) {
    if (!text.empty()) text += "\r\n";
    text += part;
}

}  // namespace

TPluginHost::TPluginHost(TWebServer& server, std::string iniFileName)
    : Server_(server), Settings_(std::move(iniFileName)), ServerName_(MakeServerName()) {
    // The settings are read at construction, so Start already has the configured ports.
    Settings_.Load();
    TransportInstall_.emplace(Binding_);
    HostInstall_.emplace(Server_, static_cast<IWebServiceHost&>(*this));
}

TPluginHost::~TPluginHost() {
    Stop();
    // A lone HTTPS listener left by a failed start is not running in the host's sense, so Stop
    // passes it by; it must not outlive its owner.
    StopListeners();
    // The trust thread captures this and writes TrustStatus_ under TrustLock_, so it must be
    // joined before those members are destroyed.
    WaitForBrowserTrust();
}

bool TPluginHost::Start() {
    // A second Start while running returns false rather than true.
    if (IsRunning()) return false;
    HostLoger->Log(this, "Starting HTTP/HTTPS server...", llProgress);
    Settings_.LogCurrent();
    TSettingsParts busy;
    // CheckPorts marks in busy the parts whose ports are taken; if FindPorts cannot move them,
    // Start fails before any listener exists.
    if (!CheckPorts(Settings_, busy)) {
        if (!FindPorts(Settings_, busy)) return false;
        // On a fresh account the settings folder does not exist yet; the moved ports serve all
        // the same and the next save tries again.
        SaveSettings(busy);
    }
    if (LocalStorageFolderExists(true))
        PublishPorts(Settings_.Server().Domains(),
                     {Settings_.Server_RPC().Port(), Settings_.Server_SSL().Port()});
    bool result = false;
    try {
        const TConnectEvent onConnect = [this] { ConnectionAccepted(); };
        // The served ports are set before the daemons are made, so ServicePorts reports them
        // during startup; StopListeners sets both back to 0.
        ServedHttpsPort_ = Settings_.Server_SSL().Port();
        ServedHttpPort_ = Settings_.Server_RPC().Port();
        HostLoger->Log(this, "Starting HTTPS server...", llProgress);
        SslDaemon_ = std::make_unique<TsslDaemon>(Server_, Settings_.Server_SSL(), onConnect);
        HostLoger->Log(this, "Starting HTTP server...", llProgress);
        HttpDaemon_ = std::make_unique<ThttpDaemon>(Server_, Settings_.Server_RPC(), onConnect);
        // Success is judged by IsRunning after both daemons exist, not merely by their
        // construction having thrown nothing.
        result = IsRunning();
        if (result) HostLoger->Log(this, "HTTP/HTTPS server started!", llProgress);
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "Starting HTTP/HTTPS server", e);
    }
    // Half a service is none: a listener left from a failed start is taken down again.
    if (!result) StopListeners();
    return result;
}

void TPluginHost::Stop() {
    if (!IsRunning()) return;
    HostLoger->Log(this, "Stopping HTTP/HTTPS server...", llProgress);
    try {
        HostLoger->Log(this, "Stopping HTTPS server...", llProgress);
        // If the HTTPS stop throws, the HTTP stop is skipped, but StopListeners below still
        // releases both daemons.
        SslDaemon_->Stop();
        HostLoger->Log(this, "Stopping HTTP server...", llProgress);
        HttpDaemon_->Stop();
        HostLoger->Log(this, "HTTP/HTTPS server stopped!", llProgress);
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "Stopping HTTP/HTTPS server", e);
    }
    StopListeners();
}

bool TPluginHost::SaveSettings(TSettingsParts parts) {
    try {
        // A failed save is logged and reported as false; Start goes on with the moved ports
        // whatever this returns.
        Settings_.Save(parts);
        return true;
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "Saving settings", e);
        return false;
    }
}

void TPluginHost::StopListeners() {
    SslDaemon_.reset();
    HttpDaemon_.reset();
    ServedHttpPort_ = 0;
    ServedHttpsPort_ = 0;
}

void TPluginHost::ConnectionAccepted() {
    // Keeps the raw tick count of the steady clock; LastConnect turns it back into a time point.
    LastConnect_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

std::optional<std::chrono::steady_clock::time_point> TPluginHost::LastConnect() const {
    const std::chrono::steady_clock::rep count = LastConnect_;
    // The NeverConnected value means no connection has been accepted yet, which is reported as no
    // time at all.
    if (count == NeverConnected) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(count));
}

std::string TPluginHost::StatusText() const {
    std::string text;
    const std::string exe = GetExeFileName();
    AddPart(text, fmt::sprintf("Путь к хост-приложению: %s\r\nВерсия хост-приложения: %s", exe,
                               GetFileVersion(exe)));
    AddPart(text, IsRunning()
                      ? fmt::sprintf("Режим: HTTP/HTTPS\r\nПорты: %d / %d",
                                     Settings_.Server_RPC().Port(), Settings_.Server_SSL().Port())
                      : std::string("Сервер не запущен!"));
    AddPart(text, IsPluginLoaded() ? fmt::sprintf("Библиотека: %s\r\nВерсия библиотеки: %s",
                                                  PluginPath(), PluginVersion())
                                   : std::string("Библиотека не загружена!"));
    AddPart(text, AddressStatusText());
    AddPart(text, OpenSSLStatusText());
    {
        // The trust thread may write TrustStatus_ at the same moment, so it is read under the same
        // lock.
        const std::lock_guard<std::mutex> lock(TrustLock_);
        if (!TrustStatus_.empty()) AddPart(text, TrustStatus_);
    }
    AddPart(text, HostLoger->IsEnabled() ? fmt::sprintf("Файл журнала: %s", HostLoger->FileName())
                                         : std::string("Журнал не ведется!"));
    return text;
}

std::string TPluginHost::LogsFolder() {
    return ExtractFilePath(GetExeFileName()) + "Logs";
}

void TPluginHost::CheckBrowserTrust() {
    // Only the first call starts the thread; every later call returns at once, so at most one
    // trust check runs per host.
    if (std::exchange(TrustChecked_, true)) return;
    TrustThread_ = std::thread([this] {
        try {
            const TCaTrustReport report = CheckCATrust();
            // With no warnings TrustStatus_ stays empty and StatusText leaves the trust part out.
            if (!report.Warns()) return;
            HostLoger->Log(this, CATrustLogText(report), llWarning);
            const std::lock_guard<std::mutex> lock(TrustLock_);
            TrustStatus_ = CATrustStatusText(report);
        } catch (const std::exception& e) {
            HostLoger->LogException(this, "Checking the browsers' trust in the CA", e);
        }
    });
}

void TPluginHost::WaitForBrowserTrust() {
    if (TrustThread_.joinable()) TrustThread_.join();
}

TDomainList& TPluginHost::TrustedDomains() {
    return Settings_.Server().DomainList();
}

// The settings' current ports: the ones the listeners were started with, or moved to by the
// upward search before they started.
TServicePorts TPluginHost::ServicePorts() const {
    return {ServedHttpPort_.load(), ServedHttpsPort_.load()};
}

bool TPluginHost::DevMode() const {
    return Settings_.DevMode();
}

void TPluginHost::RequestProgramEnd() {
    // With no handler set, asking for the program's end does nothing.
    if (ProgramEnd_) ProgramEnd_();
}

void RunStartSteps(TPluginHost& host, const std::function<void(const TStartStepResult&)>& report) {
    // Every step runs and reports even when an earlier one failed, so Start is tried without a
    // loaded plugin, and the trust check starts last whatever the results.
    report({CheckLocalAddress(), "the service host name does not resolve"});
    report({IsSSLLibraryLoaded(), "the OpenSSL libraries are not loaded"});
    report({host.LoadPlugin(), "the crypto plugin could not be loaded"});
    report({host.Start(), "the local web service did not start"});
    host.CheckBrowserTrust();
}

void TPluginHost::SetProgramEndHandler(std::function<void()> handler) {
    // A new handler replaces the previous one.
    ProgramEnd_ = std::move(handler);
}

}  // namespace nelvo
