// What the engine refuses to sign with, whatever a page asks: the key of a certificate
// authority (it would let the page issue certificates and revocation lists), and digests
// without collision resistance (one signed text could stand for another). Signatures made
// elsewhere with such digests still verify.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "EngineDriver.h"
#include "TestPki.h"

namespace nelvo::cryptoplugin::test {
namespace {

constexpr char kSeparator = '\x01';
constexpr const char* kAuthorityKeyCode = "17";
constexpr const char* kWeakDigestCode = "16";

struct BindingCase {
    const char* what;
    const char* basicConstraints;  // "" leaves the extension out
    const char* keyUsage;
    const char* code;  // of the binding import
};

TEST(SigningPolicy, BindingRefusesAuthorityCertificatesPlantedInTheStore) {
    const BindingCase cases[] = {
        {"CA with certificate signing", "critical,CA:TRUE", "critical,keyCertSign,cRLSign",
         kAuthorityKeyCode},
        {"CA without key usage", "critical,CA:TRUE", "", kAuthorityKeyCode},
        {"CA whose key usage lacks certificate signing", "critical,CA:TRUE",
         "critical,digitalSignature", kAuthorityKeyCode},
        {"certificate signing without CA", "CA:FALSE", "critical,digitalSignature,keyCertSign",
         kAuthorityKeyCode},
        {"certificate signing, no basic constraints", "", "keyCertSign", kAuthorityKeyCode},
        {"revocation list signing", "CA:FALSE", "digitalSignature,cRLSign", kAuthorityKeyCode},
        {"end entity", "CA:FALSE", "critical,digitalSignature,nonRepudiation", "0"},
        {"end entity without either extension", "", "", "0"},
    };
    const Authority demo = DemoAuthority();
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.what);
        const KeyPtr key = NewKey("EC");
        const std::string name = UniqueName("planted");
        CertParams wanted;
        wanted.commonName = name;
        wanted.basicConstraints = c.basicConstraints;
        wanted.keyUsage = c.keyUsage;
        const X509Ptr certificate = MakeCertificate(wanted, key.get(), &demo);
        PlantContainer(name, key.get(), certificate.get());

        // A search offers only what binding accepts.
        Engine search;
        search.Set("Key gen - Common name", name);
        ASSERT_TRUE(search.Export(45, "", 100)) << search.LastError().text;
        EXPECT_EQ(search.CurrentData().find(name) != std::string::npos, std::string(c.code) == "0");

        for (const std::string& location : {std::string("SYS_REF"), "ZRB_NAME:" + name}) {
            Engine engine;
            engine.Set("Container Name Location", location);
            engine.Import(13, Base64(Der(certificate.get())));
            EXPECT_EQ(engine.LastError().code, c.code)
                << location << ": " << engine.LastError().text;
            // Nothing is bound after a refusal: no signature of either kind.
            const bool signs = engine.Export(42, Base64("tbsCertificate"));
            EXPECT_EQ(signs, std::string(c.code) == "0") << location;
            if (!signs) {
                EXPECT_EQ(engine.LastError().code, "13") << location;
            }
        }
    }
}

// A page can make up a certificate for any public key: an end-entity certificate that carries
// an authority container's key must not reach that key either.
TEST(SigningPolicy, MadeUpEndEntityCertificateDoesNotReachAnAuthorityKey) {
    const KeyPtr authorityKey = NewKey("EC");
    CertParams authorityParams;
    authorityParams.commonName = "Planted CA";
    authorityParams.authority = true;
    const X509Ptr authority = MakeCertificate(authorityParams, authorityKey.get(), nullptr);
    const std::string name = UniqueName("planted-ca");
    PlantContainer(name, authorityKey.get(), authority.get());

    Authority pageIssuer;
    pageIssuer.key = NewKey("EC");
    pageIssuer.certificate = MakeCertificate(authorityParams, pageIssuer.key.get(), nullptr);
    const X509Ptr madeUp = MakeCertificate({}, authorityKey.get(), &pageIssuer);

    Engine engine;
    EXPECT_FALSE(engine.Import(13, Base64(Der(madeUp.get()))));
    EXPECT_EQ(engine.LastError().code, kAuthorityKeyCode) << engine.LastError().text;
    EXPECT_NE(engine.LastError().text.find(name), std::string::npos) << engine.LastError().text;
}

