// Request records read from the bodies pages send: the required and unknown member checks at
// every level, "@type", the kind of a key container, the key usage default and the certificate
// a key is named by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "records/U_CAdES_JSON.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tools/QxSysTools.h"

namespace nelvo {
namespace {

using test::LogLine;
using test::ScopedLogLines;
using testing::ElementsAre;
using Lines = std::vector<std::string>;

using TMakeRequest = std::function<std::unique_ptr<TsftInputBase>()>;
// The log lines but the records' own trace of their reading and writing.
std::vector<LogLine> Logged(const ScopedLogLines& log) {
    // Drops only the lines whose message is exactly "LoadFromJSON" or "AsJSONString". The first
    // line left is then the cause a test looks for, and longer messages that begin with those
    // words are kept.
    std::vector<LogLine> lines;
    for (const LogLine& line : log.Lines())
        if (line.message != "LoadFromJSON" && line.message != "AsJSONString") lines.push_back(line);
    return lines;
}

// Gives a factory rather than an object, so that every case and every call reads into a new
// record, typed through the base the requests share.
template <class T>
TMakeRequest Make() {
    return [] { return std::make_unique<T>(); };
}

// A certificate body as the engine wants it, and the armoured text a page may send instead.
const std::string CertBody = "MIIBszCCAVmgAwIBAgIUQm9keUJvZHlCb2R5Qm9keQ==";
// The body split over two CR LF lines between the markers; after normalizing it joins back into
// exactly CertBody.
const std::string ArmouredCRLF =
    "-----BEGIN CERTIFICATE-----\r\nMIIBszCCAVmgAwIBAgIUQm9k\r\n"
    "eUJvZHlCb2R5Qm9keQ==\r\n-----END CERTIFICATE-----\r\n";

// Member names such as providerAlhoritm are spelled here as the record reads them; a different
// spelling would count as an unknown member.
const char* const InitKeyBody = R"({"providerInfo": {"providerInterface": "pi",
    "providerName": "pn", "providerType": 80, "providerAlhoritm": "GOST"},
    "X509data": "MIIB", "containerInfo": {"@type": "ContainerDBONELVO",
    "containerLocationName": "loc"}, "signType": "CAdES_BES", "authData": ""})";
const char* const SignPreInitBody = R"({"keyInfo": {"X509data": "MIIB",
    "providerInfo": {"providerName": "pn"}}, "signType": "CMS", "data": ["a", "b"]})";
const char* const SignBody = R"({"keySessID": "{0A}", "signType": "CAdES_T", "data": ["x"]})";
const char* const CheckBody = R"({"providerInfo": {"providerType": 1}, "certificate": "MIIB",
    "data": ["d"], "CRLs": ["c1"], "certificatesCA": ["ca1", "ca2"],
    "signedData": [{"signType": "CMS", "data": "sig"}], "checkFlags": "7"})";
const char* const FindCertsBody = R"({"providerInfo": {}, "issuersSKI": ["k1", "k2"],
    "cipfName": "tool", "cipfClass": ["КС1", "КВ2"], "certificates": [], "findFlags": "100"})";
// keyLength is sent as a JSON number here; the record stores it as the text "512".
const char* const GenerateKeyBody = R"({"subject": [{"commonName": "Ivanov",
    "organization": "ZRB", "givenname": "Ivan"}], "keyAlg": "GOST2012_256",
    "keyLength": 512, "containerName": "c", "cryptoProvider": "p", "keyUsageOIDs": "",
    "keyUsageTypes": "DIGITAL_SIGNATURE", "exportableKey": "false", "certificateTemplate": ""})";

