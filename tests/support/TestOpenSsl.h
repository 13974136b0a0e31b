// OpenSSL for the tests: the host's owning handles (ossl/Ossl.h), certificates for the tests
// that need a small PKI of their own, and the checks of the signatures the plugin makes. Header
// only, OpenSSL only: the black-box runners, which link no code of the host, use it too.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "ossl/Ossl.h"

namespace nelvo::test {

// The handles and conversions of the host serve the tests as they are.
using namespace ::nelvo::ossl;

// A key as unencrypted PKCS#8 PEM (the host never writes one; tests hand keys to servers).
inline std::string PrivateKeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return BioText(bio.get());
}

// A key's public half as PEM.
inline std::string PublicKeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
    return BioText(bio.get());
}

inline PKeyPtr NewEcKey() {
    return PKeyPtr(EVP_EC_gen("P-256"));
}

struct CertificateExtension {
    int nid;
    std::string value;  // in OpenSSL's configuration syntax, e.g. "critical,CA:TRUE"
};

// A certificate valid from an hour ago for validSeconds with the extensions in the order given;
// self-signed when no issuer is given. Raises when OpenSSL refuses a step.
inline X509Ptr MakeCertificate(const std::string& commonName, long serial, EVP_PKEY* key,
                               X509* issuer, EVP_PKEY* issuerKey, long validSeconds,
                               const std::vector<CertificateExtension>& extensions) {
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validSeconds);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    for (const CertificateExtension& wanted : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, signer, certificate.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, &context, wanted.nid, wanted.value.c_str());
        if (!extension) throw std::runtime_error("cannot make the extension " + wanted.value);
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate " + commonName);
    return certificate;
}

// This thread's OpenSSL errors as one text, the queue emptied.
inline std::string OpenSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += std::string(line) + "; ";
    }
    return text;
}

// What is wrong with a detached CMS signature over content, checked by OpenSSL against the CA
// alone (the signer's certificate must come inside the signature, as the host asks the plugin to
// put it there), as CAdES-BES (signing-certificate-v2 and signing time among the signed
// attributes); empty when nothing is.
inline std::string CmsSignatureProblem(const std::string& signature, const std::string& content,
                                       X509* ca, X509* signer) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(signature.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms) return "not a CMS structure";
    if (CMS_is_detached(cms.get()) != 1) return "not detached";
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    BioPtr data = MemoryBio(content);
    if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1)
        return "CMS_verify: " + OpenSslErrors();
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(infos) != 1)
        return std::to_string(sk_CMS_SignerInfo_num(infos)) + " signers";
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    if (CMS_SignerInfo_cert_cmp(info, signer) != 0) return "signed by another certificate";
    if (CMS_signed_get_attr_by_NID(info, NID_id_smime_aa_signingCertificateV2, -1) < 0)
        return "no signing-certificate-v2 attribute (CAdES-BES)";
    if (CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, -1) < 0) return "no signing time";
    return {};
}

// What is wrong with a bare signature: PKCS#1 v1.5 (or ECDSA) over the SHA-256 digest of
// content, by the signer's key; empty when nothing is.
inline std::string PlainSignatureProblem(const std::string& signature, const std::string& content,
                                         X509* signer) {
    MdCtxPtr context(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr,
                             X509_get0_pubkey(signer)) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(content.data()),
                         content.size()) != 1)
        return "EVP_DigestVerify: " + OpenSslErrors();
    return {};
}

}  // namespace nelvo::test
