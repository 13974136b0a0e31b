// The description text (data type 14) as the host's certificate-field parser reads it.
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <sstream>

#include "EngineDriver.h"
#include "TestPki.h"
#include "plugin/U_CryptLib_Parsers.h"

namespace nelvo::cryptoplugin::test {
namespace {

// Exports the certificate as data type 14 and parses the text the way the host does. EXPECT rather
// than ASSERT lets the parse run even after a failed export, so the field checks still report.
TCertFieldsDictionary Describe(const std::string& certificate) {
    Engine engine;
    EXPECT_TRUE(engine.Export(14, certificate)) << engine.LastError().text;
    // The host reads the text through "UnicodeCurrentData".
    TCertFieldsDictionary fields;
    ParseCertText(engine.Property("UnicodeCurrentData"), fields);
    return fields;
}

TEST(CertificateDescription, DemoCertificateFieldsAsTheHostParsesThem) {
    const X509Ptr certificate = DemoUserCertificate();
    const TCertFieldsDictionary fields = Describe(Base64(Der(certificate.get())));
    const std::pair<const char*, std::string> expected[] = {
        {"SN", SerialHex(certificate.get())},
        {"CN", "Иванов Иван Иванович"},
        {"O", "ООО \"Демо Клиент\""},
        {"OU", "Бухгалтерия"},
        {"C", "RU"},
        {"S", "77 г. Москва"},
        {"L", "г. Москва"},
        {"INN", "007701234567"},
        {"OGRN", "1027700000001"},
        {"SNILS", "12345678901"},
        {"E", "demo@example.ru"},
        {"ICN", "Nelvo Demo CA"},
        {"IO", "Nelvo"},
        {"IC", "RU"},
        {"STOOL", "Nelvo reference crypto plugin"},
        {"CPolicies", "1.2.643.100.113.1"},
        {"CRLDp", "http://localhost/nelvo-demo-ca.crl"},
    };
    // The key goes into each failure message, so a mismatch names its field.
    for (const auto& [key, value] : expected) EXPECT_EQ(GetField(fields, key), value) << key;
    // GetField gives an empty string for a key the parser never saw.
    EXPECT_EQ(GetField(fields, "OGRNIP"), "") << "absent fields are absent";
    // Only the length is checked, since the value depends on the certificate's bytes.
    EXPECT_EQ(GetField(fields, "Thmb").size(), 40u);
    // A line the parser could not split into key and value would show up here with an empty key.
    for (const auto& [key, value] : fields.Pairs())
        EXPECT_FALSE(key.empty()) << "stray line: " << value;
}

TEST(CertificateDescription, ValidityDatesHaveTheFormTheHostConverts) {
    const Authority authority = DemoAuthority();
    const KeyPtr key = NewKey("EC");
    const X509Ptr certificate = MakeCertificate({}, key.get(), &authority);
    const TCertFieldsDictionary fields = Describe(Base64(Der(certificate.get())));
    // day-month-year with "-", a space, the time, and a six-character suffix the host drops
    const auto parse = [](const std::string& value, std::tm& parts) {
        // Keeps size() - 6 from wrapping around for short values, which would make substr take the
        // whole string.
        if (value.size() <= 6) return false;
        std::istringstream date(value.substr(0, value.size() - 6));
        date >> std::get_time(&parts, "%d-%m-%Y %H:%M:%S");
        // The date must fill the text exactly; any character left after the seconds fails the
        // check.
        return !date.fail() && date.peek() == std::char_traits<char>::eof();
    };
    for (const char* key : {"NotBefore", "NotAfter"}) {
        std::tm parts{};
        EXPECT_TRUE(parse(GetField(fields, key), parts)) << key << ": " << GetField(fields, key);
    }
    std::tm before{};
    ASSERT_TRUE(parse(GetField(fields, "NotBefore"), before));
    // A result of 0 means the parsed NotBefore, read as UTC, is the same instant the certificate
    // carries.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate.get()), UtcTime(before)), 0)
        << "the date is the certificate's own, in UTC";
}

TEST(CertificateDescription, PublicKeyBlockIsTheKeyInfoOnSeveralLines) {
    const X509Ptr certificate = DemoUserCertificate();
    const TCertFieldsDictionary fields = Describe(Base64(Der(certificate.get())));
    const std::string block = GetField(fields, "PKey");
    // The key block must span more than one line.
    EXPECT_NE(block.find("\r\n"), std::string::npos) << "a multi-line block";
    std::string flat;
    for (const char c : block) {
        if (c != '\r' && c != '\n') flat += c;
    }
    // A null der makes i2d_X509_PUBKEY allocate the buffer, which OPENSSL_free releases below.
    unsigned char* der = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
    // With its line breaks removed, the block must be exactly the Base64 of the certificate's DER
    // SubjectPublicKeyInfo.
    EXPECT_EQ(flat,
              Base64(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(size))));
    OPENSSL_free(der);
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