// Each body must load. After the trace lines are dropped, no line may begin with "LoadFromJSON",
// because that is how a caught exception shows up. The last case shows that an optional member in
// another letter case passes the unknown-member check.
TEST(CAdESRequestTest, BodiesPagesSendAreRead) {
    struct Case {
        const char* name;
        TMakeRequest make;
        const char* body;
    };
    const Case cases[] = {
        {.name = "initkey", .make = Make<TsftInitKey>(), .body = InitKeyBody},
        {.name = "signpreinit", .make = Make<TsftSignPreInit>(), .body = SignPreInitBody},
        {.name = "sign", .make = Make<TsftSign>(), .body = SignBody},
        {.name = "check", .make = Make<TsftCheck>(), .body = CheckBody},
        {.name = "certinfo", .make = Make<TsftCertInfo>(), .body = R"({"keySessID": "{0A}"})"},
        {.name = "certinfo empty", .make = Make<TsftCertInfo>(), .body = "{}"},
        {.name = "systeminfo", .make = Make<TsftSysInfo>(), .body = R"({"ipAddress": "10.0.0.1"})"},
        {.name = "findcertificates", .make = Make<TsftFindCerts>(), .body = FindCertsBody},
        {.name = "generatekey", .make = Make<TsftGenerateKey>(), .body = GenerateKeyBody},
        {.name = "optional member name in another case",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "MIIB", "SIGNTYPE": "CMS"})"},
    };
    // Each case gets its own log capture and its own request object.
    for (const Case& c : cases) {
        ScopedLogLines log;
        auto request = c.make();
        EXPECT_TRUE(request->LoadFromJSON(c.body)) << c.name;
        for (const LogLine& line : Logged(log))
            EXPECT_THAT(line.message, testing::Not(testing::StartsWith("LoadFromJSON"))) << c.name;
    }
}

// The fuzzer's seeds are real bodies, one per request: each must read into its record.
TEST(CAdESRequestTest, FuzzSeedsAreGoodBodies) {
    // The corpus is found under NELVO_TEST_SOURCE_DIR; the test stops at once if the variable is
    // unset.
    const char* root = std::getenv("NELVO_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    struct Case {
        const char* file;
        TMakeRequest make;
    };
    const Case cases[] = {
        {.file = "initkey.json", .make = Make<TsftInitKey>()},
        {.file = "signpreinit.json", .make = Make<TsftSignPreInit>()},
        {.file = "sign.json", .make = Make<TsftSign>()},
        {.file = "check.json", .make = Make<TsftCheck>()},
        {.file = "certinfo.json", .make = Make<TsftCertInfo>()},
        {.file = "systeminfo.json", .make = Make<TsftSysInfo>()},
        {.file = "findcertificates.json", .make = Make<TsftFindCerts>()},
        {.file = "generatekey.json", .make = Make<TsftGenerateKey>()},
    };
    for (const Case& c : cases) {
        // The seeds are read from fuzz/corpus/fuzz_request_records, one file for each request
        // record.
        const std::string body =
            test::ReadFile(std::string(root) + "/fuzz/corpus/fuzz_request_records/" + c.file);
        // An empty text means the file is missing or unreadable. It is caught here, so it is not
        // reported as a failed load.
        ASSERT_FALSE(body.empty()) << c.file;
        EXPECT_TRUE(c.make()->LoadFromJSON(body)) << c.file;
    }
}

