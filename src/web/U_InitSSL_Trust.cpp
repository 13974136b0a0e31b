// Whether the user's browsers trust the CA the HTTPS listener serves with: read from the same NSS
// databases `--install-ca` writes, through certutil, without changing any of them.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo {

namespace ssl_detail {

std::optional<std::string> CaTrustFlags(const std::string& listing) {
    const std::string nickname = CaNickname;
    for (const std::string& raw : platform::SplitNonEmpty(listing, '\n')) {
        const std::string line = Trim(raw);
        if (line.rfind(nickname, 0) != 0 || line.size() == nickname.size()) continue;
        // The nickname, blanks up to the trust column, then one "SSL,S/MIME,JAR" word: a longer
        // nickname that merely starts with ours has more words.
        if (line[nickname.size()] != ' ' && line[nickname.size()] != '\t') continue;
        const std::string flags = Trim(line.substr(nickname.size()));
        if (flags.find_first_of(" \t") == std::string::npos &&
            std::count(flags.begin(), flags.end(), ',') == 2)
            return flags;
    }
    return std::nullopt;
}

}  // namespace ssl_detail

namespace {

using ssl_detail::CaNickname;
using ssl_detail::TNssDatabase;

// The program name the fix names: what the package installs on the PATH.
constexpr const char* FixCommand = "nelvo-host --install-ca";

std::string Der(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// Every certificate of a PEM text, DER-encoded.
std::vector<std::string> DerCertificates(const std::string& pem) {
    std::vector<std::string> found;
    const ossl::BioPtr bio = ossl::MemoryBio(pem);
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const ossl::X509Ptr certificate(raw);
        found.push_back(Der(certificate.get()));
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

std::string JoinFolders(const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
    return text;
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
    const TResult<TsslTexts> texts = LoadSSLResources();
    if (!texts) return {};  // no CA to look for; the start says why
    const ossl::X509Ptr ca =
        ssl_detail::ReadCertificate((*texts)[static_cast<int>(TsslResource::sslCertCA)]);
    const std::string caDer = Der(ca.get());
    for (const TNssDatabase& database : databases)
        if (database.State == TNssDatabase::Missing || !TrustedIn(certutil, database.Folder, caDer))
            report.Untrusted.push_back(database.Folder);
    return report;
}

std::string CATrustLogText(const TCaTrustReport& report) {
    if (!report.Warns()) return {};
    if (report.CertutilMissing)
        return "Cannot tell whether browsers trust the host's CA: certutil not found; browser "
               "certificate databases: " +
               JoinFolders(report.Untrusted) +
               ". To trust it, install the package libnss3-tools and run: " + FixCommand;
    return "Browsers do not trust the host's CA in: " + JoinFolders(report.Untrusted) +
           ". To trust it, run: " + FixCommand;
}

// In short lines: the status page does not wrap, and the command must be seen whole.
std::string CATrustStatusText(const TCaTrustReport& report) {
    if (!report.Warns()) return {};
    if (report.CertutilMissing)
        return std::string(
                   "Браузеры, возможно, не доверяют\r\nсертификату хост-приложения\r\n(нет "
                   "программы certutil). Выполните:\r\nsudo apt install libnss3-tools &&\r\n") +
               FixCommand;
    return std::string("Браузеры не доверяют сертификату\r\nхост-приложения. Выполните:\r\n") +
           FixCommand;
}

}  // namespace nelvo
