// Signatures made with a key of the store.
#pragma once

#include "engine/Ossl.h"

namespace nelvo::cryptoplugin {

struct CmsSignOptions {
    bool detached = true;
    bool includeSignerCertificate = true;
};

// A CMS SignedData in DER, CAdES-BES: signed attributes content type, message digest, signing
// time and the signing-certificate-v2 attribute (the SHA-1 form, version 1, never arises: SHA-1
// is not a signing digest). Raises kEngineWeakDigest or kEngineSignFailed.
Bytes SignCms(EVP_PKEY* key, X509* certificate, const EVP_MD* digest, const Bytes& data,
              const CmsSignOptions& options);

// The bare signature value over the data: PKCS#1 v1.5 for RSA, the DER ECDSA-Sig-Value for EC,
// and the GOST engine's own form for GOST keys. Raises kEngineWeakDigest or kEngineSignFailed.
Bytes SignPlain(EVP_PKEY* key, const EVP_MD* digest, const Bytes& data);

// Checks a bare signature, also one made with a digest that is no longer signed with.
bool VerifyPlain(EVP_PKEY* key, const EVP_MD* digest, const Bytes& data, const Bytes& signature);

}  // namespace nelvo::cryptoplugin
