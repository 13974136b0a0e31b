// Key pairs with their certificate requests (data type 11), and what bad key-generation input
// gets.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <set>
#include <vector>

#include "EngineDriver.h"
#include "TestPki.h"

namespace nelvo::cryptoplugin::test {
namespace {

namespace fs = std::filesystem;

// Reads the first entry of name with a numeric OID as UTF-8; no_name=1 stops short names from
// being looked up. An absent entry gives an empty string.
std::string Entry(X509_NAME* name, const char* oid) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    const int index = X509_NAME_get_index_by_OBJ(name, object, -1);
    ASN1_OBJECT_free(object);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return text;
}

// Lists the file names directly in folder, without recursion, as a set so that two listings
// compare regardless of order.
std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(KeyGeneration, RequestCarriesTheSubjectUsagesAndVerifies) {
    const std::string container = UniqueName("keygen");
    Engine engine;
    // A null value stands for the container location, which is built from the unique name below.
    const std::pair<const char*, const char*> parameters[] = {
        {"Container Name Location", nullptr},
        {"Key gen - Common name", "Петров Пётр Петрович"},
        {"Key gen - Company", "ООО \"Ромашка\""},
        {"Key gen - Country/Region", "RU"},
        {"Key gen - City", "Казань"},
        {"Key gen - INN", "165001234567"},
        {"Key gen - OGRN", "1021600000001"},
        {"Key gen - OGRNIP", "304165000000012"},
        {"Key gen - SNILS", "11223344595"},
        {"Key gen - e-mail", "petrov@example.ru"},
        {"Key gen - Request Type", "rsa"},
        {"Key gen - Key Length", "3072"},
        {"Secret Key Usage Types", "DIGITALSIGNATURE;NONREPUDIATION;KEYENCIPHERMENT"},
        {"Key Usage OIDs", "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4"},
        {"Key gen - Exportable key", "false"},
    };
    for (const auto& [name, value] : parameters) {
        // Every parameter must be accepted when it is set.
        ASSERT_TRUE(engine.Set(name, value ? value : "ZRB_NAME:" + container));
    }
    // Type 11 with empty data creates the key and the request.
    ASSERT_TRUE(engine.Export(11, "")) << engine.LastError().text;

    // One Base64 line once the host has decoded "MimeCurrentData".
    const std::string line = engine.CurrentData();
    // With no line breaks and no dashes, the text has neither PEM armour nor MIME wrapping, which
    // leaves one bare Base64 line.
    EXPECT_EQ(line.find_first_of("\r\n-"), std::string::npos) << line;
    // The decoded current data is itself Base64 text, so a second decode gives the DER request.
    const RequestPtr request = RequestFromDer(Unbase64(line));
    ASSERT_TRUE(request);
    // The request's self-signature must verify with its own public key.
    EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(request.get())), 3072);

    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    // These are the standard attribute OIDs for common name, organisation and locality. The
    // Russian identifiers follow, each named in its failure message.
    EXPECT_EQ(Entry(subject, "2.5.4.3"), "Петров Пётр Петрович");
    EXPECT_EQ(Entry(subject, "2.5.4.10"), "ООО \"Ромашка\"");
    EXPECT_EQ(Entry(subject, "2.5.4.7"), "Казань");
    EXPECT_EQ(Entry(subject, "1.2.643.3.131.1.1"), "165001234567") << "INN";
    EXPECT_EQ(Entry(subject, "1.2.643.100.1"), "1021600000001") << "OGRN";
    EXPECT_EQ(Entry(subject, "1.2.643.100.5"), "304165000000012") << "OGRNIP";
    EXPECT_EQ(Entry(subject, "1.2.643.100.3"), "11223344595") << "SNILS";

    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
    auto* usage =
        static_cast<ASN1_BIT_STRING*>(X509V3_get_d2i(extensions, NID_key_usage, nullptr, nullptr));
    ASSERT_NE(usage, nullptr);
    // Bits 0, 1 and 2 are digital signature, non-repudiation and key encipherment, as requested.
    // Bit 5, certificate signing, must stay clear.
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(usage, 0) && ASN1_BIT_STRING_get_bit(usage, 1) &&
                ASN1_BIT_STRING_get_bit(usage, 2) && !ASN1_BIT_STRING_get_bit(usage, 5));
    ASN1_BIT_STRING_free(usage);
    auto* extended = static_cast<EXTENDED_KEY_USAGE*>(
        X509V3_get_d2i(extensions, NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(extended, nullptr);
    // Both OIDs arrive in the order given, and the first is client authentication.
    EXPECT_EQ(sk_ASN1_OBJECT_num(extended), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(extended, 0)), NID_client_auth);
    EXTENDED_KEY_USAGE_free(extended);
    // pop_free frees each extension along with the stack.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

    // The container: a private folder with a private key file.
    const fs::path folder = fs::path(KeyStoreRoot()) / container;
    // An empty result means no one but the owner can reach the path, and the folder and both files
    // must be private.
    EXPECT_EQ(OthersAccess(folder, true), "");
    EXPECT_EQ(OthersAccess(folder / "key.pem", false), "");
    EXPECT_EQ(OthersAccess(folder / "request.pem", false), "");
}

