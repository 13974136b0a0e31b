/*
 * Checks CMS and bare signatures and certificate chains against the certificates and revocation
 * lists the host imported. Each failure becomes an EngineFailure with a specific engine code. A
 * CMS check runs in a fixed order. First the DER is parsed and every signer must be the imported
 * signer certificate. When kVerifySignature is set, the digests are vetted and the signature is
 * checked over the data. Last comes the signer's chain, when kVerifyChain is set. A bare signature
 * goes through the same signer, signature and chain steps, with its digest chosen from the hash
 * name.
 */
#include "engine/Verification.h"

#include <string>

#include "engine/Digests.h"
#include "engine/EngineErrors.h"
#include "engine/Signing.h"

namespace nelvo::cryptoplugin {

namespace {

// Pairs an OpenSSL verify error with the engine code the host receives for it.
struct ChainCode {
    int verifyError;
    EngineError code;
};

// How a chain failure reaches the host: which certificate-chain or revocation code.
constexpr ChainCode kChainCodes[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kEngineChainIssuerUnknown},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kEngineChainIssuerUnknown},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kEngineChainIssuerUnknown},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kEngineChainIssuerUnknown},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kEngineChainIssuerUnknown},
    {X509_V_ERR_CERT_NOT_YET_VALID, kEngineChainValidity},
    {X509_V_ERR_CERT_HAS_EXPIRED, kEngineChainValidity},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, kEngineChainValidity},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, kEngineChainValidity},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, kEngineChainSignature},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, kEngineChainSignature},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, kEngineChainSignature},
    {X509_V_ERR_INVALID_CA, kEngineChainBadCa},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, kEngineChainBadCa},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, kEngineChainBadCa},
    {X509_V_ERR_INVALID_PURPOSE, kEngineChainBadCa},
    {X509_V_ERR_CERT_REVOKED, kEngineChainRevoked},
    {X509_V_ERR_UNABLE_TO_GET_CRL, kEngineCrlFailure},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, kEngineCrlFailure},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, kEngineCrlFailure},
    {X509_V_ERR_CRL_NOT_YET_VALID, kEngineCrlFailure},
    {X509_V_ERR_CRL_HAS_EXPIRED, kEngineCrlFailure},
    {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, kEngineCrlFailure},
    {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, kEngineCrlFailure},
    {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, kEngineCrlFailure},
    {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, kEngineCrlFailure},
    {X509_V_ERR_DIFFERENT_CRL_SCOPE, kEngineCrlFailure},
    {X509_V_ERR_CRL_PATH_VALIDATION_ERROR, kEngineCrlFailure},
};

// Linear search of the table; any verify error not listed becomes kEngineChainOther.
EngineError ChainErrorCode(int verifyError) {
    for (const ChainCode& entry : kChainCodes) {
        if (entry.verifyError == verifyError) return entry.code;
    }
    return kEngineChainOther;
}

// Each imported authority becomes a trust anchor in the store. withRevocation must only be true
// when revocationLists is non-null, because it is dereferenced.
X509StorePtr BuildStore(const TrustMaterial& trust, bool withRevocation) {
    X509StorePtr store(X509_STORE_new());
    if (!store) throw std::bad_alloc();
    if (trust.authorities != nullptr) {
        for (const X509Ptr& authority : *trust.authorities)
            X509_STORE_add_cert(store.get(), authority.get());
    }
    if (withRevocation) {
        for (const X509CrlPtr& list : *trust.revocationLists)
            X509_STORE_add_crl(store.get(), list.get());
        // CRL_CHECK_ALL wants a valid list for every certificate in the chain, not only the leaf.
        // For a chain leaf, intermediate, root with only the root's list imported, the leaf has no
        // list. That fails with UNABLE_TO_GET_CRL, reported as kEngineCrlFailure.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    return store;
}

CmsPtr ReadCms(const Bytes& signature) {
    const unsigned char* cursor = signature.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    // The whole input must be consumed, so a valid structure followed by extra bytes is rejected.
    // Any content type other than SignedData is rejected too.
    if (!cms || cursor != signature.data() + signature.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        throw EngineFailure(kEngineBadSignatureData,
                            "The signature is not a CMS SignedData structure");
    }
    return cms;
}

void CheckSigners(CMS_ContentInfo* cms, X509* signer) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    // Having no signers is malformed data and is reported before a missing imported certificate,
    // which is a wrong-signer failure.
    if (sk_CMS_SignerInfo_num(infos) <= 0) {
        throw EngineFailure(kEngineBadSignatureData, "The CMS signature holds no signer");
    }
    if (signer == nullptr) {
        throw EngineFailure(kEngineWrongSigner, "No signer certificate was imported");
    }
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        // CMS_SignerInfo_cert_cmp matches the signer identifier (issuer and serial, or subject key
        // identifier) against the certificate. Every signer must match, so a signature with a
        // second, different signer is rejected.
        if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(infos, i), signer) != 0) {
            throw EngineFailure(kEngineWrongSigner,
                                "The signature was not made by the imported signer certificate");
        }
    }
}

