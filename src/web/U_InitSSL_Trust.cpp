// What is said about the browsers' trust in the host's CA, on every system, and the CA in the
// form certificate stores compare.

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

std::string DerOf(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

std::optional<std::string> CaCertificateDer() {
    const TResult<TsslTexts> texts = LoadSSLResources();
    if (!texts) return std::nullopt;
    const ossl::X509Ptr ca = ReadCertificate((*texts)[static_cast<int>(TsslResource::sslCertCA)]);
    if (!ca) return std::nullopt;
    return DerOf(ca.get());
}

}  // namespace ssl_detail

namespace {

// The program name the fix names: what the package installs on the PATH.
constexpr const char* FixCommand = "nelvo-host --install-ca";

std::string JoinFolders(const std::vector<std::string>& folders) {
    std::string text;
    for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
    return text;
}

}  // namespace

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
