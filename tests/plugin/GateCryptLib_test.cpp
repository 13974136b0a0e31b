// The engine operations against the scripted plugin, which here plays a crypto engine: it keeps
// an error code that each call sets, answers the error properties from it, and records every call
// as the method with its parameter lines, so the order of what the host sends can be read whole.
#include "plugin/U_Gate_CryptLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "plugin/PluginTestSupport.h"
#include "plugin/U_PluginBinding.h"
#include "plugin/U_PluginTransport.h"
#include "support/plugin/EngineCalls.h"
#include "tools/QxSysTools.h"

namespace nelvo::test {
namespace {

// One command as the engine received it: "Method" then its parameter lines ("name=value"; a
// property read shows the bare property name).
class EngineTest : public ::testing::Test {
protected:
    ScopedLogLines log;
    // Members are built in declaration order, so the search path points at the scripted plugin
    // folder before the binding exists, and it is restored only after the binding is destroyed.
    ScopedSearchPaths paths{{PluginFolder("scripted")}};
    TPluginBinding binding;
    // Emplaced in SetUp only once the plugin has loaded, and reset in TearDown before the unload,
    // so the transport never outlives the loaded plugin.
    std::optional<TScopedPluginTransport> install;

    // The error code the engine sets for a call ("" or "0": success).
    std::function<std::string(const Call&)> errorFor;
    // Calls answered with a transport failure or with a reply that is not JSON.
    std::function<bool(const Call&)> failTransport;
    std::function<bool(const Call&)> garble;
    // Answers for property reads other than the error state, keyed by property name; a name never
    // set reads as "" because operator[] inserts it.
    std::map<std::string, std::string> properties;
    // Every command as received, error-state reads included; tests that run several operations
    // clear it between them.
    std::vector<Call> calls;
    // The fake engine's current error code. Only a call that is not an error-state read replaces
    // it, so LastErrorCode and LastError read after one call both see that call's code.
    std::string code = "0";

    // The responder is set on the loaded script after the transport is installed, so every engine
    // command of the test passes through Answer; a failed load stops the test at the assertion.
    void SetUp() override {
        ASSERT_TRUE(binding.LoadPlugin());
        install.emplace(binding);
        LoadedScript()->SetResponder(
            [this](const std::string& command) { return Answer(command); });
    }
    // Runs the steps of SetUp in reverse: the transport goes first, then the binding unloads, then
    // the library is released.
    void TearDown() override {
        install.reset();
        binding.UnloadPlugin();
        ReleasePluginLibrary();
    }

    // The fake text for a code: "52" gives "engine error 52". The expectations compare LastError
    // and the reported texts with this text.
    static std::string ErrorText(const std::string& code) { return "engine error " + code; }

    // Records the call before deciding anything, so failed and garbled calls still show up in
    // calls. The transport failure is checked before the garble, and both return before code is
    // touched, so the previous call's code stays in place.
    TScriptStep Answer(const std::string& text) {
        const auto command = nlohmann::ordered_json::parse(text);
        const Call call = EngineCall(command);
        const bool read = call[0] == "GetProperty";
        calls.push_back(call);
        // A negative phase 1 status makes the binding's ProcessCommand fail, so the command gets
        // no reply at all.
        if (failTransport && failTransport(call)) return {.phase1Status = -1};
        if (garble && garble(call)) return {.reply = "not json"};

        std::string result;
        // Error-state reads answer from code and leave it unchanged.
        if (call == Call{"GetProperty", "LastErrorCode"}) {
            result = code;
        } else if (call == Call{"GetProperty", "LastError"}) {
            result = ErrorText(code);
        } else {
            // Any other call sets a fresh code: whatever errorFor gives, or "" when there is no
            // errorFor. "" is stored as "0", so an errorFor that returns "" for a call means
            // success.
            code = errorFor ? errorFor(call) : "";
            if (code.empty()) code = "0";
            // A property read answers from properties; every other method answers with an empty
            // result.
            if (read) result = properties[call[1]];
        }
        return {.reply = EngineReply(command, result)};
    }

    // The calls without the reads of the error state.
    std::vector<Call> Ops() const { return WithoutErrorStateReads(calls); }

