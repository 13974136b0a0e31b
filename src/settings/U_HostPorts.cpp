/*
 * Tests whether the two listener ports can be bound, moves busy ones upward, resolves the service
 * host name, and builds the verdicts and texts the settings page shows for a typed port. Every
 * port test goes through ProbePort, so a scripted TPortProbe replaces the real bind test in
 * CheckPorts, FindPorts, FindPort, ValidatePort and TestPortText alike. CheckPorts fills the busy
 * set that FindPorts then takes, so ports are moved only after a CheckPorts call has found them
 * busy. The address status text is resolved once and kept for the run.
 */
#include "settings/U_HostPorts.h"

#include <charconv>
#include <string_view>

#include "log/U_LogFile.h"
#include "platform/Net.h"

namespace nelvo {

namespace {

// The port a text names; 0 when it is not a decimal number that fits.
std::int32_t PortNumber(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A trailing character ("80a") leaves end short of the text's end, and a number past the int32
    // range sets an error; both give 0, as does empty text, and every caller treats 0 as out of
    // range.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

bool ProbePort(const TPortProbe& isFree, std::int32_t port) {
    // An empty probe falls back to the real bind test, which takes the port as decimal text.
    return isFree ? isFree(port) : IsPortFree(std::to_string(port));
}

bool IsCurrentPort(const std::string& portText, const TDaemonSettings& listener) {
    // Compared as text, so "08080" is not the current port 8080 even though PortNumber reads it as
    // the same number.
    return portText == std::to_string(listener.Port());
}

TPortCheck Refuse(std::string message, const TDaemonSettings& listener) {
    // The edit text of a refused check is reset to the listener's current port.
    return {false, std::move(message), std::to_string(listener.Port())};
}

}  // namespace

bool IsPortFree(const std::string& port) {
    const std::int32_t number = PortNumber(port);
    // The range test comes first, so text naming 0, a negative number or one past 65535 never
    // reaches the socket test.
    return number >= 1 && number <= 65535 && platform::CanListenOnLocalhost(number);
}

bool CheckPorts(const THostSettings& settings, TSettingsParts& busy, const TPortProbe& isFree) {
    // Busy is cleared first, so afterwards it names only the ports found busy in this call.
    busy = TSettingsParts();
    bool result = true;
    // Both ports are probed even when the first is busy, so busy can hold both parts.
    if (!ProbePort(isFree, settings.Server_RPC().Port())) {
        HostLoger->Log(nullptr, "HTTP port not available!", llWarning);
        busy.Include(TSettingsPart::spHttpPort);
        result = false;
    }
    if (!ProbePort(isFree, settings.Server_SSL().Port())) {
        HostLoger->Log(nullptr, "HTTPS port not available!", llWarning);
        busy.Include(TSettingsPart::spHttpsPort);
        result = false;
    }
    return result;
}

bool FindPorts(THostSettings& settings, TSettingsParts busy, const TPortProbe& isFree) {
    bool result = true;
    // HTTP moves first; the HTTPS search then skips HTTP's new port, because FindPort reads the
    // other listener's port as it stands at that moment.
    if (busy.Contains(TSettingsPart::spHttpPort))
        result = FindPort(settings.Server_RPC(), settings.Server_SSL(), "HTTP", isFree);
    // A failed HTTP move also skips the HTTPS move.
    if (result && busy.Contains(TSettingsPart::spHttpsPort))
        result = FindPort(settings.Server_SSL(), settings.Server_RPC(), "HTTPS", isFree);
    if (!result) HostLoger->Log(nullptr, "Failed to find available ports!", llError);
    return result;
}

bool FindPort(TDaemonSettings& settings, const TDaemonSettings& other, const std::string& name,
              const TPortProbe& isFree) {
    // The starting port itself is never tried. Example: port 8080 with the other listener on 8081:
    // 8081 is skipped and 8082 is probed next. The loop ends once the candidate reaches
    // MaxUserPort, so 65534 is the last port tried, and a start at 65534 or above tries none.
    std::int32_t candidate = settings.Port();
    bool found = false;
    while (!found && candidate < MaxUserPort) {
        ++candidate;
        if (candidate != other.Port()) found = ProbePort(isFree, candidate);
    }
    // The settings keep their old port when no candidate is free.
    if (!found) return false;
    settings.SetPort(candidate);
    HostLoger->Log(nullptr, "Changed " + name + " port to " + std::to_string(candidate), llWarning);
    return true;
}

std::optional<std::string> ResolveServiceHost() {
    // Some resolvers answer an empty result with the placeholder 0.0.0.0; it is no address.
    for (std::string& candidate : platform::ResolveIPv4(ServiceHostName))
        if (candidate != "0.0.0.0") return std::move(candidate);
    return std::nullopt;
}

bool CheckLocalAddress() {
    return ResolveServiceHost().has_value();
}

TAddressStatus::TAddressStatus(TResolver resolver) : Resolver_(std::move(resolver)) {}

std::string TAddressStatus::Text() {
    // call_once makes concurrent first callers wait for one resolution; every later call returns
    // the same text without resolving again, and a failed resolution is kept just the same.
    std::call_once(Once_, [this] {
        const std::optional<std::string> address = Resolver_ ? Resolver_() : ResolveServiceHost();
        const std::string name = ServiceHostName;
        Text_ = address ? "Адрес " + name + " (" + *address + ") доступен!"
                        : "Адрес " + name + " НЕ доступен!";
    });
    return Text_;
}

std::string AddressStatusText() {
    // A function-local static built on the first call, so the text stays fixed for the process
    // even if the address changes later.
    static TAddressStatus status;
    return status.Text();
}

TPortCheck ValidatePort(const std::string& editText, const TDaemonSettings& listener,
                        const TPortProbe& isFree) {
    // Text that is no number gives 0 and fails this range test, so one message covers both cases.
    const std::int32_t port = PortNumber(editText);
    if (port < MinUserPort || port > MaxUserPort)
        return Refuse("Порт должен находиться в диапазоне [" + std::to_string(MinUserPort) + ".." +
                          std::to_string(MaxUserPort) + "]!",
                      listener);
    // The listener's own port would look busy to the probe because the running host holds it, so
    // it passes before any probing.
    if (IsCurrentPort(editText, listener)) return {true, std::string(), editText};
    if (!ProbePort(isFree, port))
        return Refuse(PortStatusText(editText, false, listener), listener);
    return {true, std::string(), editText};
}

TPortCheck CheckPortDomains(const std::string& editText, const TDaemonSettings& listener,
                            const TCommonSettings& common) {
    // A typed port equal to the default passes whatever the domains are; any other port needs a
    // domain list that is not blank. On failure the edit keeps the typed text, unlike
    // ValidatePort.
    if (PortNumber(editText) == listener.DefaultPort() || !Trim(common.Domains()).empty())
        return {true, std::string(), editText};
    return {false, "Укажите домен для информирования о смене порта!", editText};
}

std::string PortStatusText(const std::string& portText, bool free,
                           const TDaemonSettings& listener) {
    // The current port is reported as held by the host, whatever free says.
    if (IsCurrentPort(portText, listener))
        return "Порт " + portText + " сейчас занят хост-приложением.";
    return "Порт " + portText + " " + (free ? "свободен" : "занят") + "!";
}

std::string TestPortText(const std::string& editText, const TDaemonSettings& listener,
                         const TPortProbe& isFree) {
    const std::int32_t port = PortNumber(editText);
    // With a scripted probe the range test is done here, as IsPortFree does it for the real probe,
    // so an invalid text is reported as busy either way.
    const bool free = isFree ? port >= 1 && port <= 65535 && isFree(port) : IsPortFree(editText);
    return PortStatusText(editText, free, listener);
}

}  // namespace nelvo
