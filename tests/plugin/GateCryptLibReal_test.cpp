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
#include "support/TestOpenSsl.h"
#include "tools/QxSysTools.h"

namespace nelvo::test {
namespace {

// Without an issuer this makes a self-signed CA (CA:TRUE, may sign certificates and CRLs). With an
// issuer it makes a leaf that names its issuer's key and may only make signatures. Either way it
// is valid for 30 days, 86400 × 30 seconds.
X509Ptr MakeTestCertificate(const char* commonName, long serial, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuerKey) {
    std::vector<CertificateExtension> extensions{{NID_subject_key_identifier, "hash"}};
    if (issuer) {
        extensions.push_back({NID_authority_key_identifier, "keyid"});
        extensions.push_back({NID_key_usage, "critical,digitalSignature"});
    } else {
        extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
        extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    }
    return MakeCertificate(commonName, serial, key, issuer, issuerKey, 86400L * 30, extensions);
}

// Base64 of the DER encoding, the form in which the engine's requests and replies carry
// certificates.
std::string Base64Der(X509* certificate) {
    return EncodeBase64(DerBytes(certificate));
}

// The first EVP_DigestSign call, with no buffer, only reports the largest size a signature can
// take. The second call writes the signature and sets the real size, which for an EC key may be
// shorter, hence the resize.
std::string SignSha256(EVP_PKEY* key, const std::string& content) {
    MdCtxPtr context(EVP_MD_CTX_new());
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

// Members are initialised in declaration order, so store exists before keyStore points
// NELVO_KEYSTORE at its path. The keys and certificates are made fresh for every test. install
// stays empty until SetUp has loaded the plugin.
class RealEngineTest : public ::testing::Test {
protected:
    ScopedLogLines log;
    TempDir store;
    ScopedEnv keyStore{"NELVO_KEYSTORE", store.Path().c_str()};
    ScopedSearchPaths paths{{NELVO_REAL_PLUGIN_DIR}};
    TPluginBinding binding;
    std::optional<TScopedPluginTransport> install;

    PKeyPtr rootKey = NewEcKey();
    X509Ptr root = MakeTestCertificate("Gate Test Root", 1, rootKey.get(), nullptr, nullptr);
    PKeyPtr userKey = NewEcKey();
    X509Ptr user =
        MakeTestCertificate("Gate Test User", 0x2A, userKey.get(), root.get(), rootKey.get());

    void SetUp() override {
        ASSERT_TRUE(binding.LoadPlugin());
        install.emplace(binding);
    }
    // Undoes SetUp in reverse: the transport is dropped before the plugin is unloaded, and the
    // library is released last.
    void TearDown() override {
        install.reset();
        binding.UnloadPlugin();
        ReleasePluginLibrary();
    }

    // Signs signedContent but sends content as the data, so passing two different strings yields a
    // signature that does not match. The user certificate goes in as the signer and the root that
    // issued it as the CA.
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
    // The serial in the record must equal the SN field of the description text, which ties the two
    // readings of the same certificate together.
    EXPECT_EQ(info.serialNumber, GetField(fields, "SN"));
    EXPECT_FALSE(info.serialNumber.empty());
    EXPECT_FALSE(info.publicKey.empty());
    EXPECT_EQ(info.body, certificate);

    // Well-formed Base64 whose bytes are not a certificate gives empty text rather than an error.
    EXPECT_EQ(GetCertificateText("bm90IGEgY2VydGlmaWNhdGU="), "") << "not a certificate";
}

TEST_F(RealEngineTest, APlainSignatureIsCheckedGoodAndBad) {
    std::string errorCode = "untouched", errorText = "untouched";
    EXPECT_TRUE(VerifySignature(*PlainCheck("payment 100", "payment 100"), errorCode, errorText))
        << errorCode << ": " << errorText;
    // A good signature leaves the error outputs as they were.
    EXPECT_EQ(errorCode, "untouched");

    EXPECT_FALSE(VerifySignature(*PlainCheck("payment 100", "payment 900"), errorCode, errorText));
    // The data was changed after signing, so the signature check fails with code "60".
    EXPECT_EQ(errorCode, "60");
    EXPECT_FALSE(errorText.empty());

    // A CA that is not a certificate stops the check at its import.
    auto badCa = PlainCheck("payment 100", "payment 100");
    badCa->certificatesCA.Clear();
    badCa->certificatesCA.Add("AAAA");
    // Cleared first, so a non-empty code afterwards can only have come from this failed check.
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
    // The request comes back as Base64 of a DER certificate request. d2i_X509_REQ moves the
    // pointer it is given past what it read, hence the separate bytes variable.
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
    // rfind with a start position of 0 only matches at the very start, so this checks that the
    // text begins with "16: ".
    EXPECT_EQ(errorText.rfind("16: ", 0), 0u) << errorText;
}

}  // namespace
}  // namespace nelvo::test
