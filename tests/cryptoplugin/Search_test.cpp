// Certificate search (data type 45) over the key store, read back the way the host splits it.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "EngineDriver.h"
#include "TestPki.h"

namespace nelvo::cryptoplugin::test {
namespace {

// The host's reading of the result: lines; three header lines, body lines up to the one before
// the trailer, the trailer, the empty separator.
std::vector<std::string> SplitLikeTheHost(const std::string& text) {
    // The first pass cuts the text into lines, counting "\r\n" as one break and a lone "\r" or
    // "\n" as one each; a final break adds no empty line, so "a\r\n\r\n" gives ["a", ""]. When no
    // break is left, end equals the size, the compare fails, and start passes the end, which stops
    // the loop.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + ((text.compare(end, 2, "\r\n") == 0) ? 2 : 1);
    }
    // The second pass takes a block only while more than four lines remain. It skips three header
    // lines and joins each line whose next line is not empty. That leaves the trailer, the last
    // line before the empty separator, outside the item. For H1 H2 H3 B1 B2 T "" the item is
    // "B1B2" and i ends at 7.
    std::vector<std::string> items;
    std::size_t i = 0;
    while (lines.size() - i > 4) {
        i += 3;
        std::string item;
        while (lines.size() - i >= 2 && !lines[i + 1].empty()) item += lines[i++];
        // Step over the trailer, then over the separator if there is one.
        ++i;
        if (i < lines.size()) ++i;
        items.push_back(item);
    }
    return items;
}

// Returns the certificate's own subject key identifier as lowercase hex, with a space after every
// second byte: bytes 01 23 45 give "0123 45". The search must match this spaced form.
std::string AuthorityKeyIdHex(X509* certificate) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(certificate);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
        const unsigned char byte = ASN1_STRING_get0_data(id)[i];
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
        if (i % 2 == 1) hex += ' ';  // pages write them with spaces at times
    }
    return hex;
}

// Two users are made once for the whole suite and shared by every test. The first has an INN, a
// sign tool and policy .1. The second has an OGRN and policy .2. The cases below tell them apart
// by these values.
class CertificateSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        first_ =
            new User(NewUser("EC", {"Key gen - INN=500100732259", "Key gen - Sign tool=Tool A"},
                             {"1.2.643.100.113.1"}));
        second_ = new User(NewUser("EC", {"Key gen - OGRN=1027700000002"}, {"1.2.643.100.113.2"}));
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
    }

    // The containers found, by their certificates' Base64 bodies.
    static std::vector<std::string> Find(
        const std::vector<std::pair<std::string, std::string>>& parameters,
        const std::string& searchData = "", int flags = 100) {
        // A new engine for each call, so parameters set for one case never carry into the next.
        Engine engine;
        for (const auto& [name, value] : parameters) engine.Set(name, value);
        // EXPECT rather than ASSERT, because a static helper cannot return early through ASSERT; a
        // failed export still gets split and simply finds nothing.
        EXPECT_TRUE(engine.Export(45, searchData, flags)) << engine.LastError().text;
        return SplitLikeTheHost(engine.CurrentData());
    }

    // Compares whole items, so the joined body lines must equal the user's Base64 exactly.
    static bool Holds(const std::vector<std::string>& found, const User* user) {
        return std::find(found.begin(), found.end(), user->base64) != found.end();
    }

    static inline User* first_ = nullptr;
    static inline User* second_ = nullptr;
};