// Each bad body must make LoadFromJSON answer false. The first line left in the log names the
// cause and the last one is the exception, so every failure ends through an exception. The causes
// cover a missing or wrongly cased required member, an unknown member at any depth, a member of
// another container kind, values of the wrong JSON kind, syntax errors and nesting 600 levels
// deep.
TEST(CAdESRequestTest, BadBodiesFailWithTheCauseInTheLog) {
    struct Case {
        const char* name;
        TMakeRequest make;
        std::string body;
        const char* cause;  // the start of the first log line
    };
    // keyUsageTypes must be present, although a null value for it is accepted elsewhere; keyLength
    // may be a text or a number.
    const Case cases[] = {
        // required members, at the top and inside
        {.name = "initkey without certificate",
         .make = Make<TsftInitKey>(),
         .body = R"({"signType": "CMS"})",
         .cause = "Request member missing: \"X509data\""},
        {.name = "sign without data",
         .make = Make<TsftSign>(),
         .body = R"({"keySessID": "{0A}"})",
         .cause = "Request member missing: \"data\""},
        {.name = "sign without session",
         .make = Make<TsftSign>(),
         .body = R"({"data": []})",
         .cause = "Request member missing: \"keySessID\""},
        // a required member only in another letter case would pass and not be read
        {.name = "sign with Data",
         .make = Make<TsftSign>(),
         .body = R"({"keySessID": "{0A}", "Data": ["doc"]})",
         .cause = "Request member missing: \"data\""},
        {.name = "sign with KEYSESSID",
         .make = Make<TsftSign>(),
         .body = R"({"KEYSESSID": "{0A}", "data": ["doc"]})",
         .cause = "Request member missing: \"keySessID\""},
        {.name = "initkey with x509DATA",
         .make = Make<TsftInitKey>(),
         .body = R"({"x509DATA": "MIIB"})",
         .cause = "Request member missing: \"X509data\""},
        {.name = "signpreinit key with X509Data",
         .make = Make<TsftSignPreInit>(),
         .body = R"({"keyInfo": {"X509Data": "MIIB"}, "data": ["doc"]})",
         .cause = "Request member missing: \"X509data\""},
        {.name = "signpreinit key without certificate",
         .make = Make<TsftSignPreInit>(),
         .body = R"({"keyInfo": {}, "data": []})",
         .cause = "Request member missing: \"X509data\""},
        {.name = "check without signatures",
         .make = Make<TsftCheck>(),
         .body = R"({"providerInfo": {}, "certificate": "", "data": []})",
         .cause = "Request member missing: \"signedData\""},
        {.name = "findcertificates without certificates",
         .make = Make<TsftFindCerts>(),
         .body = R"({"findFlags": "1"})",
         .cause = "Request member missing: \"certificates\""},
        {.name = "generatekey without key usage",
         .make = Make<TsftGenerateKey>(),
         .body = R"({"subject": [], "keyAlg": "a", "keyLength": "1", "cryptoProvider": "p"})",
         .cause = "Request member missing: \"keyUsageTypes\""},
        // unknown members, at every level
        {.name = "extra member",
         .make = Make<TsftSign>(),
         .body = R"({"keySessID": "", "data": [], "comment": "hi"})",
         .cause = "Request member not known: \"comment\""},
        {.name = "extra member in a signature item",
         .make = Make<TsftCheck>(),
         .body = R"({"providerInfo": {}, "certificate": "", "data": [],
                     "signedData": [{"signType": "CMS", "data": "", "extra": 1}]})",
         .cause = "Request member not known: \"extra\""},
        {.name = "extra member in the provider",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "", "providerInfo": {"providerVersion": 1}})",
         .cause = "Request member not known: \"providerVersion\""},
        {.name = "extra member in a subject",
         .make = Make<TsftGenerateKey>(),
         .body = R"({"subject": [{"nickname": "x"}], "keyAlg": "a", "keyLength": "1",
                     "cryptoProvider": "p", "keyUsageTypes": null})",
         .cause = "Request member not known: \"nickname\""},
        {.name = "extra member in a certificate's subject",
         .make = Make<TsftFindCerts>(),
         .body = R"({"certificates": [{"subject": {"cn": "x"}}]})",
         .cause = "Request member not known: \"cn\""},
        {.name = "member of another container kind",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "", "containerInfo": {"@type": "ContainerDBONELVO",
                     "keyFile": "f"}})",
         .cause = "Request member not known: \"keyFile\""},
        {.name = "a control character in an unknown name is escaped in the log",
         .make = Make<TsftSysInfo>(),
         .body = R"({"a\nb": 1})",
         .cause = "Request member not known: \"a\\nb\""},
        // wrong kinds and shapes
        {.name = "number for a list",
         .make = Make<TsftSign>(),
         .body = R"({"keySessID": "", "data": [1]})",
         .cause = "LoadFromJSON: Exception EJSONRTTI:  : Array element 0"},
        {.name = "null for a text",
         .make = Make<TsftSign>(),
         .body = R"({"keySessID": null, "data": []})",
         .cause = "LoadFromJSON: Exception EJSON"},
        {.name = "array for a text",
         .make = Make<TsftSysInfo>(),
         .body = R"({"ipAddress": ["10.0.0.1"]})",
         .cause = "LoadFromJSON: Exception EJSON"},
        {.name = "text for the signatures",
         .make = Make<TsftCheck>(),
         .body = R"({"providerInfo": {}, "certificate": "", "data": [], "signedData": "s"})",
         .cause = "LoadFromJSON: Exception EJSONRTTI"},
        {.name = "empty container description",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "", "containerInfo": {}})",
         .cause = "LoadFromJSON: Exception EJSONRTTI"},
        {.name = "container description as text",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "", "containerInfo": "ContainerDBONELVO"})",
         .cause = "LoadFromJSON: Exception EJSONRTTI"},
        {.name = "container description null",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "", "containerInfo": null})",
         .cause = "LoadFromJSON: Exception EJSONRTTI"},
        {.name = "container kind null",
         .make = Make<TsftInitKey>(),
         .body = R"({"X509data": "", "containerInfo": {"@type": null}})",
         .cause = "LoadFromJSON: Exception EJSON"},
        {.name = "top-level array",
         .make = Make<TsftSysInfo>(),
         .body = "[]",
         .cause = "LoadFromJSON: Exception EJSONRTTI:  : JSON array cannot be streamed"},
        {.name = "top-level text",
         .make = Make<TsftSysInfo>(),
         .body = R"("x")",
         .cause = "LoadFromJSON: Exception EJSONRTTI:  : Cannot destream"},
        {.name = "empty body", .make = Make<TsftSysInfo>(), .body = "", .cause = "LoadFromJSON"},
        {.name = "syntax error",
         .make = Make<TsftSign>(),
         .body = R"({"keySessID": )",
         .cause = "LoadFromJSON: Exception EJSON"},
        {.name = "nesting too deep",
         .make = Make<TsftSysInfo>(),
         .body = std::string(600, '[') + std::string(600, ']'),
         .cause = "LoadFromJSON: Exception EJSON"},
    };
    // A new capture and a new record for each case keep the lines of one case out of the next.
    for (const Case& c : cases) {
        ScopedLogLines log;
        auto request = c.make();
        EXPECT_FALSE(request->LoadFromJSON(c.body)) << c.name;
        const auto lines = Logged(log);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_THAT(lines.front().message, testing::StartsWith(c.cause)) << c.name;
        // The trace line "LoadFromJSON" itself is dropped by Logged, so for the empty body the
        // cause is the exception line, which begins with the same word.
        EXPECT_THAT(lines.back().message, testing::StartsWith("LoadFromJSON: Exception")) << c.name;
    }
}

