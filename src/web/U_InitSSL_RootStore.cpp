// `--install-ca`, `--remove-ca` and the trust check at start on Windows: one store, the current
// user's trusted roots, which Edge and the Chromium family read. Windows asks the user itself
// before a root goes in.

#include "platform/RootStore.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo {

namespace {

using ssl_detail::CaNickname;

// A store that cannot be read counts as one without the CA: the start warns, installing tries.
bool Trusted(const std::string& der) {
    const TResult<bool> holds = platform::UserRootStoreHolds(der);
    return holds && *holds;
}

TResult<std::string> OurCa() {
    const TResult<TsslTexts> texts = LoadSSLResources();
    if (!texts) return TFailure{texts.Error()};
    std::optional<std::string> der = ssl_detail::CaCertificateDer();
    if (!der || der->empty()) return TFailure{"the host's CA cannot be read"};
    return std::move(*der);
}

// Older CAs of ours, which a new installation's CA replaces; this one stays.
std::string RemoveOlder(const std::string& keep, bool& ok) {
    const TResult<int> removed = platform::RemoveUserRoots(CaNickname, keep);
    ok = removed.Ok();
    if (!removed) return "Cannot remove older CAs: " + removed.Error() + "\n";
    return *removed ? "Older CAs removed from " + platform::UserRootStoreName() + "\n" : "";
}

}  // namespace

TResult<std::string> InstallCA() {
    const TResult<std::string> ca = OurCa();
    if (!ca) return TFailure{ca.Error()};
    bool ok = true;
    std::string log = RemoveOlder(*ca, ok);
    const std::string store = platform::UserRootStoreName();
    if (Trusted(*ca)) {
        log += "CA already trusted in " + store;
    } else if (const TStatus added = platform::AddUserRoot(*ca, CaNickname); !added) {
        ok = false;
        log += "Cannot install the CA into " + store + ": " + added.Error();
    } else {
        log += "CA installed into " + store;
    }
    if (!ok) return TFailure{Trim(log)};
    return Trim(log);
}

TResult<std::string> RemoveCA() {
    const TResult<int> removed = platform::RemoveUserRoots(CaNickname);
    const std::string store = platform::UserRootStoreName();
    if (!removed) return TFailure{"Cannot remove the CA from " + store + ": " + removed.Error()};
    return (*removed ? "CA removed from " : "No CA in ") + store;
}

TCaTrustReport CheckCATrust() {
    TCaTrustReport report;
    const std::optional<std::string> ca = ssl_detail::CaCertificateDer();
    if (!ca) return report;  // no CA to look for; the start says why
    report.Databases.push_back(platform::UserRootStoreName());
    if (!Trusted(*ca)) report.Untrusted = report.Databases;
    return report;
}

}  // namespace nelvo
