/*
 * Builds test certificates, requests, revocation lists and signatures with OpenSSL, and sets up a
 * per-run key store that the plugin and nelvo-keytool share. MakeCertificate and IssueForRequest
 * both take the common fields from SignedCertificate, add extensions, and end in Finish, which
 * adds key identifiers and signs last so the signature covers every extension. KeyStoreRoot is a
 * lazily built static that makes a temporary folder, points NELVO_KEYSTORE at it and runs the
 * keytool demo command; the store helpers below reach it first, directly or through
 * AuthorityStoreRoot. A global test environment builds the store before the first test and deletes
 * its parent folder after the last.
 */
#include "TestPki.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "EngineDriver.h"

namespace nelvo::cryptoplugin::test {

namespace {

// Turns any failed OpenSSL step into an exception, so a test stops at the named step instead of
// carrying on with a null object.
void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Builds the extension from OpenSSL configuration text; the issuer in the context is what keyid
// values are computed from, so for the authority key identifier it must be the signing
// certificate.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, value);
    // X509_add_ext stores its own copy, so the built extension is freed here.
    X509_EXTENSION_free(extension);
}

void AddPolicies(X509* certificate, const std::vector<std::string>& policies) {
    // No policies means no certificatePolicies extension at all, rather than an empty one.
    if (policies.empty()) return;
    CERTIFICATEPOLICIES* list = CERTIFICATEPOLICIES_new();
    for (const std::string& policy : policies) {
        POLICYINFO* info = POLICYINFO_new();
        ASN1_OBJECT_free(info->policyid);
        info->policyid = OBJ_txt2obj(policy.c_str(), 1);
        sk_POLICYINFO_push(list, info);
    }
    Require(
        X509_add1_ext_i2d(certificate, NID_certificate_policies, list, 0, X509V3_ADD_DEFAULT) == 1,
        "policies");
    // The list was encoded into the certificate, so it is freed here together with its entries.
    CERTIFICATEPOLICIES_free(list);
}

void RandomSerial(X509* certificate) {
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof bytes);
    // Masking with 0x3F clears the top two bits and OR-ing 0x10 sets another, so the first byte
    // lies in 0x10..0x3F: the 96-bit serial is positive and keeps all 12 bytes. A random 0xFF
    // becomes 0x3F, and 0x00 becomes 0x10.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x3F) | 0x10);
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
}

// Sets everything but extensions and signature; with no issuer the subject doubles as issuer name.
// Offsets are days from now: fromDays -1 and toDays 365 give a window from 86400 seconds ago to a
// year ahead.
X509Ptr SignedCertificate(X509_NAME* subject, EVP_PKEY* publicKey, const Authority* issuer,
                          long fromDays, long toDays) {
    X509Ptr certificate(X509_new());
    // Version value 2 means an X.509 v3 certificate, the version that carries extensions.
    X509_set_version(certificate.get(), 2);
    RandomSerial(certificate.get());
    X509_set_subject_name(certificate.get(), subject);
    X509_set_issuer_name(certificate.get(),
                         issuer ? X509_get_subject_name(issuer->certificate.get()) : subject);
    X509_set_pubkey(certificate.get(), publicKey);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), toDays * 86400);
    return certificate;
}

// Must run after every other extension is added, because signing fixes the content; without an
// issuer the certificate is its own issuer and is signed with selfKey.
void Finish(X509* certificate, const Authority* issuer, EVP_PKEY* selfKey,
            bool authorityKeyId = true) {
    X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
    AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    if (authorityKeyId)
        AddExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
    EVP_PKEY* key = issuer ? issuer->key.get() : selfKey;
    Require(X509_sign(certificate, key, EVP_sha256()) > 0, "sign certificate");
}

// An unreadable file yields an empty string; callers then fail when parsing the PEM, not here.
std::string ReadFile(const std::string& path) {
    std::ifstream stream(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

}  // namespace

KeyPtr NewKey(const std::string& algorithm) {
    // Any name other than "RSA" yields a P-256 key.
    EVP_PKEY* key = algorithm == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    Require(key != nullptr, "key generation");
    return KeyPtr(key);
}

X509Ptr MakeCertificate(const CertParams& wanted, EVP_PKEY* publicKey, const Authority* issuer) {
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()),
                               -1, -1, 0);
    X509Ptr certificate =
        SignedCertificate(subject, publicKey, issuer, wanted.notBeforeDays, wanted.notAfterDays);
    X509_NAME_free(subject);
    // value_or keeps an explicitly empty string, which the checks below treat as leaving the
    // extension out; only an unset value takes the authority or end-entity default.
    const std::string constraints =
        wanted.basicConstraints.value_or(wanted.authority ? "critical,CA:TRUE" : "CA:FALSE");
    const std::string usage =
        wanted.keyUsage.value_or(wanted.authority ? "critical,keyCertSign,cRLSign"
                                                  : "critical,digitalSignature,nonRepudiation");
    if (!constraints.empty())
        AddExtension(certificate.get(), nullptr, NID_basic_constraints, constraints.c_str());
    if (!usage.empty()) AddExtension(certificate.get(), nullptr, NID_key_usage, usage.c_str());
    AddPolicies(certificate.get(), wanted.policies);
    // For a self-signed certificate publicKey is also the signing key, so it must hold the private
    // half.
    Finish(certificate.get(), issuer, publicKey, wanted.authorityKeyId);
    return certificate;
}

