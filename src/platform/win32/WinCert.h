// Certificates on Windows, shared by the download's server check and the user's Root store.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <string>

namespace nelvo::platform::win {

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, StoreCloser>;

struct CertCloser {
    void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

struct ChainCloser {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// The certificates of a PEM file in a memory store of their own; none (and the reason) when the
// file cannot be read or holds no certificate.
CertStore LoadPemCertificates(const std::string& path, std::string& error);

// Empty when the server's chain, built with the authorities and what the server sent, reaches one
// of the authorities with nothing wrong on the way; else why not.
std::string CheckChainReaches(PCCERT_CONTEXT server, HCERTSTORE authorities);

}  // namespace nelvo::platform::win