// A missing required member is reported through EAbort with the text "Operation aborted". It is
// logged as an error with the class name as sender and an empty detail, after the line that names
// the member.
TEST(CAdESRequestTest, CheckFailureIsTheAbortException) {
    ScopedLogLines log;
    TsftSign sign;
    EXPECT_FALSE(sign.LoadFromJSON(R"({"data": []})"));
    EXPECT_EQ(Logged(log).back(),
              (LogLine{.sender = "TsftSign",
                       .error = true,
                       .message = "LoadFromJSON: Exception EAbort: Operation aborted",
                       .detail = ""}));
}

// Members land in their own fields at each depth: the provider's number stays an integer, lists
// keep their order, and the class names in cipfClass come back as identifiers joined with ';'.
TEST(CAdESRequestTest, MembersAreReadIntoTheirPlaces) {
    TsftInitKey key;
    ASSERT_TRUE(key.LoadFromJSON(InitKeyBody));
    EXPECT_EQ(key.providerInfo->providerInterface, "pi");
    EXPECT_EQ(key.providerInfo->providerName, "pn");
    EXPECT_EQ(key.providerInfo->providerType, 80);
    EXPECT_EQ(key.providerInfo->providerAlhoritm, "GOST");
    EXPECT_EQ(key.signType, "CAdES_BES");

    TsftCheck check;
    ASSERT_TRUE(check.LoadFromJSON(CheckBody));
    EXPECT_EQ(check.certificate, "MIIB");
    EXPECT_EQ(check.data.Lines(), Lines{"d"});
    EXPECT_EQ(check.CRLs.Lines(), Lines{"c1"});
    EXPECT_EQ(check.certificatesCA.Lines(), (Lines{"ca1", "ca2"}));
    ASSERT_EQ(check.signedData.Count(), 1);
    EXPECT_EQ(check.signedData[0].signType, "CMS");
    EXPECT_EQ(check.signedData[0].data, "sig");
    EXPECT_EQ(check.checkFlags, "7");

    TsftFindCerts find;
    ASSERT_TRUE(find.LoadFromJSON(FindCertsBody));
    // issuersSKI joins with ';' as well.
    EXPECT_EQ(find.issuersSKI.DelimitedText(), "k1;k2");
    EXPECT_EQ(find.cipfClass.AsPolicyIdentifiers(), "1.2.643.100.113.1;1.2.643.100.113.5");
    EXPECT_EQ(find.findFlags, "100");

    TsftGenerateKey generate;
    ASSERT_TRUE(generate.LoadFromJSON(GenerateKeyBody));
    ASSERT_EQ(generate.subject.Count(), 1);
    EXPECT_EQ(generate.subject[0].commonName, "Ivanov");
    EXPECT_EQ(generate.subject[0].organization, "ZRB");
    EXPECT_EQ(generate.subject[0].givenname, "Ivan");
    EXPECT_EQ(generate.keyLength, "512");  // a number is taken as its text
    EXPECT_EQ(generate.keyUsageTypes, "DIGITAL_SIGNATURE");
}

