// Whether the user's browsers trust the CA the HTTPS listener serves with: read from the same NSS
// databases `--install-ca` writes, through certutil, without changing any of them.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo {

namespace {

using ssl_detail::CaNickname;
using ssl_detail::TNssDatabase;

// Every certificate of a PEM text, DER-encoded.
std::vector<std::string> DerCertificates(const std::string& pem) {
    std::vector<std::string> found;
    const ossl::BioPtr bio = ossl::MemoryBio(pem);
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const ossl::X509Ptr certificate(raw);
        found.push_back(ssl_detail::DerOf(certificate.get()));
    }
    ossl::TakeErrorText("");  // the end of the text leaves an error behind
    return found;
}

// Our CA, this very certificate, is in the database and trusted to issue TLS server
// certificates. An older CA under our nickname, or ours without that trust, is not enough.
// A look that takes longer than this (a database locked by a browser, a stalled network home)
// counts as "not trusted": the start goes on without it, and program end waits for the look.
constexpr int LookTimeoutMs = 10000;

bool TrustedIn(const std::string& certutil, const std::string& folder, const std::string& ca) {
    const std::string db = "sql:" + folder;
    const platform::RunResult listed =
        platform::RunProgram(certutil, {"-L", "-d", db}, LookTimeoutMs);
    if (!listed.ok) return false;
    const std::optional<std::string> flags = ssl_detail::CaTrustFlags(listed.output);
    if (!flags || flags->substr(0, flags->find(',')).find('C') == std::string::npos) return false;
    const platform::RunResult pem =
        platform::RunProgram(certutil, {"-L", "-d", db, "-n", CaNickname, "-a"}, LookTimeoutMs);
    if (!pem.ok) return false;
    for (const std::string& der : DerCertificates(pem.output))
        if (der == ca) return true;
    return false;
}

}  // namespace

TCaTrustReport CheckCATrust() {
    TCaTrustReport report;
    const std::string home = platform::GetEnvironmentValue("HOME").value_or("");
    if (home.empty()) return report;
    std::vector<TNssDatabase> databases;
    for (const TNssDatabase& database : ssl_detail::FindNssDatabases(home)) {
        if (database.State == TNssDatabase::Unusable) continue;  // never read, nor fixable
        databases.push_back(database);
        report.Databases.push_back(database.Folder);
    }
    if (databases.empty()) return report;
    const std::string certutil = ssl_detail::FindCertutil();
    if (certutil.empty()) {
        report.CertutilMissing = true;
        report.Untrusted = report.Databases;
        return report;
    }
    const std::optional<std::string> caDer = ssl_detail::CaCertificateDer();
    if (!caDer) return {};  // no CA to look for; the start says why
    for (const TNssDatabase& database : databases)
        if (database.State == TNssDatabase::Missing ||
            !TrustedIn(certutil, database.Folder, *caDer))
            report.Untrusted.push_back(database.Folder);
    return report;
}

}  // namespace nelvo