X509Ptr IssueForRequest(X509_REQ* request, const Authority& issuer,
                        const std::vector<std::string>& policies) {
    X509Ptr certificate = SignedCertificate(X509_REQ_get_subject_name(request),
                                            X509_REQ_get0_pubkey(request), &issuer, -1, 365);
    // With no extensions the stack is null; sk_X509_EXTENSION_num then returns -1 and the loop
    // runs zero times.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_add_ext(certificate.get(), sk_X509_EXTENSION_value(extensions, i), -1);
    }
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    AddPolicies(certificate.get(), policies);
    Finish(certificate.get(), &issuer, nullptr);
    return certificate;
}

CrlPtr MakeRevocationList(const Authority& issuer, const std::vector<const X509*>& revoked,
                          long lastUpdateDays, long nextUpdateDays) {
    CrlPtr list(X509_CRL_new());
    X509_CRL_set_version(list.get(), 1);
    X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(issuer.certificate.get()));
    // Both times are copied by the set1 calls and by each entry, so they are freed below; last
    // also serves as every entry's revocation date.
    ASN1_TIME* last = X509_gmtime_adj(nullptr, lastUpdateDays * 86400);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, nextUpdateDays * 86400);
    X509_CRL_set1_lastUpdate(list.get(), last);
    X509_CRL_set1_nextUpdate(list.get(), next);
    for (const X509* certificate : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(
            entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(certificate)));
        X509_REVOKED_set_revocationDate(entry, last);
        X509_CRL_add0_revoked(list.get(), entry);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // Sorting changes the encoded entries, so it has to happen before signing.
    X509_CRL_sort(list.get());
    Require(X509_CRL_sign(list.get(), issuer.key.get(), EVP_sha256()) > 0, "sign CRL");
    return list;
}

