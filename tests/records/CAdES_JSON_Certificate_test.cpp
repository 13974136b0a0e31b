// Sign types, signature classes, certificate texts and the certificate description filled from
// the engine's fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "records/U_CAdES_JSON.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tools/QxSysTools.h"

namespace nelvo {
namespace {

using Lines = std::vector<std::string>;

// Two-digit years are placed relative to the current year.
class FixedYear {
public:
    // Replaces the clock for as long as the object lives with one that always answers 1 June of
    // the given year, so results for two-digit years do not depend on the day the test runs.
    explicit FixedYear(int year) {
        SetNowFunction([year] { return TDateTime{.year = year, .month = 6, .day = 1}; });
    }
    // Hands an empty now function back when the scope ends, so the fixed year does not reach later
    // tests; each test that needs it declares it before its first call.
    ~FixedYear() { SetNowFunction({}); }
};

// SignTypeOf compares names ignoring ASCII case, and answers stCAdES_BES for any name it does not
// know. That covers an empty name, a name with a trailing blank, the bare "CAdES" and a name whose
// first letter is a full-width one. SignTypeName gives the one spelling a type is written with.
TEST(CAdESSignTypeTest, NamesAreReadIgnoringCase) {
    struct Case {
        const char* name;
        TsftSignType type;
        const char* wireName;
    };
    // Each case holds the text read, the type it must give and the name that type is written back
    // as.
    const Case cases[] = {
        {.name = "PLAIN", .type = TsftSignType::stPLAIN, .wireName = "PLAIN"},
        {.name = "rir", .type = TsftSignType::stRIR, .wireName = "RIR"},
        {.name = "Cms", .type = TsftSignType::stCMS, .wireName = "CMS"},
        {.name = "CAdES_BES", .type = TsftSignType::stCAdES_BES, .wireName = "CAdES_BES"},
        {.name = "cades_t", .type = TsftSignType::stCAdES_T, .wireName = "CAdES_T"},
        {.name = "CADES_X_LONG_TYPE_1",
         .type = TsftSignType::stCAdES_X,
         .wireName = "CAdES_X_Long_Type_1"},
        // no archive signatures: answered as the long form
        {.name = "CAdES_A", .type = TsftSignType::stCAdES_X, .wireName = "CAdES_X_Long_Type_1"},
        {.name = "", .type = TsftSignType::stCAdES_BES, .wireName = "CAdES_BES"},
        {.name = "CAdES", .type = TsftSignType::stCAdES_BES, .wireName = "CAdES_BES"},
        {.name = "CAdES_BES ", .type = TsftSignType::stCAdES_BES, .wireName = "CAdES_BES"},
        {.name = "ＣMS", .type = TsftSignType::stCAdES_BES, .wireName = "CAdES_BES"},
    };
    // Both directions are checked on the same text, so a round trip always ends at the written
    // spelling: "cades_t" gives stCAdES_T, which is written as "CAdES_T".
    for (const Case& c : cases) {
        EXPECT_EQ(SignTypeOf(c.name), c.type) << c.name;
        EXPECT_EQ(SignTypeName(SignTypeOf(c.name)), c.wireName) << c.name;
    }
    // stCAdES_A still has a name of its own, although no text reads into it.
    EXPECT_EQ(SignTypeName(TsftSignType::stCAdES_A), "CAdES_A");
}

TEST(CAdESSignClassesTest, ClassesFromPolicies) {
    struct Case {
        const char* policies;
        Lines classes;
    };
    // Identifiers are split at CR LF, at spaces and at commas. Identifiers outside the table, such
    // as 2.5.29.32.0, and words such as "(KS2)" add nothing.
    const Case cases[] = {
        {.policies = "", .classes = {}},
        {.policies = "1.2.643.100.113.1", .classes = {"КС1"}},
        // table order, whatever the order of the text
        {.policies = "1.2.643.100.113.6\r\n1.2.643.100.113.2\r\n1.2.643.100.113.1",
         .classes = {"КС1", "КС2", "КА1"}},
        {.policies = "1.2.643.100.113.3 1.2.643.100.113.4,1.2.643.100.113.5",
         .classes = {"КС3", "КВ1", "КВ2"}},
        {.policies = "2.5.29.32.0\r\n1.2.643.100.113.2 (KS2)", .classes = {"КС2"}},
        // identifiers count only whole
        {.policies = "1.2.643.100.113.12\r\n1.2.643.100.113.1.5\r\n11.2.643.100.113.3",
         .classes = {}},
        {.policies = "1.2.643.100.113.12\r\n1.2.643.100.113.1", .classes = {"КС1"}},
    };
    // A stale entry goes in first, so each case also shows that SetFromPolicies replaces the list
    // rather than adding to it; an empty text leaves the list empty.
    for (const Case& c : cases) {
        TSignClassesList list;
        list.Add("stale");
        list.SetFromPolicies(c.policies);
        EXPECT_EQ(list.Lines(), c.classes) << c.policies;
    }
}

// AsPolicyIdentifiers maps each known class name back to its identifier and joins them with
// Delimiter. Unlike SetFromPolicies, it keeps the list's own order: {"КВ2", "КС2"} with ';' gives
// "1.2.643.100.113.5;1.2.643.100.113.2".
TEST(CAdESSignClassesTest, PolicyIdentifiersOfClasses) {
    struct Case {
        Lines classes;
        char delimiter;
        const char* identifiers;
    };
    const Case cases[] = {
        {.classes = {}, .delimiter = ',', .identifiers = ""},
        {.classes = {"КС1", "КА1"},
         .delimiter = ',',
         .identifiers = "1.2.643.100.113.1,1.2.643.100.113.6"},
        {.classes = {"КВ2", "КС2"},
         .delimiter = ';',
         .identifiers = "1.2.643.100.113.5;1.2.643.100.113.2"},
        // unknown names are skipped without leaving a delimiter behind
        {.classes = {"KC1", "КС3", "", "КС9"},
         .delimiter = ';',
         .identifiers = "1.2.643.100.113.3"},
        // only ASCII letters are compared ignoring case: Cyrillic ones must match exactly
        {.classes = {"кс1"}, .delimiter = ',', .identifiers = ""},
    };
    // Delimiter is set before the names are added; only the joining in AsPolicyIdentifiers is
    // checked.
    for (const Case& c : cases) {
        TSignClassesList list;
        list.Delimiter = c.delimiter;
        for (const std::string& name : c.classes) list.Add(name);
        EXPECT_EQ(list.AsPolicyIdentifiers(), c.identifiers) << c.identifiers;
    }
}

// NormalizeCertificateText first trims blanks and control bytes at both ends, though \x7f and
// bytes above 127 stay. It then cuts out the exact upper-case CERTIFICATE markers and removes each
// CR LF pair, while a lone CR or LF stays. In the LF case the LFs next to the markers remain in
// the result, so the trimming happens before the markers are cut and is not done again after.
TEST(CAdESCertificateTextTest, NormalizeCertificateText) {
    struct Case {
        const char* name;
        std::string text;
        std::string normalized;
    };
    const Case cases[] = {
        {.name = "armoured, CR LF",
         .text = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\nszCC\r\n-----END CERTIFICATE-----\r\n",
         .normalized = "MIIBszCC"},
        {.name = "armoured, LF: the line feeds stay",
         .text = "-----BEGIN CERTIFICATE-----\nMIIB\nszCC\n-----END CERTIFICATE-----\n",
         .normalized = "\nMIIB\nszCC\n"},
        {.name = "blanks around", .text = " \t\r\n\x01MIIB\r\n\x7f", .normalized = "MIIB\x7f"},
        {.name = "lone CR stays", .text = "MI\rIB\n\rsz", .normalized = "MI\rIB\n\rsz"},
        {.name = "CR CR LF", .text = "MI\r\r\nIB", .normalized = "MI\rIB"},
        {.name = "armour in another case stays",
         .text = "-----begin certificate-----\r\nMIIB",
         .normalized = "-----begin certificate-----MIIB"},
        {.name = "only the armour", .text = "-----BEGIN CERTIFICATE-----", .normalized = ""},
        {.name = "other armour stays",
         .text = "-----BEGIN CERTIFICATE REQUEST-----\r\nMIIC\r\n-----END CERTIFICATE REQUEST-----",
         .normalized = "-----BEGIN CERTIFICATE REQUEST-----MIIC-----END CERTIFICATE REQUEST-----"},
        {.name = "bytes above 127 are no blanks", .text = "\xd0\x9a\r\n", .normalized = "\xd0\x9a"},
        {.name = "empty", .text = "", .normalized = ""},
    };
    // The case name goes into the failure message, because several cases share the same text.
    for (const Case& c : cases) EXPECT_EQ(NormalizeCertificateText(c.text), c.normalized) << c.name;
}

// IsBase64 takes unpadded text and rejects a single character, blanks, the URL alphabet, padding
// in the middle and non-ASCII bytes. A rejection shows up as a caught EBase64Error, logged once;
// an accepted text logs nothing.
TEST(CAdESCertificateTextTest, IsBase64) {
    struct Case {
        std::string text;
        bool base64;
    };
    const Case cases[] = {
        {.text = "", .base64 = true},
        {.text = "MIIB", .base64 = true},
        {.text = "TWE=", .base64 = true},
        {.text = "TWE", .base64 = true},  // padded before decoding
        {.text = "TQ", .base64 = true},
        {.text = "T", .base64 = false},  // one character is no Base64
        {.text = "+/+/", .base64 = true},
        {.text = "MI IB", .base64 = false},
        {.text = "MIIB\n", .base64 = false},
        {.text = "MI-_", .base64 = false},  // the URL alphabet is not this one
        {.text = "TQ==TQ==", .base64 = false},
        {.text = "\xd0\x9a\xd0\x9a", .base64 = false},
    };
    // A fresh capture for each case keeps the log count per case.
    for (const Case& c : cases) {
        test::ScopedLogLines log;
        EXPECT_EQ(IsBase64(c.text), c.base64) << c.text;
        if (c.base64) {
            EXPECT_TRUE(log.Lines().empty()) << c.text;
        } else {
            // ASSERT ends the test when the count is wrong, so the index below never reads an
            // empty log.
            ASSERT_EQ(log.Lines().size(), 1u) << c.text;
            EXPECT_THAT(log.Lines()[0].message,
                        testing::StartsWith("IsBase64: Exception EBase64Error"));
        }
    }
}

// ConvertValidityDate reads day-month-year with an optional time, drops a six-character suffix and
// writes the ISO form with milliseconds and +0000. Minutes and seconds default to zero. Any text
// it cannot read goes back unchanged, including impossible dates, a three-digit year, other
// separators and an empty value.
TEST(CAdESCertificateTextTest, ValidityDates) {
    // With the year fixed at 2026, the two-digit window runs from 1976 to 2075, so "75" gives 2075
    // and "76" gives 1976.
    FixedYear year(2026);
    struct Case {
        std::string value;
        std::string converted;
    };
    const Case cases[] = {
        {.value = "15-03-2021 10:20:30 +0000", .converted = "2021-03-15T10:20:30.000+0000"},
        {.value = "5-3-2021 1:2:3 +0000", .converted = "2021-03-05T01:02:03.000+0000"},
        {.value = "15-03-2021 10:20 +0000", .converted = "2021-03-15T10:20:00.000+0000"},
        {.value = "15-03-2021 +0000", .converted = "2021-03-15T00:00:00.000+0000"},
        // the last six characters are dropped, whatever they say
        {.value = "15-03-2021 10:20:30 +0300", .converted = "2021-03-15T10:20:30.000+0000"},
        {.value = "15-03-2021 10:20:30 GMT  ", .converted = "2021-03-15T10:20:30.000+0000"},
        // two-digit years lie within 50 years before and 49 after the current year
        {.value = "15-03-21 10:20:30 +0000", .converted = "2021-03-15T10:20:30.000+0000"},
        {.value = "15-03-75 10:20:30 +0000", .converted = "2075-03-15T10:20:30.000+0000"},
        {.value = "15-03-76 10:20:30 +0000", .converted = "1976-03-15T10:20:30.000+0000"},
        {.value = "29-02-2024 23:59:59 +0000", .converted = "2024-02-29T23:59:59.000+0000"},
        // not parsed: passed on as the engine wrote it
        {.value = "29-02-2023 00:00:00 +0000", .converted = "29-02-2023 00:00:00 +0000"},
        {.value = "15-13-2021 10:20:30 +0000", .converted = "15-13-2021 10:20:30 +0000"},
        {.value = "15-03-2021 24:00:00 +0000", .converted = "15-03-2021 24:00:00 +0000"},
        {.value = "15-03-021 10:20:30 +0000", .converted = "15-03-021 10:20:30 +0000"},
        {.value = "2021-03-15 10:20:30 +0000", .converted = "2021-03-15 10:20:30 +0000"},
        {.value = "15/03/2021 10:20:30 +0000", .converted = "15/03/2021 10:20:30 +0000"},
        {.value = "15-03-2021 10:20:30", .converted = "15-03-2021 10:20:30"},  // no suffix
        {.value = "15-03-2021 10:20:30x +0000", .converted = "15-03-2021 10:20:30x +0000"},
        {.value = " +0000", .converted = " +0000"},
        {.value = "+0000", .converted = "+0000"},
        {.value = "", .converted = ""},
    };
    // The input value goes into the failure message, so a failing case can be told apart from the
    // others.
    for (const Case& c : cases) EXPECT_EQ(ConvertValidityDate(c.value), c.converted) << c.value;
}

// FillFromFields reads the engine's field pairs by exact key, and the first of two equal keys
// wins. The dates go through ConvertValidityDate, the policies become sign classes, and the key
// and the certificate text are normalized.
TEST(CAdESCertificateInfoTest, FillFromFields) {
    // The year is fixed because NotBefore and NotAfter go through the same date conversion as
    // above.
    FixedYear year(2026);
    const TCertFieldPairs fields{
        {"SN", "01AB"},
        {"CN", "Иванов"},
        {"O", "ZRB"},
        {"OU", "IT"},
        {"C", "RU"},
        {"S", "77"},
        {"L", "Moscow"},
        {"INN", "7700000000"},
        {"OGRN", "1027700000000"},
        {"OGRNIP", "3"},
        {"SNILS", "123"},
        {"E", "a@b.example"},
        {"ICN", "CA"},
        {"IO", "Bank"},
        {"NotBefore", "15-03-2021 10:20:30 +0000"},
        {"NotAfter", "not a date"},
        {"Thmb", "AABB"},
        {"STOOL", "Tool"},
        {"CPolicies", "1.2.643.100.113.1\r\n1.2.643.100.113.2"},
        {"PKey", "MIIB\r\nszCC\nAA"},
        {"SN", "second"},
        {"cn", "lower case is another key"},
    };
    TsftCertificateInfo info;
    info.FillFromFields(fields, "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----");
    // The second "SN" pair is ignored; "cn" fills nothing, because keys are compared case for
    // case.
    EXPECT_EQ(info.serialNumber, "01AB");  // the first of two
    EXPECT_EQ(info.validFrom, "2021-03-15T10:20:30.000+0000");
    // A date that cannot be read is stored as the engine wrote it.
    EXPECT_EQ(info.validUntil, "not a date");
    EXPECT_EQ(info.thumbprint, "AABB");
    EXPECT_EQ(info.cipfName, "Tool");
    EXPECT_EQ(info.cipfClasses.Lines(), (Lines{"КС1", "КС2"}));
    // PKey loses its CR LF pairs, but its lone LF stays, as in NormalizeCertificateText.
    EXPECT_EQ(info.publicKey, "MIIBszCC\nAA");
    // The body is the second argument after normalizing: the markers and CR LF pairs are gone.
    EXPECT_EQ(info.body, "MIIB");
    const auto& s = info.subject;
    EXPECT_EQ((Lines{s.commonName, s.organizationalUnit, s.organization, s.country, s.state,
                     s.locality, s.inn, s.ogrn, s.ogrnip, s.snils, s.email}),
              (Lines{"Иванов", "IT", "ZRB", "RU", "77", "Moscow", "7700000000", "1027700000000",
                     "3", "123", "a@b.example"}));
    EXPECT_EQ(info.issuer.commonName, "CA");
    EXPECT_EQ(info.issuer.organization, "Bank");
    // "INN" fills only the subject; the issuer is filled from its own keys, ICN and IO here.
    EXPECT_EQ(info.issuer.inn, "");
}

// Absent fields give empty members, also over a description filled before.
TEST(CAdESCertificateInfoTest, AbsentFieldsGiveEmptyMembers) {
    // A second fill must clear what the first one set, so FillFromFields resets every member
    // rather than merging into it.
    TsftCertificateInfo info;
    info.FillFromFields({{"SN", "1"}, {"NotAfter", "15-03-2021 10:20:30 +0000"}}, "MIIB");
    // NotBefore is present but empty, and an empty value converts to an empty one.
    info.FillFromFields({{"NotBefore", ""}}, "");
    EXPECT_EQ(info.serialNumber, "");
    EXPECT_EQ(info.validFrom, "");
    EXPECT_EQ(info.validUntil, "");
    EXPECT_EQ(info.body, "");
    // The classes are cleared too, although no CPolicies pair is given.
    EXPECT_TRUE(info.cipfClasses.Empty());
}

// A key container made by default already holds a SCOM description, and its _type and TypeTag
// agree.
TEST(CAdESKeyContainerTest, NewContainerDescribesAnSCOMKey) {
    TsftKeyContainer key;
    // ASSERT stops the test before _type is read through a null pointer.
    ASSERT_NE(dynamic_cast<TsftContainerInfoSCOM*>(key.containerInfo.get()), nullptr);
    EXPECT_EQ(key.containerInfo->_type, "ContainerSCOMNative");
    EXPECT_EQ(key.containerInfo->TypeTag(), "ContainerSCOMNative");
}

// LoadX509FromFile stores the normalized file text in X509data. It refuses a missing file, a
// directory, an oversized file and a FIFO, and clears X509data when it refuses.
TEST(CAdESKeyContainerTest, LoadX509FromFile) {
    test::TempDir dir;
    test::WriteFile(dir / "cert.pem",
                    "-----BEGIN CERTIFICATE-----\r\nMIIB\r\nszCC\r\n-----END CERTIFICATE-----\r\n");
    // The file is one byte over 1 MiB, 1048577 bytes, and must be refused.
    test::WriteFile(dir / "huge.pem", std::string((1 << 20) + 1, 'A'));
    TsftKeyContainer key;
    EXPECT_TRUE(key.LoadX509FromFile(dir / "cert.pem"));
    EXPECT_EQ(key.X509data, "MIIBszCC");

    // The empty name stands for the directory itself.
    std::vector<std::string> refused = {"missing.pem", "", "huge.pem"};
#ifndef _WIN32
    // A pipe planted under the name must neither be read nor hold the caller.
    ASSERT_EQ(::mkfifo((dir / "pipe.pem").c_str(), 0600), 0);
    refused.push_back("pipe.pem");
#endif
    for (const std::string& name : refused) {
        // X509data is filled before each try, to show that a refusal wipes it rather than leaving
        // old data.
        key.X509data = "old";
        EXPECT_FALSE(key.LoadX509FromFile(name.empty() ? dir.Path() : dir / name)) << name;
        EXPECT_EQ(key.X509data, "") << name;
    }
}

}  // namespace
}  // namespace nelvo
