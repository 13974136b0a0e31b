// The installation's TLS material: what is made, where it is kept, and what happens to a
// damaged set.
#ifdef _WIN32
#include <ws2tcpip.h>

#include "platform/WinTestSupport.h"
#else
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include <functional>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "InitSSL_TestSupport.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo::test {
namespace {

std::string NameText(const GENERAL_NAME* name) {
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(name, &type);
    if (type == GEN_DNS) {
        const auto* text = static_cast<const ASN1_IA5STRING*>(value);
        return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                    ASN1_STRING_length(text));
    }
    if (type == GEN_IPADD) {
        const auto* bytes = static_cast<const ASN1_OCTET_STRING*>(value);
        const unsigned char* data = ASN1_STRING_get0_data(bytes);
        char text[INET_ADDRSTRLEN];
        std::string result = std::string("IP:") + inet_ntop(AF_INET, data, text, sizeof text);
        if (ASN1_STRING_length(bytes) == 8)
            result += std::string("/") + inet_ntop(AF_INET, data + 4, text, sizeof text);
        return result;
    }
    return "other";
}

std::set<std::string> SubjectAltNames(X509* cert) {
    std::set<std::string> names;
    auto* list =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(list); ++i)
        names.insert(NameText(sk_GENERAL_NAME_value(list, i)));
    GENERAL_NAMES_free(list);
    return names;
}

std::set<std::string> PermittedNames(X509* ca, bool& anyExcluded) {
    std::set<std::string> names;
    auto* constraints = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr));
    if (!constraints) return names;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i)
        names.insert(NameText(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base));
    anyExcluded = sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees) > 0;
    NAME_CONSTRAINTS_free(constraints);
    return names;
}

bool IsCritical(X509* cert, int nid) {
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

// The entry is its owner's alone: exactly the mode on Linux; on Windows, whose rights are access
// lists, an entry of this user that no other account may write to.
bool OwnerOnly(const std::string& path, int mode) {
#ifdef _WIN32
    return platform::IsPrivateEntry(path, (mode & 0100) != 0);
#else
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && static_cast<int>(info.st_mode & 0777) == mode;
#endif
}

TsslTexts StoredTexts() {
    TsslTexts texts;
    for (int i = 0; i < SslResourceCount; ++i)
        texts[i] = ReadFile(SSLMaterialFile(static_cast<TsslResource>(i)));
    return texts;
}

class SslMaterialTest : public SslTest {
protected:
    TsslTexts Load() {
        TResult<TsslTexts> texts = LoadSSLResources();
        EXPECT_TRUE(texts) << texts.Error();
        return texts ? *texts : TsslTexts{};
    }
};

TEST_F(SslMaterialTest, NewSetIsAChainForTheServiceNamesOnly) {
    const TsslTexts texts = Load();
    EXPECT_EQ(ssl_detail::CheckSSLMaterial(texts), "");
    auto ca = ssl_detail::ReadCertificate(Text(texts, TsslResource::sslCertCA));
    auto cert = ssl_detail::ReadCertificate(Text(texts, TsslResource::sslCertificate));

    const std::set<std::string> hosts = {std::string("DNS:") + ServiceHostName, "DNS:localhost",
                                         "IP:127.0.0.1"};
    EXPECT_EQ(SubjectAltNames(cert.get()), hosts);
    bool anyExcluded = true;
    EXPECT_EQ(PermittedNames(ca.get(), anyExcluded),
              (std::set<std::string>{std::string("DNS:") + ServiceHostName, "DNS:localhost",
                                     "IP:127.0.0.1/255.255.255.255"}));
    EXPECT_FALSE(anyExcluded);
    EXPECT_TRUE(IsCritical(ca.get(), NID_name_constraints));
    EXPECT_TRUE(IsCritical(ca.get(), NID_basic_constraints));
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);
}