    // Builds a predicate for failTransport or garble that matches every call of one method. The
    // name is captured by value so the predicate can outlive the argument.
    static std::function<bool(const Call&)> Method(std::string method) {
        return [method](const Call& call) { return call[0] == method; };
    }
};

// --- the executor ---------------------------------------------------------------------------

struct CheckedCase {
    const char* name;
    std::string errorCode;        // what the engine sets for the call
    bool transportFails = false;  // the main call does not reach the plugin
    // What ExecuteChecked returns when it is not asked to raise.
    bool expectOk;
    // Every call expected, error-state reads included, in order.
    std::vector<Call> expectCalls;
    // What LastErrorCode and LastError hold afterwards; expectText is also the message of the
    // raised exception.
    std::string expectCode;
    std::string expectText;
};

// Runs each case twice, without and with raising. On success ExecuteChecked reads only
// LastErrorCode; on a code other than "0" it also reads LastError.
TEST_F(EngineTest, ExecuteCheckedReadsTheErrorStateAndRaisesOnlyWhenAsked) {
    // In the third case the main call is lost, so the fake keeps code at "0". The executor reads
    // no LastErrorCode and keeps its earlier empty code. That code is not "0", so it reads
    // LastError, which still answers "engine error 0".
    const CheckedCase cases[] = {
        {.name = "success",
         .errorCode = "0",
         .expectOk = true,
         .expectCalls = {{"M", "a=1"}, Read("LastErrorCode")},
         .expectCode = "0",
         .expectText = ""},
        {.name = "engine error",
         .errorCode = "52",
         .expectOk = false,
         .expectCalls = {{"M", "a=1"}, Read("LastErrorCode"), Read("LastError")},
         .expectCode = "52",
         .expectText = "engine error 52"},
        {.name = "main call not delivered: the older (empty) code is not 0, so the text is read",
         .errorCode = "0",
         .transportFails = true,
         .expectOk = false,
         .expectCalls = {{"M", "a=1"}, Read("LastError")},
         .expectCode = "",
         .expectText = "engine error 0"},
    };
    for (const CheckedCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool raise : {false, true}) {
            // The fixture lives across iterations, so the recorded calls and the fake's code are
            // reset for each run.
            calls.clear();
            code = "0";
            // Captures the case by reference; c lives for the whole iteration in which the lambda
            // is used.
            errorFor = [&c](const Call&) { return c.errorCode; };
            // Only the main call "M" is lost; the error-state reads after it still reach the fake.
            failTransport = [&c](const Call& call) { return c.transportFails && call[0] == "M"; };
            // A fresh executor per run that is never started, so calls hold only what
            // ExecuteChecked sends.
            TPluginExecutorRCP engine;
            // Only a failing case is run raising inside try. A raising run of the success case
            // takes the else branch and must return true.
            if (raise && !c.expectOk) {
                try {
                    engine.ExecuteChecked("M", {"a=1"}, true);
                    ADD_FAILURE() << "no ECryptlibError";
                } catch (const ECryptlibError& e) {
                    EXPECT_EQ(e.what(), c.expectText);
                }
            } else {
                EXPECT_EQ(engine.ExecuteChecked("M", {"a=1"}, raise), c.expectOk);
            }
            EXPECT_EQ(calls, c.expectCalls);
            // Checked after a raise as well: the executor still holds the code and text it read.
            EXPECT_EQ(engine.LastErrorCode(), c.expectCode);
            EXPECT_EQ(engine.LastError(), c.expectText);
        }
    }
}

// errorFor gives "7" to every GetProperty, including the MimeCurrentData read. The error-state
// reads that follow are answered from code without asking errorFor. So LastError gives "engine
// error 7", while Result keeps "QUJD" from the main read.
TEST_F(EngineTest, TheErrorReadsLeaveTheMainResultAlone) {
    properties["MimeCurrentData"] = "QUJD";
    errorFor = [](const Call& call) { return call[0] == "GetProperty" ? "7" : "0"; };
    TPluginExecutorRCP engine;
    EXPECT_FALSE(engine.GetProperty("MimeCurrentData"));
    EXPECT_EQ(engine.Result(), "QUJD");
    EXPECT_EQ(engine.LastError(), "engine error 7");
}

TEST_F(EngineTest, AnExecutorEndsWithClearCashAndReleaseOnlyWhenBound) {
    { TPluginExecutorRCP never; }
    EXPECT_TRUE(calls.empty());
    {
        TPluginExecutorRCP engine;
        EXPECT_TRUE(engine.InitCryptoEngine());
        // Set after the start so that only the ClearCash reply is garbled; the destructor still
        // goes on to send Release.
        garble = Method("ClearCash");  // logged, not thrown out of the destructor
    }
    EXPECT_EQ(Ops(), (std::vector<Call>{Start, ClearCash, Release}));
}

// --- certificate text -----------------------------------------------------------------------

TEST_F(EngineTest, GetCertificateTextExportsType14AndReadsTheUnicodeData) {
    // GetCertificateText uses an executor of its own. It starts the engine, exports type 14 with
    // the certificate and 0, and reads UnicodeCurrentData as the result. It then closes with
    // ClearCash and Release.
    properties["UnicodeCurrentData"] = "SN=01\r\nCN=Ivanov";
    EXPECT_EQ(GetCertificateText("MIIC+/=="), "SN=01\r\nCN=Ivanov");
    EXPECT_EQ(Ops(), (std::vector<Call>{Start, Export(14, "MIIC+/==", 0),
                                        Read("UnicodeCurrentData"), ClearCash, Release}));
}

TEST_F(EngineTest, GetCertificateTextIsEmptyOnAnyFailure) {
    properties["UnicodeCurrentData"] = "SN=01";
    // A failed export ends the operation before the read: the result is empty, and the engine is
    // still closed.
    errorFor = [](const Call& call) { return call[0] == "ExportCryptoObject" ? "5" : ""; };
    EXPECT_EQ(GetCertificateText("X"), "");
    EXPECT_EQ(Ops(), (std::vector<Call>{Start, Export(14, "X", 0), ClearCash, Release}));

    calls.clear();
    // A failed start skips the export. ClearCash and Release are still sent, unlike for an
    // executor that was never started.
    errorFor = [](const Call& call) { return call[0] == "InitCryptoEngineByType" ? "3" : ""; };
    EXPECT_EQ(GetCertificateText("X"), "");
    EXPECT_EQ(Ops(), (std::vector<Call>{Start, ClearCash, Release}));
}

// The unparsable reply throws out of GetCertificateText. The executor's destructor still sends
// ClearCash and Release while the exception unwinds.
TEST_F(EngineTest, AGarbledReplyRaisesOutOfAnOperationAndTheInstanceIsStillReleased) {
    garble = Method("ExportCryptoObject");
    EXPECT_THROW(GetCertificateText("X"), std::exception);
    EXPECT_EQ(Ops(), (std::vector<Call>{Start, Export(14, "X", 0), ClearCash, Release}));
}

TEST_F(EngineTest, LoadFromCertificateFillsTheRecordFromTheDescription) {
    // The description is "name=value" lines split on CR LF. PKey's own value is empty, and its
    // continuation lines up to the empty line are joined without a separator: "04 41" and "AB CD"
    // give "04 41AB CD".
    properties["UnicodeCurrentData"] =
        "SN=0A1B\r\nCN=Ivanov\r\nICN=Demo CA\r\nSTOOL=Tool\r\nPKey=\r\n04 41\r\nAB CD\r\n\r\n";
    TsftCertificateInfo info;
    // The body keeps only the base64 between the armour lines, here "MIIB".
    LoadFromCertificate(info, "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----");
    EXPECT_EQ(info.serialNumber, "0A1B");
    EXPECT_EQ(info.subject.commonName, "Ivanov");
    EXPECT_EQ(info.issuer.commonName, "Demo CA");
    EXPECT_EQ(info.cipfName, "Tool");
    EXPECT_EQ(info.publicKey, "04 41AB CD");
    EXPECT_EQ(info.body, "MIIB");

    calls.clear();
    TsftCertificateInfo untouched;
    // With empty certificate text, no engine call is made and the record is left as it was.
    LoadFromCertificate(untouched, "");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(untouched.body, "");
}

// --- signature check ------------------------------------------------------------------------

std::unique_ptr<TsftCheck> CheckRequest(const std::string& signType, const std::string& flags) {
    auto owned = std::make_unique<TsftCheck>();
    TsftCheck& request = *owned;
    request.providerInfo->providerName = "Nelvo";
    request.certificate = "CERT";
    request.certificatesCA.Add("CA1");
    request.certificatesCA.Add("CA2");
    request.CRLs.Add("CRL1");
    request.data.Add("DATA");
    auto& signature = request.signedData.Add();
    signature.signType = signType;
    signature.data = "SIG";
    request.checkFlags = flags;
    return owned;
}

// The calls sent before the check itself, eleven in all. First come the start and six parameters:
// four empty paths, the provider name from providerInfo, and "SN". Then the imports follow in
// order: each CA with 12 and 1, the certificate with 11 and 1, each CRL with 23 and 0.
std::vector<Call> CheckPreamble() {
    return {Start,
            Param("User certificate file", ""),
            Param("CA certificates dir", ""),
            Param("Abonents cerificates dir", ""),
            Param("CRL dir", ""),
            Param("Crypto Provider", "Nelvo"),
            Param("User UID Location", "SN"),
            Import(12, 1, "CA1"),
            Import(12, 1, "CA2"),
            Import(11, 1, "CERT"),
            Import(23, 0, "CRL1")};
}

struct VerifyCase {
    const char* name;
    std::string signType;
    std::string checkFlags;
    Call expectExport;
};

TEST_F(EngineTest, VerifySignatureSendsTheImportsThenTheCheckOfTheSignType) {
    // The sign type picks the export. "plain" (given here in lower case) sends 64 with
    // certificate, data and signature joined by byte 1; the others send 63 with data and
    // signature. Flags that are not a whole number become 7. The literal is split after "\x01"
    // because a hex escape would otherwise take the following "DA" as more digits.
    const VerifyCase cases[] = {
        {.name = "plain, lower case, flags empty",
         .signType = "plain",
         .checkFlags = "",
         .expectExport = Export(64,
                                EncodeBase64("CERT\x01"
                                             "DATA\x01SIG"),
                                7)},
        {.name = "CMS, numeric flags",
         .signType = "CMS",
         .checkFlags = "3",
         .expectExport = Export(63, EncodeBase64("DATA\x01SIG"), 3)},
        {.name = "CAdES, flags not a number",
         .signType = "CAdES_BES",
         .checkFlags = "3x",
         .expectExport = Export(63, EncodeBase64("DATA\x01SIG"), 7)},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        // Sentinels: a successful check leaves the error outputs untouched.
        std::string errorCode = "untouched", errorText = "untouched";
        EXPECT_TRUE(VerifySignature(*CheckRequest(c.signType, c.checkFlags), errorCode, errorText));
        std::vector<Call> expected = CheckPreamble();
        expected.insert(expected.end(), {c.expectExport, ClearCash, Release});
        EXPECT_EQ(Ops(), expected);
        EXPECT_EQ(errorCode, "untouched");
    }
}

TEST_F(EngineTest, AFailedCAImportStopsTheCheckWithTheEnginesError) {
    errorFor = [](const Call& call) { return call == Import(12, 1, "CA1") ? "49" : ""; };
    std::string errorCode, errorText;
    EXPECT_FALSE(VerifySignature(*CheckRequest("CMS", ""), errorCode, errorText));
    // The preamble's first eight calls end with the CA1 import. Nothing after it is imported, and
    // the engine is still closed.
    std::vector<Call> expected = CheckPreamble();
    expected.resize(8);  // up to the first CA import
    expected.insert(expected.end(), {ClearCash, Release});
    EXPECT_EQ(Ops(), expected);
    // The failing import's code and the engine's text for it are handed back.
    EXPECT_EQ(errorCode, "49");
    EXPECT_EQ(errorText, "engine error 49");
}

TEST_F(EngineTest, AnInvalidSignatureReportsTheEnginesCodeAndText) {
    // Here the imports pass, and the check export itself fails with "60".
    errorFor = [](const Call& call) { return call[0] == "ExportCryptoObject" ? "60" : ""; };
    std::string errorCode, errorText;
    EXPECT_FALSE(VerifySignature(*CheckRequest("CMS", ""), errorCode, errorText));
    EXPECT_EQ(errorCode, "60");
    EXPECT_EQ(errorText, "engine error 60");
}

TEST_F(EngineTest, VerifySignatureWithoutSignedDataOrWithoutData) {
    const auto noSignature = CheckRequest("CMS", "");
    // With no signature, VerifySignature returns false before starting the engine, and both
    // outputs keep their sentinels.
    noSignature->signedData.Clear();
    std::string errorCode = "untouched", errorText = "untouched";
    EXPECT_FALSE(VerifySignature(*noSignature, errorCode, errorText));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(errorCode, "untouched");
    EXPECT_EQ(errorText, "untouched");

    // No data item: the list's index error passes out, after the imports; the engine is freed.
    const auto noData = CheckRequest("CMS", "");
    noData->data.Clear();
    EXPECT_THROW(VerifySignature(*noData, errorCode, errorText), std::out_of_range);
    std::vector<Call> expected = CheckPreamble();
    expected.insert(expected.end(), {ClearCash, Release});
    EXPECT_EQ(Ops(), expected);
}

// --- certificate search ---------------------------------------------------------------------

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> expect;
};

