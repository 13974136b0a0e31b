/*
 * Builds and signs an X.509 version 3 certificate with OpenSSL from an IssueParams request, either
 * self-signed or signed by a given issuer certificate and key. IssueCertificate sets the serial,
 * names, public key and validity, adds the extensions through small helpers that throw
 * std::runtime_error carrying OpenSSL's queued error text, and signs last, because the signature
 * covers every field set before it.
 */
#include "keytool/CertificateIssuer.h"

#include <openssl/objects.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "engine/Digests.h"
#include "engine/KeyGeneration.h"

namespace nelvo::cryptoplugin::keytool {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + TakeOsslError());
}

// A null extension is skipped, so a helper that builds nothing for an empty request adds nothing;
// index -1 appends at the end.
void AddExtension(X509* certificate, ExtensionPtr extension) {
    if (extension && X509_add_ext(certificate, extension.get(), -1) != 1)
        Fail("cannot add an extension");
}

void AddConf(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
    // An empty value means the extension is not wanted.
    if (value.empty()) return;
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
    if (!extension) Fail("invalid extension value \"" + value + "\"");
    AddExtension(certificate, std::move(extension));
}

// With the top bit cleared and the next one set, the first byte lies between 0x40 and 0x7F, so the
// serial is positive and always keeps all 16 bytes; a first byte of 0xC3 becomes 0x43.
void SetRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) Fail("no random serial number");
    bytes[0] &= 0x7F;  // positive
    bytes[0] |= 0x40;  // and of full length
    BignumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!number ||
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) == nullptr) {
        Fail("cannot set the serial number");
    }
}

// Built by hand: the configuration syntax for policies needs a configuration database.
void AddPolicies(X509* certificate, const std::vector<std::string>& policies) {
    if (policies.empty()) return;
    OsslPtr<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free> list(CERTIFICATEPOLICIES_new());
    if (!list) throw std::bad_alloc();
    for (const std::string& policy : policies) {
        OsslPtr<POLICYINFO, POLICYINFO_free> info(POLICYINFO_new());
        if (!info) throw std::bad_alloc();
        // Any identifier the new POLICYINFO already holds is freed before it is replaced.
        ASN1_OBJECT_free(info->policyid);
        info->policyid = OBJ_txt2obj(policy.c_str(), 1);
        if (info->policyid == nullptr) Fail("invalid policy identifier \"" + policy + "\"");
        if (sk_POLICYINFO_push(list.get(), info.get()) <= 0) throw std::bad_alloc();
        // Once pushed, the stack owns info, so release keeps it from being freed twice.
        info.release();
    }
    // The add1 call encodes a copy of the list into the certificate; list itself is still freed on
    // return.
    if (X509_add1_ext_i2d(certificate, NID_certificate_policies, list.get(), 0,
                          X509V3_ADD_DEFAULT) != 1) {
        Fail("cannot add the certificate policies");
    }
}

}  // namespace

X509Ptr IssueCertificate(const IssueParams& wanted, X509* issuerCertificate, EVP_PKEY* issuerKey) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        Fail("cannot create a certificate");
    SetRandomSerial(certificate.get());
    // Without an issuer certificate the issuer name is the subject, making the certificate
    // self-signed.
    const X509_NAME* issuerName =
        issuerCertificate ? X509_get_subject_name(issuerCertificate) : wanted.subject;
    // notBefore is set an hour back so a clock slightly behind still accepts a fresh certificate;
    // notAfter lies days from now, so 365 days gives 31,536,000 seconds.
    if (X509_set_subject_name(certificate.get(), wanted.subject) != 1 ||
        X509_set_issuer_name(certificate.get(), issuerName) != 1 ||
        X509_set_pubkey(certificate.get(), wanted.publicKey) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * wanted.days) == nullptr) {
        Fail("cannot fill the certificate");
    }
    X509V3_CTX context;
    // The issuer slot takes the new certificate itself when self-signed, so the key identifier
    // extensions below still find an issuer.
    X509V3_set_ctx(&context, issuerCertificate ? issuerCertificate : certificate.get(),
                   certificate.get(), nullptr, nullptr, 0);
    // Only an authority's basic constraints are marked critical.
    AddConf(certificate.get(), &context, NID_basic_constraints,
            wanted.authority ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(certificate.get(), KeyUsageExtension(wanted.keyUsages));
    AddExtension(certificate.get(), ExtendedKeyUsageExtension(wanted.extendedKeyUsages));
    // Added before the authority key identifier because, for a self-signed certificate,
    // keyid:always reads the subject key identifier back from this same certificate.
    AddConf(certificate.get(), &context, NID_subject_key_identifier, "hash");
    AddConf(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
    AddPolicies(certificate.get(), wanted.policies);
    if (!wanted.revocationListUrl.empty()) {
        AddConf(certificate.get(), &context, NID_crl_distribution_points,
                "URI:" + wanted.revocationListUrl);
    }
    AddExtension(certificate.get(), SignToolExtension(wanted.signTool));
    // The digest is chosen for the issuer key, which signs, not for the subject's key.
    const EVP_MD* digest = ChooseDigest("", issuerKey);
    RequireSigningDigest(digest);
    // X509_sign returns the signature length, so zero or below means failure.
    if (X509_sign(certificate.get(), issuerKey, digest) <= 0) Fail("cannot sign the certificate");
    return certificate;
}

}  // namespace nelvo::cryptoplugin::keytool