struct DigestCase {
    const char* hash;
    int dataType;  // 61 CMS, 42 PLAIN
    const char* code;
};

TEST(SigningPolicy, SigningRefusesDigestsWithoutCollisionResistance) {
    const DigestCase cases[] = {
        {"MD5", 61, kWeakDigestCode},
        {"SHA1", 61, kWeakDigestCode},
        {"sha1", 42, kWeakDigestCode},
        {"1.3.14.3.2.26", 61, kWeakDigestCode},       // SHA-1 by its identifier
        {"1.2.840.113549.2.5", 42, kWeakDigestCode},  // MD5 by its identifier
        {"MD5-SHA1", 42, kWeakDigestCode},
        {"RIPEMD160", 61, kWeakDigestCode},
        {"NoSuchDigest", 61, "15"},
        {"SHA224", 42, "0"},
        {"SHA256", 61, "0"},
        {"SHA3-256", 42, "0"},
    };
    const X509Ptr certificate = DemoUserCertificate();
    for (const DigestCase& c : cases) {
        Engine engine;
        SetSessionParameters(engine, SerialHex(certificate.get()), c.hash);
        ASSERT_TRUE(engine.Import(13, Base64(Der(certificate.get())))) << engine.LastError().text;
        const bool signs = engine.Export(c.dataType, Base64("payment order"), 2);
        EXPECT_EQ(engine.LastError().code, c.code)
            << c.hash << " / " << c.dataType << ": " << engine.LastError().text;
        EXPECT_EQ(signs, std::string(c.code) == "0") << c.hash;
        if (!signs) {
            EXPECT_EQ(engine.CurrentData(), "") << c.hash;
        }
    }
}

TEST(SigningPolicy, KeyGenerationRefusesAWeakRequestDigestBeforeMakingTheContainer) {
    for (const char* hash : {"SHA1", "MD5"}) {
        const std::string name = UniqueName("weak-request");
        Engine engine;
        engine.Set("Container Name Location", "ZRB_NAME:" + name);
        engine.Set("Key gen - Common name", name);
        engine.Set("Key gen - Request Type", "RSA");
        engine.Set("Hash Algorithm", hash);
        EXPECT_FALSE(engine.Export(11, ""));
        EXPECT_EQ(engine.LastError().code, kWeakDigestCode) << hash;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(KeyStoreRoot()) / name))
            << hash << ": no container for a request that was refused";
    }
}

// Made with SHA-1 by OpenSSL itself, as another product may have made them: still readable.
TEST(SigningPolicy, Sha1SignaturesMadeElsewhereStillVerify) {
    const Authority demo = DemoAuthority();
    const KeyPtr key = NewKey("RSA");
    const X509Ptr certificate = MakeCertificate({}, key.get(), &demo);
    const std::string certificateText = Base64(Der(certificate.get()));
    const std::string data = "signed in 2012";

    struct Case {
        const char* what;
        int dataType;
        std::string payload;
    };
    const Case cases[] = {
        {"CMS", 63,
         Base64(data) + kSeparator +
             Base64(CmsSignature(key.get(), certificate.get(), data, EVP_sha1()))},
        {"PLAIN", 64,
         certificateText + kSeparator + Base64(data) + kSeparator +
             Base64(PlainSignature(key.get(), data, EVP_sha1()))},
    };
    for (const Case& c : cases) {
        Engine engine;
        engine.Set("Hash Algorithm", "SHA1");
        ASSERT_TRUE(engine.Import(12, Base64(Der(demo.certificate.get())), 1));
        ASSERT_TRUE(engine.Import(11, certificateText, 1));
        EXPECT_TRUE(engine.Export(c.dataType, Base64(c.payload), 7))
            << c.what << ": " << engine.LastError().code << " " << engine.LastError().text;
    }
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
