// The engine operations against our real crypto plugin, with a small PKI made here by OpenSSL:
// the description text a certificate gets, and a plain signature checked good and bad.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "plugin/PluginTestSupport.h"
#include "plugin/U_CryptLib_Parsers.h"
#include "plugin/U_Gate_CryptLib.h"
#include "plugin/U_PluginTransport.h"
#include "support/TempDir.h"
#include "tools/QxSysTools.h"

namespace nelvo::test {
namespace {

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;

KeyPtr NewEcKey() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Issued by the issuer (self-signed without one).
X509Ptr MakeCertificate(const char* commonName, long serial, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey) {
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 30);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
        AddExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    } else {
        AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    EXPECT_GT(X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return certificate;
}

std::string Base64Der(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return EncodeBase64(bytes);
}

std::string SignSha256(EVP_PKEY* key, const std::string& content) {
    std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key);
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    EVP_DigestSign(context.get(), nullptr, &size, data, content.size());
    std::string signature(size, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                   content.size());
    signature.resize(size);
    return signature;
}

class RealEngineTest : public ::testing::Test {
protected:
    ScopedLogLines log;
    TempDir store;
    ScopedEnv keyStore{"NELVO_KEYSTORE", store.Path().c_str()};
    ScopedSearchPaths paths{{NELVO_REAL_PLUGIN_DIR}};
    TPluginBinding binding;
    std::optional<TScopedPluginTransport> install;

    KeyPtr rootKey = NewEcKey();
    X509Ptr root = MakeCertificate("Gate Test Root", 1, rootKey.get(), nullptr, nullptr);
    KeyPtr userKey = NewEcKey();
    X509Ptr user =
        MakeCertificate("Gate Test User", 0x2A, userKey.get(), root.get(), rootKey.get());

    void SetUp() override {
        ASSERT_TRUE(binding.LoadPlugin());
        install.emplace(binding);
    }
    void TearDown() override {
        install.reset();
        binding.UnloadPlugin();
        ReleasePluginLibrary();
    }

    std::unique_ptr<TsftCheck> PlainCheck(const std::string& signedContent,
                                          const std::string& content) {
        auto request = std::make_unique<TsftCheck>();
        request->certificate = Base64Der(user.get());
        request->certificatesCA.Add(Base64Der(root.get()));
        request->data.Add(EncodeBase64(content));
        auto& signature = request->signedData.Add();
        signature.signType = "PLAIN";
        signature.data = EncodeBase64(SignSha256(userKey.get(), signedContent));
        request->checkFlags = "3";  // the signature and the chain
        return request;
    }
};

TEST_F(RealEngineTest, TheDescriptionOfACertificateFillsItsRecord) {
    const std::string certificate = Base64Der(user.get());
    TCertFieldsDictionary fields;
    ParseCertText(GetCertificateText(certificate), fields);
    EXPECT_EQ(GetField(fields, "CN"), "Gate Test User");
    EXPECT_EQ(GetField(fields, "ICN"), "Gate Test Root");

    TsftCertificateInfo info;
    LoadFromCertificate(info, certificate);
    EXPECT_EQ(info.subject.commonName, "Gate Test User");
    EXPECT_EQ(info.issuer.commonName, "Gate Test Root");
    EXPECT_EQ(info.serialNumber, GetField(fields, "SN"));
    EXPECT_FALSE(info.serialNumber.empty());
    EXPECT_FALSE(info.publicKey.empty());
    EXPECT_EQ(info.body, certificate);

    EXPECT_EQ(GetCertificateText("bm90IGEgY2VydGlmaWNhdGU="), "") << "not a certificate";
}

TEST_F(RealEngineTest, APlainSignatureIsCheckedGoodAndBad) {
    std::string errorCode = "untouched", errorText = "untouched";
    EXPECT_TRUE(VerifySignature(*PlainCheck("payment 100", "payment 100"), errorCode, errorText))
        << errorCode << ": " << errorText;
    EXPECT_EQ(errorCode, "untouched");

    EXPECT_FALSE(VerifySignature(*PlainCheck("payment 100", "payment 900"), errorCode, errorText));
    EXPECT_EQ(errorCode, "60");
    EXPECT_FALSE(errorText.empty());

    // A CA that is not a certificate stops the check at its import.
    auto badCa = PlainCheck("payment 100", "payment 100");
    badCa->certificatesCA.Clear();
    badCa->certificatesCA.Add("AAAA");
    errorCode.clear();
    EXPECT_FALSE(VerifySignature(*badCa, errorCode, errorText));
    EXPECT_NE(errorCode, "0");
    EXPECT_FALSE(errorCode.empty());
}

TEST_F(RealEngineTest, AKeyRequestComesBackAsOneBase64Request) {
    TsftGenerateKey request;
    request.subject.Add().commonName = "Gate Key Owner";
    request.containerName = "gate-test-key";
    request.cryptoProvider = "Nelvo";
    request.keyAlg = "EC";
    request.keyUsageTypes = "DIGITAL_SIGNATURE,NON_REPUDIATION";
    std::string container, certificateRequest, errorText;
    ASSERT_TRUE(GenerateKeyRequest(request, container, certificateRequest, errorText)) << errorText;
    EXPECT_EQ(container, "gate-test-key");
    const std::string der = Base64ToBytes(certificateRequest);
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509_REQ, Freer<X509_REQ_free>> parsed(
        d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size())));
    ASSERT_NE(parsed, nullptr) << certificateRequest;
    char name[128] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(parsed.get()), NID_commonName, name,
                              sizeof name);
    EXPECT_STREQ(name, "Gate Key Owner");

    // A Microsoft provider asks for SHA-1, which our plugin does not sign with.
    request.containerName = "gate-test-sha1";
    request.cryptoProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
    EXPECT_FALSE(GenerateKeyRequest(request, container, certificateRequest, errorText));
    EXPECT_EQ(errorText.rfind("16: ", 0), 0u) << errorText;
}

}  // namespace
}  // namespace nelvo::test
