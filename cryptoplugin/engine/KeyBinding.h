// Finding the key of a certificate in the key store.
#pragma once

#include <string>
#include <string_view>

#include "engine/Ossl.h"
#include "keystore/KeyStore.h"

namespace nelvo::cryptoplugin {

struct BoundKey {
    std::string container;
    X509Ptr certificate;  // the certificate the key was found for
    PkeyPtr key;
    X509Ptr containerCertificate;  // the container's own certificate; null when it has none
};

// The container whose private key belongs to the certificate's public key; only the named
// container when a name is given. A container that stores the certificate itself comes first;
// otherwise the first that holds the key (IsStoredCertificate then says false). Raises
// kEngineKeyNotFound, kEngineBadContainerName or kEngineKeyStoreFailure.
BoundKey FindKeyForCertificate(const KeyStore& store, X509* certificate,
                               std::string_view onlyContainer);

// The certificate the key was found for is, byte for byte (DER), the one its container stores.
// Anything else carries the user's public key under a name and issuer of someone's choosing.
bool IsStoredCertificate(const BoundKey& bound);

// Store failures as engine errors.
[[noreturn]] void RaiseStoreError(const KeyStoreError& error);

}  // namespace nelvo::cryptoplugin
