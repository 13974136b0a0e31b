// What the engine refuses to sign with, whatever a page asks: the key of a certificate
// authority (it would let the page issue certificates and revocation lists), and digests
// without collision resistance (one signed text could stand for another). Signatures made
// elsewhere with such digests do not verify either (SHA-1 only behind a switch).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "EngineDriver.h"
#include "TestPki.h"

namespace nelvo::cryptoplugin::test {
namespace {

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
        // An OpenSSL built without RIPEMD-160 (the Windows one) knows the name but has no
        // implementation: there it is refused as unknown, which refuses it all the same.
        const bool absent = std::string(c.hash) == "RIPEMD160" && !EVP_get_digestbyname(c.hash);
        const std::string code = absent ? "15" : c.code;
        EXPECT_EQ(engine.LastError().code, code)
            << c.hash << " / " << c.dataType << ": " << engine.LastError().text;
        EXPECT_EQ(signs, code == "0") << c.hash;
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

// The switch the plugin reads for SHA-1 in verifications, set for one test and put back.
class Sha1Switch {
public:
    explicit Sha1Switch(const char* value) : old_(GetEnvironment(kName)) {
        SetEnvironment(kName, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ~Sha1Switch() { SetEnvironment(kName, old_); }

private:
    static constexpr const char* kName = "NELVO_ACCEPT_SHA1_SIGNATURES";
    std::optional<std::string> old_;
};

// Signatures made by OpenSSL itself with a weak digest, as another product may have made them.
// A signature over a digest that collides proves nothing about the data: MD5 is never valid,
// SHA-1 only where the switch allows it.
TEST(SigningPolicy, WeakDigestsOfSignaturesMadeElsewhere) {
    const Authority demo = DemoAuthority();
    const KeyPtr key = NewKey("RSA");
    const X509Ptr certificate = MakeCertificate({}, key.get(), &demo);
    const std::string certificateText = Base64(Der(certificate.get()));
    const std::string data = "signed in 2012";
    const auto cms = [&](const EVP_MD* digest) {
        return Base64(data) + kPartSeparator +
               Base64(CmsSignature(key.get(), certificate.get(), data, digest));
    };
    const auto plain = [&](const EVP_MD* digest) {
        return certificateText + kPartSeparator + Base64(data) + kPartSeparator +
               Base64(PlainSignature(key.get(), data, digest));
    };

    struct Case {
        const char* what;
        int dataType;
        const char* hashAlgorithm;  // what the host sets; a CMS signature names its own
        std::string payload;
        const char* sha1Switch;  // the variable's value, nullptr: not set
        const char* code;
    };
    const Case cases[] = {
        {"CMS SHA-256", 63, "", cms(EVP_sha256()), nullptr, "0"},
        {"CMS MD5", 63, "", cms(EVP_md5()), nullptr, kWeakDigestCode},
        {"CMS MD5, SHA-1 allowed", 63, "", cms(EVP_md5()), "1", kWeakDigestCode},
        {"CMS SHA-1", 63, "", cms(EVP_sha1()), nullptr, kWeakDigestCode},
        {"CMS SHA-1, switch not 1", 63, "", cms(EVP_sha1()), "yes", kWeakDigestCode},
        {"CMS SHA-1, SHA-1 allowed", 63, "", cms(EVP_sha1()), "1", "0"},
        {"PLAIN SHA-256", 64, "", plain(EVP_sha256()), nullptr, "0"},
        {"PLAIN MD5", 64, "MD5", plain(EVP_md5()), nullptr, kWeakDigestCode},
        {"PLAIN MD5, SHA-1 allowed", 64, "MD5", plain(EVP_md5()), "1", kWeakDigestCode},
        {"PLAIN SHA-1", 64, "SHA1", plain(EVP_sha1()), nullptr, kWeakDigestCode},
        {"PLAIN SHA-1, SHA-1 allowed", 64, "SHA1", plain(EVP_sha1()), "1", "0"},
    };
    for (const Case& c : cases) {
        const Sha1Switch sha1(c.sha1Switch);
        Engine engine;
        if (*c.hashAlgorithm) engine.Set("Hash Algorithm", c.hashAlgorithm);
        ASSERT_TRUE(engine.Import(12, Base64(Der(demo.certificate.get())), 1));
        ASSERT_TRUE(engine.Import(11, certificateText, 1));
        engine.Export(c.dataType, Base64(c.payload), 7);
        EXPECT_EQ(engine.LastError().code, c.code) << c.what << ": " << engine.LastError().text;
    }
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