// The unknown-member check compares names ignoring case, but reading matches them exactly, so
// "AUTHDATA" is accepted and authData stays empty.
TEST(CAdESRequestTest, OptionalMemberInAnotherLetterCasePassesTheCheckButIsNotRead) {
    TsftInitKey key;
    ASSERT_TRUE(key.LoadFromJSON(R"({"X509data": "MIIB", "AUTHDATA": "QQ=="})"));
    EXPECT_EQ(key.authData, "");
}

// data takes an array, where empty items are kept, or a single text split at its line breaks.
TEST(CAdESRequestTest, SignData) {
    struct Case {
        const char* data;
        Lines lines;
    };
    const Case cases[] = {
        {.data = "[]", .lines = {}},
        {.data = R"(["a", "", "b"])", .lines = {"a", "", "b"}},
        {.data = R"("one\ntwo")", .lines = {"one", "two"}},
    };
    for (const Case& c : cases) {
        TsftSign sign;
        ASSERT_TRUE(sign.LoadFromJSON(std::string(R"({"keySessID": "s", "data": )") + c.data + "}"))
            << c.data;
        EXPECT_EQ(sign.data.Lines(), c.lines) << c.data;
    }
}

// Only member names are renamed; the same text inside values, here in keySessID, data, email and
// keyUsageTypes, must come through as sent.
TEST(CAdESRequestTest, TypeMarkerIsRenamedInMemberNamesOnly) {
    TsftSign sign;
    ASSERT_TRUE(sign.LoadFromJSON(R"({"keySessID": "a@type@typeb", "data": ["@type", "x@type"]})"));
    EXPECT_EQ(sign.keySessID, "a@type@typeb");
    EXPECT_EQ(sign.data.Lines(), (Lines{"@type", "x@type"}));

    TsftGenerateKey generate;
    ASSERT_TRUE(generate.LoadFromJSON(
        R"({"subject": [{"commonName": "Ivanov", "email": "ivan@type-lab.ru"}], "keyAlg": "RSA",
            "keyLength": "2048", "cryptoProvider": "p", "keyUsageTypes": "@type"})"));
    ASSERT_EQ(generate.subject.Count(), 1);
    EXPECT_EQ(generate.subject[0].email, "ivan@type-lab.ru");
    EXPECT_EQ(generate.keyUsageTypes, "@type");
}