// Each case gives the text the search returns and the bodies expected. Lines end with LF or CR LF,
// and body lines are trimmed of spaces and tabs and joined. The case names state which blocks give
// no item or an empty one.
TEST(SplitSearchResultTest, BlocksOfHeaderBodyAndTrailer) {
    const SplitCase cases[] = {
        {.name = "empty", .text = "", .expect = {}},
        {.name = "four lines are no certificate", .text = "H1\nH2\nH3\nB1\n", .expect = {}},
        {.name = "one block and a final empty line",
         .text = "H1\nH2\nH3\n  MIIB \n\tAAAA\r\nT\n\n",
         .expect = {"MIIBAAAA"}},
        {.name = "two blocks, CR LF, the last without separator",
         .text = "H\r\nH\r\nH\r\nA1\r\nA2\r\nT\r\n\r\nH\r\nH\r\nH\r\nB1\r\nT",
         .expect = {"A1A2", "B1"}},
        {.name = "a block with no body line gives an empty item",
         .text = "H\nH\nH\nT\n\nX\n",
         .expect = {""}},
        {.name = "bytes above 127 are not trimmed",
         .text = "H\nH\nH\n\xC2\xA0x\nT\n\n",
         .expect = {"\xC2\xA0x"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitSearchResult(c.text), c.expect);
    }
}

TEST_F(EngineTest, FindCertificatesSendsTheSearchAndSplitsTheResult) {
    // The found certificates come back base64-encoded in MimeCurrentData. The first block gives
    // "MIIA", and the second joins its two body lines into "MIIBMIIC".
    properties["MimeCurrentData"] = EncodeBase64("H\nH\nH\nMIIA\nT\n\nH\nH\nH\nMIIB\nMIIC\nT\n\n");
    TsftFindCerts request;
    request.cipfName = "Tool";
    // The two class names become the two values of "Certificate policies", joined with ';'.
    request.cipfClass.Add("КС1");
    request.cipfClass.Add("КС2");
    request.issuersSKI.Add("A1B2");
    // Issuer SKIs are joined with ';' after "|||". One that holds a space or a quote is wrapped in
    // quotes, with an inner quote doubled, as the export below shows.
    request.issuersSKI.Add("with space");
    request.issuersSKI.Add("q\"uote");
    auto& certificate = request.certificates.Add();
    certificate.subject.commonName = "Ivanov";
    certificate.subject.inn = "7700";
    certificate.subject.ogrn = "102";
    certificate.subject.ogrnip = "304";
    // Only the first certificate entry's subject is sent.
    request.certificates.Add().subject.commonName = "ignored";
    // Not a number, so the export goes out with flags 100.
    request.findFlags = "not a number";

    EXPECT_EQ(FindCertificates(request), (std::vector<std::string>{"MIIA", "MIIBMIIC"}));
    std::vector<Call> expected = {
        Start,
        Param("Key gen - Sign tool", "Tool"),
        Param("Key gen - Certificate policies", "1.2.643.100.113.1;1.2.643.100.113.2"),
        Param("Key gen - Common name", "Ivanov"),
        Param("Key gen - INN", "7700"),
        Param("Key gen - OGRN", "102"),
        Param("Key gen - OGRNIP", "304")};
    // The subject fields the request leaves unset are still sent, empty, in this fixed order.
    for (const char* name :
         {"Key gen - Country/Region", "Key gen - State", "Key gen - City", "Key gen - Company",
          "Key gen - Department", "Key gen - e-mail", "Key gen - Title", "Key gen - SNILS",
          "Key gen - Street", "Key gen - FIO", "Key gen - SurName", "Key gen - GivenName"})
        expected.push_back(Param(name, ""));
    // The search text goes out base64-encoded with type 45, and the result is read after the
    // export.
    expected.insert(expected.end(),
                    {Export(45, EncodeBase64("|||A1B2;\"with space\";\"q\"\"uote\""), 100),
                     Read("MimeCurrentData"), ClearCash, Release});
    EXPECT_EQ(Ops(), expected);
}

TEST_F(EngineTest, FindCertificatesWithoutIssuersOrCertificatesAndOnFailure) {
    TsftFindCerts request;
    request.findFlags = "3";
    // With no certificates and no issuers, the four subject-name parameters are skipped and the
    // encoded search text is empty. The empty MimeCurrentData then gives an empty list.
    EXPECT_TRUE(FindCertificates(request).empty());
    const std::vector<Call> ops = Ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(ops[1], Param("Key gen - Sign tool", ""));
    EXPECT_EQ(ops[3], Param("Key gen - Country/Region", "")) << "no subject parameters";
    // Fourth from the end: the export is followed by the read of MimeCurrentData and the two
    // closing calls.
    EXPECT_EQ(ops[ops.size() - 4], Export(45, "", 3));

    calls.clear();
    properties["MimeCurrentData"] = EncodeBase64("H\nH\nH\nMIIA\nT\n\n");
    // The export fails with "1", so the prepared result is never read and the list is empty.
    errorFor = [](const Call& call) { return call[0] == "ExportCryptoObject" ? "1" : ""; };
    EXPECT_TRUE(FindCertificates(request).empty());
    // Now third from the end, since no read follows the failed export.
    EXPECT_EQ(Ops()[Ops().size() - 3], Export(45, "", 3)) << "no read after a failed search";
}

// --- key generation -------------------------------------------------------------------------

std::unique_ptr<TsftGenerateKey> KeyRequest() {
    auto owned = std::make_unique<TsftGenerateKey>();
    TsftGenerateKey& request = *owned;
    auto& subject = request.subject.Add();
    subject.commonName = "cn";
    subject.organization = "o";
    subject.organizationalUnit = "ou";
    subject.country = "RU";
    subject.state = "st";
    subject.locality = "l";
    subject.inn = "inn";
    subject.ogrn = "ogrn";
    subject.ogrnip = "ogrnip";
    subject.snils = "snils";
    subject.email = "e@x";
    subject.title = "t";
    subject.street = "str";
    subject.fio = "fio";
    subject.surname = "sur";
    subject.givenname = "giv";
    request.subject.Add().commonName = "ignored";
    request.containerName = "box";
    request.cryptoProvider = "crypto-pro gost strong csp";
    request.keyAlg = "GOST2012";
    request.keyLength = "512";
    request.keyUsageOIDs = "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4";
    request.keyUsageTypes = "digital_signature,KEY_AGREEMENT,SOMETHING_ELSE";
    request.exportableKey = "false";
    request.certificateTemplate = "tpl";
    return owned;
}

TEST_F(EngineTest, GenerateKeyRequestSendsEveryParameterInOrder) {
    // EncodeBase64 of the four bytes "REQ1" gives eight characters ending in "==". The first six
    // carry all the data, so the request must still decode to "REQ1" without the padding.
    properties["MimeCurrentData"] = EncodeBase64("REQ1").substr(0, 6);  // unpadded
    std::string container, certificateRequest, errorText;
    // The container name comes back as given; it is sent with the prefix "ZRB_NAME:".
    ASSERT_TRUE(GenerateKeyRequest(*KeyRequest(), container, certificateRequest, errorText));
    EXPECT_EQ(container, "box");
    EXPECT_EQ(certificateRequest, "REQ1");
    EXPECT_EQ(errorText, "");
    // The expected order runs: container, subject fields, provider, the algorithms it chooses, key
    // type and length, OIDs with commas turned into ';', and usage types mapped with the unknown
    // one dropped. Then come the empty parameters, the export of 11 with 0, and the read of the
    // request.
    const std::vector<Call> expected = {
        Start,
        Param("Container Name Location", "ZRB_NAME:box"),
        Param("Key gen - Common name", "cn"),
        Param("Key gen - Company", "o"),
        Param("Key gen - Department", "ou"),
        Param("Key gen - Country/Region", "RU"),
        Param("Key gen - State", "st"),
        Param("Key gen - City", "l"),
        Param("Key gen - INN", "inn"),
        Param("Key gen - OGRN", "ogrn"),
        Param("Key gen - OGRNIP", "ogrnip"),
        Param("Key gen - SNILS", "snils"),
        Param("Key gen - e-mail", "e@x"),
        Param("Key gen - Title", "t"),
        Param("Key gen - Street", "str"),
        Param("Key gen - FIO", "fio"),
        Param("Key gen - SurName", "sur"),
        Param("Key gen - GivenName", "giv"),
        Param("Crypto Provider", "crypto-pro gost strong csp"),
        Param("Hash Algorithm", "1.2.643.7.1.1.2.3"),
        Param("Encrypt Algorithm", "GOST_28147"),
        Param("Key gen - Request Type", "GOST2012"),
        Param("Key gen - Key Length", "512"),
        Param("Key Usage OIDs", "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4"),
        Param("Secret Key Usage Types", "DIGITALSIGNATURE;KEYAGREEMENT"),
        Param("Key gen - Exportable key", "false"),
        Param("Key gen - Certificate template", "tpl"),
        Param("Key gen - Expire period", ""),
        Param("Key gen - Request Validity", ""),
        Param("Key gen - Request PKey Validity", ""),
        Param("Key gen - Request Blank Karty", ""),
        Param("Key gen - Request Template Name", ""),
        Param("Key gen - SMIME Capabilities", ""),
        Export(11, "", 0),
        Read("MimeCurrentData"),
        ClearCash,
        Release,
    };
    EXPECT_EQ(Ops(), expected);
}

struct ProviderCase {
    std::string provider;
    std::vector<Call> expectAlgorithms;  // what follows "Crypto Provider"
};

// Only the provider parameter and what follows it are checked. The first two names each add a hash
// and an encrypt parameter; the last two add none, so the request type comes right after the
// provider.
TEST_F(EngineTest, TheProviderNameChoosesTheAlgorithms) {
    const ProviderCase cases[] = {
        {.provider = "MICROSOFT Enhanced",
         .expectAlgorithms = {Param("Hash Algorithm", "SHA1"), Param("Encrypt Algorithm", "RC4")}},
        {.provider = "Crypto-Pro GOST R 34.10-2012",
         .expectAlgorithms = {Param("Hash Algorithm", "1.2.643.7.1.1.2.2"),
                              Param("Encrypt Algorithm", "GOST_28147")}},
        {.provider = "Nelvo Crypto-Pro Strong", .expectAlgorithms = {}},
        {.provider = "", .expectAlgorithms = {}},
    };
    for (const ProviderCase& c : cases) {
        SCOPED_TRACE(c.provider);
        calls.clear();
        const auto request = KeyRequest();
        request->cryptoProvider = c.provider;
        std::string container, certificateRequest, errorText;
        // The result is ignored here; only the sent parameters matter.
        GenerateKeyRequest(*request, container, certificateRequest, errorText);
        const std::vector<Call> ops = Ops();
        const auto at = std::find(ops.begin(), ops.end(), Param("Crypto Provider", c.provider));
        ASSERT_NE(at, ops.end());
        std::vector<Call> expected = c.expectAlgorithms;
        expected.push_back(Param("Key gen - Request Type", "GOST2012"));
        // Compares the slice right after the provider parameter with the expected run, request
        // type included; the cast gives the iterator a signed offset.
        EXPECT_EQ(std::vector<Call>(at + 1, at + 1 + static_cast<long>(expected.size())), expected);
    }
}

TEST_F(EngineTest, AnEmptyContainerNameBecomesANewZrbGuidName) {
    const auto request = KeyRequest();
    // An empty container name makes one up, and empty key usage OIDs fall back to
    // "1.3.6.1.5.5.7.3.2".
    request->containerName = "";
    request->keyUsageOIDs = "";
    std::string first, second, certificateRequest, errorText;
    GenerateKeyRequest(*request, first, certificateRequest, errorText);
    // "ZRB-" and a braced GUID in upper-case hex, with version digit 4 and a variant digit from 8
    // to B: the form of a random UUID.
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(
            R"(ZRB-\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
        << first;
    // The invented name is both returned and sent after "ZRB_NAME:".
    EXPECT_EQ(Ops()[1], Param("Container Name Location", "ZRB_NAME:" + first));
    EXPECT_NE(std::find(calls.begin(), calls.end(), Param("Key Usage OIDs", "1.3.6.1.5.5.7.3.2")),
              calls.end());
    GenerateKeyRequest(*request, second, certificateRequest, errorText);
    // Each call invents a new name.
    EXPECT_NE(first, second);
}

TEST_F(EngineTest, GenerateKeyRequestFailures) {
    // No subject: nothing is sent.
    const auto empty = KeyRequest();
    // With no subject entry, the call returns false before the engine is started, and errorText
    // stays empty.
    empty->subject.Clear();
    std::string container, certificateRequest, errorText;
    EXPECT_FALSE(GenerateKeyRequest(*empty, container, certificateRequest, errorText));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(errorText, "");

    // The engine refuses the generation: the container is named, the error is code and text.
    errorFor = [](const Call& call) { return call[0] == "ExportCryptoObject" ? "16" : ""; };
    // The export fails with "16". The container was already set, no request is read, and errorText
    // is the code, ": " and the engine's text.
    EXPECT_FALSE(GenerateKeyRequest(*KeyRequest(), container, certificateRequest, errorText));
    EXPECT_EQ(container, "box");
    EXPECT_EQ(certificateRequest, "");
    EXPECT_EQ(errorText, "16: engine error 16");
    EXPECT_EQ(Ops()[Ops().size() - 3], Export(11, "", 0)) << "nothing read after the failure";

    // The engine cannot be reached at all: nothing is known, the container has no name yet.
    calls.clear();
    // Cleared so that a container left unset shows.
    container.clear();
    // Every command fails, the error-state reads too, so both code and text are empty and
    // errorText is just ": ".
    failTransport = [](const Call&) { return true; };
    EXPECT_FALSE(GenerateKeyRequest(*KeyRequest(), container, certificateRequest, errorText));
    EXPECT_EQ(container, "");
    EXPECT_EQ(errorText, ": ");
}

struct UsageCase {
    std::string types;
    std::string expect;
};

// Names map regardless of case to upper case without underscores and are joined with ';'. Unknown
// names, empty items and a name with a leading space are dropped.
TEST(KeyUsageTypesTest, NamesMapIgnoringCaseAndUnknownOnesAreDropped) {
    const UsageCase cases[] = {
        {.types = "", .expect = ""},
        {.types = "crl_sign,Encipher_Only", .expect = "CRLSIGN;ENCIPHERONLY"},
        {.types = " KEY_CERTSIGN,KEY_CERTSIGN", .expect = "KEYCERTSIGN"},  // no trimming
        {.types = "NON_REPUDIATION,,DATA_ENCIPHERMENT,KEY_ENCIPHERMENT",
         .expect = "NONREPUDIATION;DATAENCIPHERMENT;KEYENCIPHERMENT"},
    };
    for (const UsageCase& c : cases) EXPECT_EQ(MapKeyUsageTypes(c.types), c.expect) << c.types;
}

struct FlagsCase {
    std::string text;
    int expect;
};

// Only the whole text as a decimal number with an optional sign counts. Surrounding spaces, hex,
// empty text and values past the int range give the default; "2147483648" is one past the largest
// 32-bit int.
TEST(FlagsTest, OnlyAWholeNumberInRangeCounts) {
    const FlagsCase cases[] = {
        {.text = "0", .expect = 0},
        {.text = "-3", .expect = -3},
        {.text = "+12", .expect = 12},
        {.text = "", .expect = 100},
        {.text = " 1", .expect = 100},
        {.text = "1 ", .expect = 100},
        {.text = "0x10", .expect = 100},
        {.text = "2147483648", .expect = 100},
        {.text = "2147483647", .expect = 2147483647},
    };
    for (const FlagsCase& c : cases) EXPECT_EQ(FlagsOrDefault(c.text, 100), c.expect) << c.text;
}

}  // namespace
}  // namespace nelvo::test
