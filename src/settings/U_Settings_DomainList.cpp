// The trusted-domain lists: the trust rule for a request's Origin and Referer, the allowed
// origin of the reply, and the confirmation of an unknown domain by the user.
#include "log/QxPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "settings/U_Settings.h"

namespace nelvo {

namespace {

std::string HostOf(std::string_view value) {
    return Trim(NormalizeDomain(value, false));
}

bool IsServiceHost(std::string_view host) {
    return SameText(host, ServiceHostName);
}

// A decimal port of 1 to 65535 without sign or leading zero, as browsers write it.
bool ReadPort(std::string_view text, std::int32_t& port) {
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

}  // namespace

std::optional<TPageAddress> ParsePageAddress(std::string_view value) {
    std::string_view text = value;
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
    TPageAddress parsed;
    if (text.size() >= 7 && SameText(text.substr(0, 7), "http://")) {
        text.remove_prefix(7);
        parsed.Port = 80;
    } else if (text.size() >= 8 && SameText(text.substr(0, 8), "https://")) {
        text.remove_prefix(8);
        parsed.Https = true;
        parsed.Port = 443;
    } else {
        return std::nullopt;
    }
    const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    if (colon != std::string_view::npos && !ReadPort(authority.substr(colon + 1), parsed.Port))
        return std::nullopt;
    parsed.Host = LowerCase(host);
    return parsed;
}

bool IsServiceHostAddress(std::string_view value, const TServicePorts& ports) {
    const auto address = ParsePageAddress(value);
    if (!address || !IsServiceHost(address->Host)) return false;
    const std::int32_t listener = address->Https ? ports.Https : ports.Http;
    return listener > 0 && address->Port == listener;
}

bool MayAskAboutPage(std::string_view page, bool plainHttp) {
    const auto address = ParsePageAddress(page);
    if (!address || (!address->Https && !plainHttp)) return false;
    const std::string& host = address->Host;
    for (const char c : host)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '.' && c != '-')
            return false;
    constexpr std::string_view loopback = ".localhost";
    const bool local =
        host == "localhost" || (host.size() > loopback.size() && host.ends_with(loopback));
    return host.front() != '.' && !local && !IsServiceHost(host);
}

TDomainList::TDomainList() {
    Origins_.Add(ServiceHostName);
}

TDomainList::~TDomainList() = default;

std::string TDomainList::Text() const {
    std::lock_guard guard(Lock_);
    return Items_.Text();
}

void TDomainList::SetText(std::string_view text) {
    const TBaseDomainList items(text);
    std::lock_guard guard(Lock_);
    if (text == Items_.Text()) return;
    Items_ = items;
    RebuildOriginsLocked();
}

TBaseDomainList TDomainList::Items() const {
    std::lock_guard guard(Lock_);
    return Items_;
}

TBaseDomainList TDomainList::Origins() const {
    std::lock_guard guard(Lock_);
    return Origins_;
}

void TDomainList::RebuildOrigins() {
    std::lock_guard guard(Lock_);
    RebuildOriginsLocked();
}

void TDomainList::RebuildOriginsLocked() {
    Origins_.Clear();
    Origins_.Add(ServiceHostName);
    Items_.RemoveBlank();
    for (const std::string& item : Items_.Items()) {
        std::string host = HostOf(item);
        if (!host.empty()) Origins_.Add(std::move(host));
    }
}

void TDomainList::InsertMissing(const TBaseDomainList& defaults) {
    std::lock_guard guard(Lock_);
    for (const std::string& domain : defaults.Items())
        if (!Items_.Contains(domain)) Items_.Insert(0, domain);
    RebuildOriginsLocked();
}

bool TDomainList::IsKnown(std::string_view value, const TServicePorts& ports) const {
    std::lock_guard guard(Lock_);
    return IsKnownLocked(value, ports);
}

bool TDomainList::IsKnownLocked(std::string_view value, const TServicePorts& ports) const {
    if (value.empty()) return true;
    const auto address = ParsePageAddress(value);
    if (!address) return false;
    if (IsServiceHost(address->Host)) return IsServiceHostAddress(value, ports);
    // Any port: the bank's certificate for the name proves the page, whatever port serves it.
    return (address->Https || PlainHttp_) && Origins_.Contains(address->Host);
}

bool TDomainList::IsKnownHost(std::string_view host) const {
    std::lock_guard guard(Lock_);
    return !host.empty() && !IsServiceHost(host) && Origins_.Contains(host);
}

bool TDomainList::IsTrusted(const std::string& origin, const std::string& referer,
                            const TServicePorts& ports) {
    std::lock_guard guard(Lock_);
    return IsKnownLocked(origin, ports) && IsKnownLocked(referer, ports);
}

std::string TDomainList::AllowOrigin(const std::string& origin, const TServicePorts& ports) const {
    if (origin.empty()) return "*";
    std::lock_guard guard(Lock_);
    if (Origins_.Empty()) return "*";
    return IsKnownLocked(origin, ports) ? origin : "null";
}

bool TDomainList::AddTrusted(const std::string& domain) {
    std::string host = HostOf(domain);
    std::lock_guard guard(Lock_);
    if (Origins_.Contains(host)) return false;
    Items_.Add(domain);
    Origins_.Add(std::move(host));
    return true;
}

void TDomainListPlus::SetOnConfirmDomain(TOnConfirmDomain handler) {
    std::lock_guard guard(Lock_);
    OnConfirmDomain_ = std::move(handler);
}

void TDomainListPlus::SetOnNewDomain(TOnNewDomain handler) {
    std::lock_guard guard(Lock_);
    OnNewDomain_ = std::move(handler);
}

bool TDomainListPlus::IsTrusted(const std::string& origin, const std::string& referer,
                                const TServicePorts& ports) {
    // A request that names no page at all is no browser page of a bank.
    if (origin.empty() && referer.empty()) return false;
    std::string page;
    TOnConfirmDomain confirm;
    {
        std::lock_guard guard(Lock_);
        const bool originKnown = IsKnownLocked(origin, ports);
        const bool refererKnown = IsKnownLocked(referer, ports);
        if (originKnown && refererKnown) return true;
        if (!OnConfirmDomain_) return false;
        confirm = OnConfirmDomain_;
        // The user is asked about the address that is not trusted yet, the Referer first (it
        // is the page the user sees); asking about a domain already trusted would let the
        // unknown one through on a "yes" to something else.
        page = refererKnown ? origin : referer;
    }
    // Only a page that could be a bank's site is offered: no answer of the user could make an
    // opaque origin, a plain http page or a local address a bank's page, and a "yes" to such a
    // question would trust every page of its kind. The service host name on a port that is not
    // the host's own is some other local server.
    if (!MayAskAboutPage(page, PlainHttp())) {
        HostLoger->Log(this, "Trusted domain question not asked, not a bank's page: " + page,
                       llWarning);
        return false;
    }
    const std::string domain = NormalizeDomain(page, true);
    // The question goes up in the background and this request is refused now: the page asks
    // again once the user has answered.
    confirm(page, domain, [this, domain](bool yes) { Answered(domain, yes); });
    return IsKnown(origin, ports) && IsKnown(referer, ports);
}

void TDomainListPlus::Answered(const std::string& domain, bool yes) {
    if (!yes) {
        HostLoger->Log(this, "Trusted domain CANCELED: " + domain, llWarning);
        return;
    }
    if (AddTrusted(domain)) {
        TOnNewDomain onNewDomain;
        {
            std::lock_guard guard(Lock_);
            onNewDomain = OnNewDomain_;
        }
        if (onNewDomain) onNewDomain();
        HostLoger->Log(this, "Trusted domain ADDED: " + domain, llProgress);
    }
}

}  // namespace nelvo