// RenameTypeMembers turns "@type" into "_type" only where it is a quoted name followed by optional
// white space, line breaks included, and a colon. Values, array items, "@Type" and unterminated
// text stay as they are. Escapes are followed, so an escaped backslash before the closing quote
// still ends the value and the name after it is renamed.
TEST(CAdESRequestTest, RenameTypeMembers) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {.in = R"({"@type": "@type"})", .out = R"({"_type": "@type"})"},
        {.in = R"({"@type"  :"x", "a": {"@type"
:1}})",
         .out = R"({"_type"  :"x", "a": {"_type"
:1}})"},
        {.in = R"(["@type", "@type"])", .out = R"(["@type", "@type"])"},
        // an escaped quote does not end the value, so the name after it is the only name
        {.in = R"({"k": "\"@type\": ", "@Type": 1})", .out = R"({"k": "\"@type\": ", "@Type": 1})"},
        {.in = R"({"k": "a\\", "@type": 1})", .out = R"({"k": "a\\", "_type": 1})"},
        {.in = R"({"@type)", .out = R"({"@type)"},
    };
    for (const Case& c : cases) EXPECT_EQ(RenameTypeMembers(c.in), c.out) << c.in;
}

// The value of the first member picks the kind, compared ignoring case: "ContainerDboNelvo" gives
// the tag "ContainerDBONELVO", while _type keeps the sent spelling. An unknown kind or a kind
// given as a number leaves no description, and the load still succeeds, with the members of that
// object not checked.
TEST(CAdESRequestTest, ContainerKind) {
    struct Case {
        const char* containerInfo;
        const char* typeTag;  // nullptr: no description
        const char* type;
    };
    const Case cases[] = {
        {.containerInfo = R"({"@type": "ContainerDboNelvo", "containerLocationName": "l"})",
         .typeTag = "ContainerDBONELVO",
         .type = "ContainerDboNelvo"},
        {.containerInfo = R"({"@type": "ContainerSCOMNative", "keyFile": "k", "keyPath": "p",
                              "certPath": "c", "CAFiles": "a", "CRLFiles": "r"})",
         .typeTag = "ContainerSCOMNative",
         .type = "ContainerSCOMNative"},
        // the first member decides, whatever its name
        {.containerInfo = R"({"keyFile": "ContainerSCOMNative", "@type": "x"})",
         .typeTag = "ContainerSCOMNative",
         .type = "x"},
        {.containerInfo = R"({"@type": "ContainerOther", "anything": 1})",
         .typeTag = nullptr,
         .type = ""},
        {.containerInfo = R"({"@type": 5})", .typeTag = nullptr, .type = ""},
    };
    for (const Case& c : cases) {
        TsftInitKey key;
        ASSERT_TRUE(key.LoadFromJSON(std::string(R"({"X509data": "", "containerInfo": )") +
                                     c.containerInfo + "}"))
            << c.containerInfo;
        // No description is expected, so only the null pointer is checked.
        if (!c.typeTag) {
            EXPECT_EQ(key.containerInfo, nullptr) << c.containerInfo;
            continue;
        }
        ASSERT_NE(key.containerInfo, nullptr) << c.containerInfo;
        EXPECT_EQ(key.containerInfo->TypeTag(), c.typeTag);
        EXPECT_EQ(key.containerInfo->_type, c.type);
    }
}

// The second read must drop the SCOM description and build a new one of the sent kind, not fill
// the old object.
TEST(CAdESRequestTest, ContainerDescriptionIsReplacedOnEveryRead) {
    TsftInitKey key;
    ASSERT_TRUE(key.LoadFromJSON(R"({"X509data": "", "containerInfo":
        {"@type": "ContainerSCOMNative", "keyFile": "k"}})"));
    ASSERT_TRUE(key.LoadFromJSON(R"({"X509data": "", "containerInfo":
        {"@type": "ContainerDBONELVO", "containerLocationName": "l"}})"));
    // The cast confirms the object's type, and the location name confirms that its member was
    // read.
    auto* nelvo = dynamic_cast<TsftContainerInfoNelvo*>(key.containerInfo.get());
    ASSERT_NE(nelvo, nullptr);
    EXPECT_EQ(nelvo->containerLocationName, "l");
}