// Given a null output pointer, i2d_X509 allocates the buffer and returns its length; the bytes are
// copied out so the buffer can be freed at once.
std::string Der(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

std::string Der(X509_CRL* list) {
    unsigned char* der = nullptr;
    const int size = i2d_X509_CRL(list, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

std::string Pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    // BIO_get_mem_data only points into the BIO, so the text is copied before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// Malformed input gives a null pointer rather than an exception, so tests can check for a parse
// failure.
X509Ptr FromDer(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

RequestPtr RequestFromDer(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return RequestPtr(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string SerialHex(X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    // BN_bn2hex writes uppercase hex without leading zeros, e.g. a serial of 255 gives "FF".
    char* hex = BN_bn2hex(number);
    std::string text(hex);
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

const std::string& KeyStoreRoot() {
    // Made before the plugin reads the variable for the first time, and shared by every test
    // of the run; each test makes containers of its own names.
    static const std::string root = [] {
        // The store is one level below a fresh temporary folder, so the authorities folder sits
        // beside it and TearDown removes both at once.
        const std::string path = (NewTemporaryFolder("nelvo-keystore-test") / "keys").string();
        SetEnvironment("NELVO_KEYSTORE", path);
        const ToolRun demo = RunKeytool({"demo"});
        Require(demo.exitCode == 0, "nelvo-keytool demo");
        return path;
    }();
    return root;
}

std::string AuthorityStoreRoot() {
    // Goes through KeyStoreRoot, so asking for this path also sets up the store.
    return std::filesystem::path(KeyStoreRoot()).parent_path().string() + "/authorities";
}

Authority DemoAuthority() {
    const std::string folder = AuthorityStoreRoot() + "/NelvoDemoCA/";
    const std::string certificate = ReadFile(folder + "certificate.pem");
    const std::string key = ReadFile(folder + "key.pem");
    // The BIOs read the strings in place, so both strings must outlive them.
    BIO* certificateBio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    BIO* keyBio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    Authority authority{X509Ptr(PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr)),
                        KeyPtr(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr))};
    BIO_free(certificateBio);
    BIO_free(keyBio);
    Require(authority.certificate && authority.key, "demo CA");
    return authority;
}

X509Ptr DemoUserCertificate() {
    const std::string text = ReadFile(KeyStoreRoot() + "/NelvoDemoUser/certificate.pem");
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    Require(certificate != nullptr, "demo user certificate");
    return certificate;
}

ToolRun RunKeytool(const std::vector<std::string>& arguments, const Environment& environment) {
    return RunProgram(NELVO_KEYTOOL_FILE, arguments, environment);
}

std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The process id keeps names from different processes apart and the counter those from one
    // process, e.g. "user-RSA-4242-3".
    return prefix + "-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter);
}

std::string CmsSignature(EVP_PKEY* key, X509* certificate, const std::string& content,
                         const EVP_MD* digest) {
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // CMS_PARTIAL lets the signer be added after CMS_sign, CMS_DETACHED leaves the content out of
    // the output, and CMS_BINARY stops line-ending conversion so the signed bytes match content
    // exactly.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    const bool ok = cms != nullptr &&
                    CMS_add1_signer(cms.get(), certificate, key, digest, CMS_BINARY) != nullptr &&
                    CMS_final(cms.get(), data, nullptr, flags) == 1;
    // The data BIO is freed before Require can throw; cms is released by its owner either way.
    BIO_free(data);
    Require(ok, "CMS_sign");
    unsigned char* der = nullptr;
    const int size = i2d_CMS_ContentInfo(cms.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

std::string PlainSignature(EVP_PKEY* key, const std::string& content, const EVP_MD* digest) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(context, nullptr, digest ? digest : EVP_sha256(), nullptr, key);
    // The first call, with no output buffer, only reports the maximum size; resize then trims to
    // the real length, which for ECDSA can be shorter.
    EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(content.data()),
                   content.size());
    std::string signature(size, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(content.data()), content.size());
    EVP_MD_CTX_free(context);
    signature.resize(size);
    return signature;
}

void PlantContainer(const std::string& name, EVP_PKEY* key, X509* certificate) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(KeyStoreRoot()) / name;
    fs::create_directories(folder);
    // owner_all gives the folder mode 0700, what OthersAccess counts as private for a folder on
    // POSIX.
    fs::permissions(folder, fs::perms::owner_all);
    BIO* keyBio = BIO_new(BIO_s_mem());
    Require(PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "key PEM");
    char* keyText = nullptr;
    const long keySize = BIO_get_mem_data(keyBio, &keyText);
    std::ofstream(folder / "key.pem", std::ios::binary)
        << std::string(keyText, static_cast<std::size_t>(keySize));
    BIO_free(keyBio);
    std::ofstream(folder / "certificate.pem", std::ios::binary) << Pem(certificate);
}

User NewUser(const std::string& algorithm, const std::vector<std::string>& subjectLines,
             const std::vector<std::string>& policies) {
    // Called for its side effect: NELVO_KEYSTORE must be set before the engine is created.
    KeyStoreRoot();
    User user{UniqueName("user-" + algorithm), nullptr, {}};
    Engine engine;
    engine.Set("Container Name Location", "ZRB_NAME:" + user.container);
    engine.Set("Key gen - Common name", "Test " + user.container);
    for (const std::string& line : subjectLines) {
        const auto equals = line.find('=');
        // A line without '=' sets both name and value to the whole line, since npos + 1 wraps to
        // 0.
        engine.Set(line.substr(0, equals), line.substr(equals + 1));
    }
    engine.Set("Key gen - Request Type", algorithm);
    engine.Set("Secret Key Usage Types", "DIGITALSIGNATURE;NONREPUDIATION");
    // Export with type 11 leaves the new request as base64 in CurrentData; on failure the engine's
    // own error text is thrown.
    if (!engine.Export(11, ""))
        throw std::runtime_error("key generation: " + engine.LastError().text);
    RequestPtr request = RequestFromDer(Unbase64(engine.CurrentData()));
    Require(request != nullptr, "request");
    user.certificate = IssueForRequest(request.get(), DemoAuthority(), policies);
    // The certificate file goes beside the store folder rather than into it, and nelvo-keytool
    // install-cert takes it from there.
    const std::string file = KeyStoreRoot() + "/../" + user.container + ".cer";
    std::ofstream(std::filesystem::path(file), std::ios::binary) << Pem(user.certificate.get());
    const ToolRun install = RunKeytool({"install-cert", file});
    Require(install.exitCode == 0, "install-cert");
    user.base64 = Base64(Der(user.certificate.get()));
    return user;
}

}  // namespace nelvo::cryptoplugin::test

namespace nelvo::cryptoplugin::test {
namespace {

// The store is made before the first test and removed after the last, so a run leaves
// nothing behind and never touches the user's own key store.
class KeyStoreEnvironment : public ::testing::Environment {
public:
    // Building the store here puts its cost and any failure before the first test rather than
    // inside one.
    void SetUp() override { KeyStoreRoot(); }
    void TearDown() override {
        std::error_code ignored;
        // Removes the parent temporary folder with the store, the authorities and the .cer files
        // NewUser writes; errors are ignored so teardown can't fail the run.
        std::filesystem::remove_all(std::filesystem::path(KeyStoreRoot()).parent_path(), ignored);
    }
};

// Registering during static initialization hands the environment to the test framework, which
// calls SetUp and TearDown around all tests.
[[maybe_unused]] ::testing::Environment* const kKeyStoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyStoreEnvironment);

}  // namespace
}  // namespace nelvo::cryptoplugin::test
