// The user's Root store through the system's certificate store calls.
#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <vector>

#include "platform/RootStore.h"
#include "platform/win32/WinCert.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

using win::Certificate;
using win::CertStore;

std::string LastError(const std::string& what) {
    return what + ": " + win::ErrorText(GetLastError());
}

// The user's own store, or (read-only) the view that also shows the machine's roots. Changes go
// to the user's registry store itself: through the logical view, Wine loses deletions.
CertStore OpenRoot(bool readOnly) {
    if (readOnly)
        return CertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                           CERT_STORE_OPEN_EXISTING_FLAG,
                                       L"Root"));
    return CertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
}

Certificate Decode(std::string_view der) {
    return Certificate(CertCreateCertificateContext(X509_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size())));
}

std::wstring FriendlyName(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) ||
        size < sizeof(wchar_t))
        return {};
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    if (!CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &size))
        return {};
    return std::wstring(text.data());
}

bool SameBytes(PCCERT_CONTEXT cert, std::string_view der) {
    return cert->cbCertEncoded == der.size() &&
           std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded),
                            cert->cbCertEncoded) == der;
}

}  // namespace

std::string UserRootStoreName() {
    return "the current user's trusted root certificates (Root store)";
}

TResult<bool> UserRootStoreHolds(std::string_view der) {
    const Certificate cert = Decode(der);
    if (!cert) return TFailure{LastError("not a certificate")};
    const CertStore store = OpenRoot(true);
    // A user who never had a root of their own may have no store yet: it holds nothing then.
    if (!store && GetLastError() == ERROR_FILE_NOT_FOUND) return false;
    if (!store) return TFailure{LastError("cannot open " + UserRootStoreName())};
    const Certificate found(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                                       CERT_FIND_EXISTING, cert.get(), nullptr));
    return found != nullptr;
}

TStatus AddUserRoot(std::string_view der, const std::string& friendlyName) {
    const Certificate cert = Decode(der);
    if (!cert) return TFailure{LastError("not a certificate")};
    const std::wstring name = win::Widen(friendlyName);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)),
                         reinterpret_cast<BYTE*>(const_cast<wchar_t*>(name.c_str()))};
    if (!CertSetCertificateContextProperty(cert.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob))
        return TFailure{LastError("cannot name the certificate")};
    const CertStore store = OpenRoot(false);
    if (!store) return TFailure{LastError("cannot open " + UserRootStoreName())};
    // The system shows its own warning and asks the user before a root is added.
    if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr))
        return TFailure{LastError("cannot add the certificate to " + UserRootStoreName())};
    return {};
}

TResult<int> RemoveUserRoots(const std::string& friendlyName, std::string_view keep) {
    const CertStore store = OpenRoot(false);
    if (!store) return TFailure{LastError("cannot open " + UserRootStoreName())};
    const std::wstring wanted = win::Widen(friendlyName);
    std::vector<Certificate> ours;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store.get(), cert))
        if (FriendlyName(cert) == wanted && !SameBytes(cert, keep))
            ours.emplace_back(CertDuplicateCertificateContext(cert));
    int removed = 0;
    for (Certificate& cert : ours) {
        // The call frees the context it is given, whatever it answers.
        if (!CertDeleteCertificateFromStore(cert.release()))
            return TFailure{LastError("cannot remove a certificate from " + UserRootStoreName())};
        ++removed;
    }
    return removed;
}

}  // namespace nelvo::platform