// The kind hook belongs to the key request's own reader: a key read as the member of another
// request gets no description, and its description is skipped unchecked.
TEST(CAdESRequestTest, KeyInfoOfSignPreInitGetsNoContainerDescription) {
    // The description holds a member that no container kind knows, yet the read succeeds and
    // containerInfo stays null.
    TsftSignPreInit sign;
    ASSERT_TRUE(sign.LoadFromJSON(R"({"keyInfo": {"X509data": "", "containerInfo":
        {"@type": "ContainerDBONELVO", "unchecked": 1}}, "data": []})"));
    EXPECT_EQ(sign.keyInfo->containerInfo, nullptr);
}

// A null keyUsageTypes takes the default; an empty text stays empty, and any other value is kept.
TEST(CAdESRequestTest, KeyUsageDefault) {
    struct Case {
        const char* value;
        const char* keyUsageTypes;
    };
    const Case cases[] = {
        {.value = "null", .keyUsageTypes = TsftGenerateKey::DefaultKeyUsageTypes},
        {.value = R"("")", .keyUsageTypes = ""},
        {.value = R"("NON_REPUDIATION")", .keyUsageTypes = "NON_REPUDIATION"},
    };
    for (const Case& c : cases) {
        TsftGenerateKey generate;
        ASSERT_TRUE(generate.LoadFromJSON(
            std::string(R"({"subject": [], "keyAlg": "a", "keyLength": "1", "cryptoProvider": "p",
                            "keyUsageTypes": )") +
            c.value + "}"))
            << c.value;
        EXPECT_EQ(generate.keyUsageTypes, c.keyUsageTypes) << c.value;
    }
    // Pins the default text, so the null case above cannot pass merely because both sides changed.
    EXPECT_STREQ(TsftGenerateKey::DefaultKeyUsageTypes,
                 "DIGITAL_SIGNATURE,NON_REPUDIATION,KEY_ENCIPHERMENT,DATA_ENCIPHERMENT");
}

// In these cases a key request keeps a decoded certificate only when the decoded text, once
// normalized, is non-empty Base64; otherwise the value stays exactly as sent. Base64 of the CR LF
// armoured text or of the bare body gives CertBody. LF armour, text that does not decode and text
// that decodes to blanks are kept as sent.
TEST(CAdESRequestTest, CertificateOfAKeyRequestEndsAsItsBase64Body) {
    struct Case {
        const char* name;
        std::string sent;
        std::string kept;
    };
    const Case cases[] = {
        {.name = "the body", .sent = CertBody, .kept = CertBody},
        {.name = "Base64 of the armoured text",
         .sent = EncodeBase64(ArmouredCRLF),
         .kept = CertBody},
        {.name = "Base64 of the bare body", .sent = EncodeBase64(CertBody), .kept = CertBody},
        // LF line ends stay in the text, which then is no Base64: the value stays as sent
        {.name = "Base64 of an armoured text with LF line ends",
         .sent = EncodeBase64("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"),
         .kept = EncodeBase64("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")},
        // nothing decodes: the value is not wiped
        {.name = "not Base64 at all", .sent = "??", .kept = "??"},
        {.name = "decodes to blanks only",
         .sent = EncodeBase64("\r\n "),
         .kept = EncodeBase64("\r\n ")},
        {.name = "empty", .sent = "", .kept = ""},
    };
    for (const Case& c : cases) {
        // Captures the lines that a failed decode may log, so they stay inside this case.
        ScopedLogLines log;
        TsftInitKey key;
        ASSERT_TRUE(key.LoadFromJSON(R"({"X509data": ")" + c.sent + R"("})")) << c.name;
        EXPECT_EQ(key.X509data, c.kept) << c.name;

        // Read as the key of another request, the value stays exactly as sent.
        TsftSignPreInit sign;
        ASSERT_TRUE(
            sign.LoadFromJSON(R"({"keyInfo": {"X509data": ")" + c.sent + R"("}, "data": []})"))
            << c.name;
        // The conversion belongs to the key request's own reader, like the container hook, so the
        // same text read as keyInfo is kept unchanged.
        EXPECT_EQ(sign.keyInfo->X509data, c.sent) << c.name;
    }
}

}  // namespace
}  // namespace nelvo