TEST_F(SslMaterialTest, KeptPrivateWithTheKeyEncryptedAndNoCAKey) {
    const TsslTexts texts = Load();
    EXPECT_TRUE(OwnerOnly(SSLMaterialFolder(), 0700));
    for (int i = 0; i < SslResourceCount; ++i)
        EXPECT_TRUE(OwnerOnly(SSLMaterialFile(static_cast<TsslResource>(i)), 0600)) << i;
    EXPECT_EQ(StoredTexts(), texts);

    const std::string& keyPem = Text(texts, TsslResource::sslPrivateKey);
    EXPECT_EQ(keyPem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    for (const TsslResource certificate : {TsslResource::sslCertCA, TsslResource::sslCertificate})
        EXPECT_EQ(Text(texts, certificate).find("PRIVATE KEY"), std::string::npos);
    EXPECT_THROW(ssl_detail::ReadPrivateKey(keyPem, "wrong phrase!"), ESSLError);

    // The one key on disk is the server's: it cannot sign as the CA.
    auto key = ssl_detail::ReadPrivateKey(keyPem, AssemblePassPhrase(texts));
    auto ca = ssl_detail::ReadCertificate(Text(texts, TsslResource::sslCertCA));
    EXPECT_EQ(X509_check_private_key(ca.get(), key.get()), 0);
}

TEST_F(SslMaterialTest, PassPhraseTakesThirteenCharactersOfTheCertificates) {
    const std::string phrase = AssemblePassPhrase(Load());
    ASSERT_EQ(phrase.size(), 13u);
    for (const char c : phrase)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << phrase;
    for (const TsslPassChar& entry : SslPassPhraseTable)
        EXPECT_NE(entry.resource, TsslResource::sslPrivateKey);
    // Missing material yields a short phrase, never a read past a text.
    EXPECT_EQ(AssemblePassPhrase(TsslTexts{}), "");
    EXPECT_EQ(AssemblePassPhrase(TsslTexts{std::string(100, 'a'), "", ""}), "aa");
}

TEST_F(SslMaterialTest, StoredSetIsReusedNotRemade) {
    const TsslTexts first = Load();
    EXPECT_TRUE(Logged("Making new TLS material..."));
    EXPECT_EQ(Load(), first);
    const TResult<std::string> exported = ExportCA(dir_ / "ca.pem");
    EXPECT_TRUE(exported) << exported.Error();
    EXPECT_EQ(ReadFile(dir_ / "ca.pem"), Text(first, TsslResource::sslCertCA));
    EXPECT_EQ(StoredTexts(), first);
}

struct DamageCase {
    const char* name;
    std::function<void(const TsslTexts& other)> damage;
};

void Overwrite(TsslResource resource, const std::string& text) {
    WriteFile(SSLMaterialFile(resource), text);
}

TEST_F(SslMaterialTest, DamagedSetIsReplacedByAWholeNewOne) {
    const TsslTexts other = GenerateSSLMaterial();
    const std::vector<DamageCase> cases = {
        {"CA missing",
         [](const TsslTexts&) {
             platform::DeleteFileAt(SSLMaterialFile(TsslResource::sslCertCA));
         }},
        {"certificate cut short",
         [](const TsslTexts&) {
             const std::string cert = ReadFile(SSLMaterialFile(TsslResource::sslCertificate));
             Overwrite(TsslResource::sslCertificate, cert.substr(0, cert.size() / 2));
         }},
        {"key garbage",
         [](const TsslTexts&) { Overwrite(TsslResource::sslPrivateKey, "\x01\xff garbage"); }},
        {"key empty", [](const TsslTexts&) { Overwrite(TsslResource::sslPrivateKey, ""); }},
        {"CA of another set",
         [](const TsslTexts& o) {
             Overwrite(TsslResource::sslCertCA, Text(o, TsslResource::sslCertCA));
         }},
        {"certificate of another set (crash between renames)",
         [](const TsslTexts& o) {
             Overwrite(TsslResource::sslCertificate, Text(o, TsslResource::sslCertificate));
         }},
        {"key of another set",
         [](const TsslTexts& o) {
             Overwrite(TsslResource::sslPrivateKey, Text(o, TsslResource::sslPrivateKey));
         }},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TsslTexts before = Load();
        c.damage(other);
        const TsslTexts after = Load();
        EXPECT_EQ(ssl_detail::CheckSSLMaterial(after), "");
        EXPECT_NE(Text(after, TsslResource::sslCertCA), Text(before, TsslResource::sslCertCA));
        EXPECT_EQ(StoredTexts(), after);
    }
}

TEST_F(SslMaterialTest, LooseFolderIsTightenedAndForeignPathsRefused) {
    const std::string folder = SSLMaterialFolder();
    namespace fs = std::filesystem;
    fs::create_directories(fs::u8path(folder));
#ifdef _WIN32
    ASSERT_TRUE(platform::test::OpenToEveryone(folder));
#else
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
#endif
    Load();
    EXPECT_TRUE(OwnerOnly(folder, 0700));

    // A link in place of the folder could lead the key anywhere: refused, nothing made.
    fs::remove_all(fs::u8path(folder));
    fs::create_directory(fs::u8path(dir_ / "elsewhere"));
    if (!MakeLink(dir_ / "elsewhere", folder, true)) GTEST_SKIP() << "this system makes no links";
    const TResult<TsslTexts> texts = LoadSSLResources();
    ASSERT_FALSE(texts);
    EXPECT_NE(texts.Error().find("Not a private folder"), std::string::npos) << texts.Error();
}

TEST_F(SslMaterialTest, UnusableConfigurationFailsWithAReason) {
    WriteFile(dir_ / "config", "a file where the folder should be");
    const TResult<TsslTexts> texts = LoadSSLResources();
    ASSERT_FALSE(texts);
    EXPECT_FALSE(texts.Error().empty());
    const TResult<std::string> exported = ExportCA(dir_ / "ca.pem");
    ASSERT_FALSE(exported);
    EXPECT_FALSE(exported.Error().empty());
}

TEST_F(SslMaterialTest, ExportToAnUnwritablePathFailsWithAReason) {
    const TResult<std::string> exported = ExportCA(dir_ / "no-such-folder/ca.pem");
    ASSERT_FALSE(exported);
    EXPECT_NE(exported.Error().find("no-such-folder"), std::string::npos) << exported.Error();
}

TEST_F(SslMaterialTest, ConcurrentFirstUsesMakeOneSet) {
    std::vector<TsslTexts> seen(4);
    std::vector<std::thread> threads;
    for (TsslTexts& texts : seen)
        threads.emplace_back([&texts] {
            if (TResult<TsslTexts> loaded = LoadSSLResources()) texts = std::move(*loaded);
        });
    for (std::thread& t : threads) t.join();
    for (const TsslTexts& texts : seen) EXPECT_EQ(texts, StoredTexts());
}

}  // namespace
}  // namespace nelvo::test