// Filters combine as AND, while a ";" list within one parameter acts as OR. In "two filters", INN
// picks only the first user and policy .2 picks only the second, so nothing is found.
TEST_F(CertificateSearch, FiltersByTheHostsParameters) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> parameters;
        bool first;
        bool second;
    };
    const Case cases[] = {
        {"no filter", {}, true, true},
        {"common name", {{"Key gen - Common name", "Test " + first_->container}}, true, false},
        {"INN", {{"Key gen - INN", "500100732259"}}, true, false},
        {"OGRN", {{"Key gen - OGRN", "1027700000002"}}, false, true},
        {"OGRNIP nobody has", {{"Key gen - OGRNIP", "304500000000001"}}, false, false},
        {"sign tool", {{"Key gen - Sign tool", "Tool A"}}, true, false},
        {"policy", {{"Key gen - Certificate policies", "1.2.643.100.113.2"}}, false, true},
        {"either policy",
         {{"Key gen - Certificate policies", "1.2.643.100.113.1;1.2.643.100.113.2"}},
         true,
         true},
        {"two filters",
         {{"Key gen - INN", "500100732259"},
          {"Key gen - Certificate policies", "1.2.643.100.113.2"}},
         false,
         false},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> found = Find(c.parameters);
        EXPECT_EQ(Holds(found, first_), c.first) << c.what;
        EXPECT_EQ(Holds(found, second_), c.second) << c.what;
    }
}

// The search data is Base64 of "|||" followed by key identifiers separated by ";". An identifier
// may be quoted and written spaced and in lowercase, and one matching identifier is enough.
// Without the bars the code is 30; input that is not Base64 gives 10.
TEST_F(CertificateSearch, IssuerKeyIdentifierList) {
    const std::string demoCa = AuthorityKeyIdHex(DemoAuthority().certificate.get());
    const std::string other = "0123456789ABCDEF0123456789ABCDEF01234567";
    EXPECT_TRUE(Holds(Find({}, Base64("|||" + other + ";\"" + demoCa + "\"")), first_));
    // An identifier that no stored certificate's issuer has gives an empty result, not an error.
    EXPECT_TRUE(Find({}, Base64("|||" + other)).empty());

    Engine engine;
    EXPECT_FALSE(engine.Export(45, Base64("no bars " + demoCa), 100));
    EXPECT_EQ(engine.LastError().code, "30");
    EXPECT_FALSE(engine.Export(45, "###", 100));
    EXPECT_EQ(engine.LastError().code, "10");
}

// A single match starts with a "Container=" header and ends with the trailer's CRLF plus the empty
// separator's CRLF, which the split turns into exactly one item.
TEST_F(CertificateSearch, BlocksHaveTheShapeTheHostSplits) {
    Engine engine;
    engine.Set("Key gen - Common name", "Test " + second_->container);
    ASSERT_TRUE(engine.Export(45, "", 100));
    const std::string text = engine.CurrentData();
    EXPECT_EQ(text.substr(0, 10), "Container=");
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(SplitLikeTheHost(text), std::vector<std::string>{second_->base64});
}

TEST_F(CertificateSearch, ExpiredCertificatesOnlyWithFlag1) {
    // A container whose certificate has expired: made by the plugin, issued in the past.
    Engine keygen;
    const std::string container = UniqueName("expired");
    keygen.Set("Container Name Location", "ZRB_NAME:" + container);
    keygen.Set("Key gen - Common name", container);
    keygen.Set("Key gen - Request Type", "EC");
    // Data type 11 makes the container and returns its request as Base64 DER.
    ASSERT_TRUE(keygen.Export(11, ""));
    const RequestPtr request = RequestFromDer(Unbase64(keygen.CurrentData()));
    CertParams wanted;
    wanted.commonName = container;
    // Valid from thirty days ago until yesterday, so the certificate is already expired when
    // installed.
    wanted.notBeforeDays = -30;
    wanted.notAfterDays = -1;
    const Authority authority = DemoAuthority();
    const X509Ptr expired =
        MakeCertificate(wanted, X509_REQ_get0_pubkey(request.get()), &authority);
    const std::string file = KeyStoreRoot() + "/../" + container + ".pem";
    FILE* out = fopen(file.c_str(), "w");
    fputs(Pem(expired.get()).c_str(), out);
    fclose(out);
    // The certificate is installed through the keytool, not the engine, which then has to find it.
    ASSERT_EQ(RunKeytool({"install-cert", file}).exitCode, 0);

    const std::vector<std::pair<std::string, std::string>> byName{
        {"Key gen - Common name", container}};
    // Flags 100 hide expired certificates; 101 includes them.
    EXPECT_TRUE(Find(byName, "", 100).empty());
    EXPECT_EQ(Find(byName, "", 101).size(), 1u);
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