TEST(KeyGeneration, AlgorithmNamesIgnoreLetterCase) {
    struct Case {
        const char* type;
        const char* length;
        int keyId;
        int bits;
    };
    // An empty length clears the parameter, so RSA takes 2048 bits and EC 256. Names are accepted
    // in any letter case.
    for (const Case& c : {Case{"Rsa", "", EVP_PKEY_RSA, 2048}, Case{"ec", "", EVP_PKEY_EC, 256},
                          Case{"EC", "256", EVP_PKEY_EC, 256}}) {
        Engine engine;
        engine.Set("Container Name Location", "ZRB_NAME:" + UniqueName("alg"));
        engine.Set("Key gen - Common name", "x");
        engine.Set("Key gen - Request Type", c.type);
        engine.Set("Key gen - Key Length", c.length);
        ASSERT_TRUE(engine.Export(11, "")) << c.type << ": " << engine.LastError().text;
        const RequestPtr request = RequestFromDer(Unbase64(engine.CurrentData()));
        ASSERT_TRUE(request);
        EXPECT_EQ(EVP_PKEY_get_base_id(X509_REQ_get0_pubkey(request.get())), c.keyId) << c.type;
        EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(request.get())), c.bits) << c.type;
    }
}

TEST(KeyGeneration, BadInputFailsAndWritesNothing) {
    const std::string taken = UniqueName("taken");
    {
        Engine engine;
        engine.Set("Container Name Location", "ZRB_NAME:" + taken);
        engine.Set("Key gen - Common name", "x");
        engine.Set("Key gen - Request Type", "EC");
        ASSERT_TRUE(engine.Export(11, "")) << engine.LastError().text;
    }
    struct Case {
        const char* what;
        std::string location;
        const char* parameter;
        const char* value;
        const char* code;
    };
    // Code 20 is for a container name the key store refuses, 21 for a name already in use, and 23
    // for bad key-generation parameters.
    const std::vector<Case> cases = {
#ifdef _WIN32
        // Names a Windows folder cannot carry as they are written.
        {"alternate stream", "ZRB_NAME:key:stream", nullptr, nullptr, "20"},
        {"wildcard", "ZRB_NAME:key*", nullptr, nullptr, "20"},
        {"trailing dot", "ZRB_NAME:key.", nullptr, nullptr, "20"},
        {"trailing blank", "ZRB_NAME:key ", nullptr, nullptr, "20"},
        {"device name", "ZRB_NAME:con", nullptr, nullptr, "20"},
        {"device name with extension", "ZRB_NAME:Com1.key", nullptr, nullptr, "20"},
#endif
        {"slash in the name", "ZRB_NAME:a/b", nullptr, nullptr, "20"},
        {"dot-dot name", "ZRB_NAME:..", nullptr, nullptr, "20"},
        {"escape upwards", "ZRB_NAME:../escaped", nullptr, nullptr, "20"},
        {"hidden name", "ZRB_NAME:.hidden", nullptr, nullptr, "20"},
        {"no prefix", "plain-name", nullptr, nullptr, "20"},
        {"empty name", "ZRB_NAME:", nullptr, nullptr, "20"},
        {"name taken", "ZRB_NAME:" + taken, nullptr, nullptr, "21"},
        {"unknown algorithm", "", "Key gen - Request Type", "DSA", "23"},
        {"short RSA key", "", "Key gen - Key Length", "1024", "23"},
        {"length not a number", "", "Key gen - Key Length", "2k", "23"},
        {"INN with letters", "", "Key gen - INN", "77O1", "23"},
        {"three-letter country", "", "Key gen - Country/Region", "RUS", "23"},
        {"unknown key usage", "", "Secret Key Usage Types", "DIGITALSIGNATURE;SORCERY", "23"},
        {"bad usage identifier", "", "Key Usage OIDs", "not.an.oid", "23"},
        {"no subject", "", "Key gen - Common name", "", "23"},
    };
    const fs::path root = KeyStoreRoot();
    // Taken after the "taken" container exists, so only entries left by failed cases would make a
    // difference.
    const std::set<std::string> before = Listing(root);
    const std::set<std::string> outside = Listing(root.parent_path());
    for (const Case& c : cases) {
        Engine engine;
        // Cases that do not test the name get a fresh one, so only their own parameter is wrong.
        engine.Set("Container Name Location",
                   c.location.empty() ? "ZRB_NAME:" + UniqueName("bad") : c.location);
        engine.Set("Key gen - Common name", "x");
        // Every case starts from a valid RSA setup and changes one thing.
        engine.Set("Key gen - Request Type", "RSA");
        if (c.parameter) engine.Set(c.parameter, c.value);
        EXPECT_FALSE(engine.Export(11, "")) << c.what;
        EXPECT_EQ(engine.LastError().code, c.code) << c.what << ": " << engine.LastError().text;
        EXPECT_FALSE(engine.LastError().text.empty()) << c.what;
        // A failed generation leaves no current data.
        EXPECT_EQ(engine.Property("CurrentData"), "") << c.what;
    }
    // Neither the key store nor its parent may gain entries, which also covers the names that try
    // to escape upwards.
    EXPECT_EQ(Listing(root), before);
    EXPECT_EQ(Listing(root.parent_path()), outside);
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
