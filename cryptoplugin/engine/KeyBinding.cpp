/*
 * Finds the key store container whose private key belongs to a certificate's public key.
 * FindKeyForCertificate walks the container names. TryContainer loads each container, screens it
 * cheaply with MayHoldKey, and only then parses and compares the private key. A container storing
 * the same certificate is returned at once; otherwise the first key-only match is returned. Key
 * store exceptions become engine errors through RaiseStoreError.
 */
#include "engine/KeyBinding.h"

#include <vector>

#include "engine/Certificates.h"
#include "engine/EngineErrors.h"

namespace nelvo::cryptoplugin {

namespace {

// EVP_PKEY_eq compares the public parts, so a private key matches the public key taken from a
// certificate. A null on either side never matches.
bool SameKey(const EVP_PKEY* privateKey, const EVP_PKEY* publicKey) {
    return privateKey != nullptr && publicKey != nullptr && EVP_PKEY_eq(privateKey, publicKey) == 1;
}

// A cheap first look that avoids reading every private key: the container's certificate or
// request already names its public key.
bool MayHoldKey(const ContainerFiles& files, X509* certificate, const EVP_PKEY* publicKey) {
    if (!files.certificatePem.empty()) {
        X509Ptr own = CertificateFromPem(files.certificatePem);
        if (own && X509_cmp(own.get(), certificate) == 0) return true;
        // A certificate PEM that does not parse falls through to the request check.
        if (own) return SameKey(X509_get0_pubkey(own.get()), publicKey);
    }
    if (!files.requestPem.empty()) {
        X509ReqPtr request = RequestFromPem(files.requestPem);
        if (request) return SameKey(X509_REQ_get0_pubkey(request.get()), publicKey);
    }
    // With nothing to compare against, the private key itself has to be read.
    return true;
}

std::optional<BoundKey> TryContainer(const KeyStore& store, const std::string& name,
                                     X509* certificate, const EVP_PKEY* publicKey) {
    std::optional<ContainerFiles> files = store.Load(name);
    if (!files || !MayHoldKey(*files, certificate, publicKey)) return std::nullopt;
    PkeyPtr key = PrivateKeyFromPem(files->keyPem);
    if (!SameKey(key.get(), publicKey)) return std::nullopt;
    // The BoundKey takes its own reference, so the caller's pointer stays valid and remains the
    // caller's to free.
    X509_up_ref(certificate);
    return BoundKey{name, X509Ptr(certificate), std::move(key),
                    CertificateFromPem(files->certificatePem)};
}

}  // namespace

bool IsStoredCertificate(const BoundKey& bound) {
    return bound.containerCertificate && bound.certificate &&
           CertificateDer(bound.containerCertificate.get()) ==
               CertificateDer(bound.certificate.get());
}

void RaiseStoreError(const KeyStoreError& error) {
    switch (error.GetKind()) {
        case KeyStoreError::Kind::BadName:
            throw EngineFailure(kEngineBadContainerName, error.what());
        case KeyStoreError::Kind::Exists:
            throw EngineFailure(kEngineContainerExists, error.what());
        case KeyStoreError::Kind::Missing:
            throw EngineFailure(kEngineKeyNotFound, error.what());
        case KeyStoreError::Kind::Io:
            break;
    }
    throw EngineFailure(kEngineKeyStoreFailure, std::string("Key store failure: ") + error.what());
}

BoundKey FindKeyForCertificate(const KeyStore& store, X509* certificate,
                               std::string_view onlyContainer) {
    const EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    if (publicKey == nullptr) {
        throw EngineFailure(kEngineBadCertificate, "Cannot read the certificate's public key");
    }
    try {
        const std::vector<std::string> names =
            onlyContainer.empty() ? store.Names()
                                  : std::vector<std::string>{std::string(onlyContainer)};
        // The container that stores this very certificate wins; a container that only holds
        // the key is kept for the caller to say why it is refused.
        std::optional<BoundKey> keyOnly;
        for (const std::string& name : names) {
            std::optional<BoundKey> bound = TryContainer(store, name, certificate, publicKey);
            if (!bound) continue;
            // A later container with the very certificate still beats a key-only match found
            // earlier.
            if (IsStoredCertificate(*bound)) return std::move(*bound);
            if (!keyOnly) keyOnly = std::move(bound);
        }
        if (keyOnly) return std::move(*keyOnly);
    } catch (const KeyStoreError& error) {
        // RaiseStoreError never returns, so the throw below is reached only when no container
        // matched.
        RaiseStoreError(error);
    }
    throw EngineFailure(kEngineKeyNotFound, "The key of certificate " + SerialHex(certificate) +
                                                " is not in the key store");
}

}  // namespace nelvo::cryptoplugin