// The digest each signer names, and the one its signature algorithm carries when that is a
// combined one (md5WithRSAEncryption): either may be the one the signature really rests on.
void CheckCmsDigests(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest,
                                 &signature);
        // A signer with no digest algorithm passes NID_undef, leaving the decision to
        // RequireVerificationDigest.
        RequireVerificationDigest(digest ? OBJ_obj2nid(digest->algorithm) : NID_undef);
        int combined = NID_undef;
        // OBJ_find_sigid_algs maps a combined signature identifier to its digest. For a plain key
        // algorithm such as rsaEncryption it yields nothing, and only the named digest is checked.
        if (signature != nullptr &&
            OBJ_find_sigid_algs(OBJ_obj2nid(signature->algorithm), &combined, nullptr) == 1 &&
            combined != NID_undef)
            RequireVerificationDigest(combined);
    }
}

void CheckCmsSignature(CMS_ContentInfo* cms, X509* signer, const Bytes& data) {
    // With CMS_NOINTERN below, this one-entry stack is the only place CMS_verify looks for the
    // signer certificate, so certificates carried inside the signature are ignored.
    X509StackPtr signers(sk_X509_new_null());
    if (!signers || sk_X509_push(signers.get(), signer) <= 0) throw std::bad_alloc();
    X509_up_ref(signer);
    const bool detached = CMS_is_detached(cms) == 1;
    // A detached signature gets the given data as its content. An attached one passes no content,
    // so CMS_verify reads its embedded copy.
    BioPtr content = detached ? ReadBio(data.data(), data.size()) : nullptr;
    // Only the signature here; the signer's chain is checked on its own, so that its failures
    // get their own codes.
    const unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN;
    // Any failure of CMS_verify, including a signer info the certificate does not satisfy, is
    // reported as a mismatch.
    if (CMS_verify(cms, signers.get(), nullptr, content.get(), nullptr, flags) != 1) {
        throw EngineFailure(kEngineSignatureMismatch, "The signature does not match the data");
    }
    if (!detached) {
        // An attached signature carries its own content; it must be the data given.
        ASN1_OCTET_STRING** inner = CMS_get0_content(cms);
        // Byte-for-byte comparison. An attached signature over "abc" checked against data "abd"
        // passes CMS_verify but fails here, as does one with no embedded content.
        if (inner == nullptr || *inner == nullptr ||
            Bytes(ASN1_STRING_get0_data(*inner),
                  ASN1_STRING_get0_data(*inner) + ASN1_STRING_length(*inner)) != data) {
            throw EngineFailure(kEngineSignatureMismatch,
                                "The signed content is not the data given");
        }
    }
}

}  // namespace

void VerifyChain(const TrustMaterial& trust, X509* certificate, int flags) {
    // Without kVerifyChain nothing is checked, even when kVerifyRevocation is set.
    if ((flags & kVerifyChain) == 0) return;
    // Revocation is checked only when asked for and at least one list was imported. Flags 7 with
    // no lists checks the chain alone.
    const bool withRevocation = (flags & kVerifyRevocation) != 0 &&
                                trust.revocationLists != nullptr && !trust.revocationLists->empty();
    X509StorePtr store = BuildStore(trust, withRevocation);
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    // No untrusted certificates are passed, so the chain is built only from the store's
    // authorities; an intermediate CA must be imported as one of them.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) {
        throw EngineFailure(kEngineInternal, "Cannot prepare the chain check");
    }
    if (X509_verify_cert(context.get()) == 1) return;
    // The error of the failing step picks the engine code, and OpenSSL's text for it goes into the
    // message.
    const int error = X509_STORE_CTX_get_error(context.get());
    throw EngineFailure(ChainErrorCode(error), std::string("Certificate chain check failed: ") +
                                                   X509_verify_cert_error_string(error));
}

void VerifyCmsSignature(const TrustMaterial& trust, const Bytes& data, const Bytes& signature,
                        int flags, const std::string& hashAlgorithm) {
    (void)hashAlgorithm;  // a CMS signature names its own digest
    CmsPtr cms = ReadCms(signature);
    // The signer match runs whatever the flags, so a signature by another certificate fails with
    // kEngineWrongSigner even when only the chain is asked for.
    CheckSigners(cms.get(), trust.signer);
    if ((flags & kVerifySignature) != 0) {
        CheckCmsDigests(cms.get());
        CheckCmsSignature(cms.get(), trust.signer, data);
    }
    // The chain checked is the imported signer's, which CheckSigners has already tied to every
    // signer info.
    VerifyChain(trust, trust.signer, flags);
}

void VerifyPlainSignature(const TrustMaterial& trust, X509* certificate, const Bytes& data,
                          const Bytes& signature, int flags, const std::string& hashAlgorithm) {
    // X509_cmp compares whole certificates, so the certificate given must be the imported signer
    // itself, not merely one holding the same key.
    if (trust.signer == nullptr || X509_cmp(trust.signer, certificate) != 0) {
        throw EngineFailure(
            kEngineWrongSigner,
            "The certificate of the signature is not the imported signer certificate");
    }
    if ((flags & kVerifySignature) != 0) {
        // X509_get0_pubkey does not hand over ownership, so the key is not freed here.
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        if (key == nullptr)
            throw EngineFailure(kEngineBadCertificate, "Cannot read the certificate's public key");
        const EVP_MD* digest = ChooseDigest(hashAlgorithm, key);
        // The chosen digest faces the same verification rule as the digests of a CMS signature.
        RequireVerificationDigest(EVP_MD_get_type(digest));
        if (!VerifyPlain(key, digest, data, signature)) {
            throw EngineFailure(kEngineSignatureMismatch, "The signature does not match the data");
        }
    }
    // The chain step runs only after any signature check has passed.
    VerifyChain(trust, certificate, flags);
}

}  // namespace nelvo::cryptoplugin
