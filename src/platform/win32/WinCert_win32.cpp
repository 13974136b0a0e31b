// Certificates on Windows: owners for the store, certificate and chain handles, PEM files read into
// a store, and the check that a server's chain reaches certificates named for it.
#include "platform/win32/WinCert.h"

#include <optional>
#include <string_view>
#include <vector>

#include "platform/File.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform::win {

// Each BEGIN…END block is decoded and added on its own. A block that fails to decode or to add is
// skipped without error, and the store is returned only when at least one certificate went in.
CertStore LoadPemCertificates(const std::string& path, std::string& error) {
    const std::optional<std::string> text = ReadWholeFile(path, 4 * 1024 * 1024);
    if (!text) {
        error = "cannot read the certificate file " + path;
        return {};
    }
    CertStore store(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        error = "cannot make a certificate store: " + ErrorText(GetLastError());
        return {};
    }
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int count = 0;
    for (std::size_t at = text->find(kBegin); at != std::string::npos;
         at = text->find(kBegin, at + kBegin.size())) {
        const std::size_t end = text->find(kEnd, at);
        // A header with no footer after it ends the scan; the blocks found before it still count.
        if (end == std::string::npos) break;
        // Header and footer stay in the block because CRYPT_STRING_BASE64HEADER decodes the text
        // between them.
        const std::string block = text->substr(at, end + kEnd.size() - at);
        // The first call only fills size; the second decodes into a buffer of that size and sets
        // size to the bytes written.
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            continue;
        // With CERT_STORE_ADD_USE_EXISTING a certificate repeated in the file reuses the stored
        // copy and still succeeds, so count can exceed the distinct certificates. It is only
        // compared with zero.
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++count;
    }
    if (count > 0) return store;
    error = "no certificate in " + path;
    return {};
}

namespace {

bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
    // CERT_FIND_EXISTING matches the same certificate, not just the same subject. The found
    // context is released by the Certificate owner.
    const Certificate found(
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr));
    return found != nullptr;
}

}  // namespace

// That the chain ends at a root the system does not know is what naming the certificates allows.
std::string CheckChainReaches(PCCERT_CONTEXT server, HCERTSTORE authorities) {
    // A collection joins the named authorities and the certificates the server sent. The chain
    // engine then searches both for intermediates and for the named roots.
    CertStore extra(
        CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra) return "cannot make a certificate store: " + ErrorText(GetLastError());
    CertAddStoreToCollection(extra.get(), authorities, 0, 0);
    if (server->hCertStore) CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &para, 0, nullptr,
                                 &rawChain))
        return "the server's certificate chain cannot be built: " + ErrorText(GetLastError());
    Chain chain(rawChain);
    // rgpChain[0] is the simple chain that starts at the server's own certificate.
    if (chain->cChain == 0) return "the server's certificate has no chain";
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    // These bits describe an unknown root, an incomplete chain or an unknown revocation state. Any
    // other error bit on an element checked fails the whole check.
    constexpr DWORD kAllowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                               CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                               CERT_TRUST_IS_OFFLINE_REVOCATION;
    // Elements run from the server's certificate toward the root, and the first one found among
    // the authorities ends the walk. With server → intermediate → root and the intermediate named,
    // only the server's and the intermediate's statuses are checked. Status is checked before
    // membership, so a named certificate with a disallowed error still fails.
    for (DWORD i = 0; i < simple.cElement; ++i) {
        const CERT_CHAIN_ELEMENT& element = *simple.rgpElement[i];
        if ((element.TrustStatus.dwErrorStatus & ~kAllowed) != 0)
            return "the server's certificate chain is not valid (status " +
                   std::to_string(element.TrustStatus.dwErrorStatus) + ")";
        if (InStore(authorities, element.pCertContext)) return {};
    }
    return "the server's certificate does not chain to the update's certificates";
}

}  // namespace nelvo::platform::win
