/*
 * Drives a crypto engine through a plugin executor that takes a method name and "name=value"
 * parameter lines. Each operation here creates its own executor, starts the engine, sets named
 * crypto parameters, then exports or imports an object and reads the answer back with GetProperty.
 * ExecuteChecked follows each call with a read of LastErrorCode and, when that is not "0", of
 * LastError. Helpers convert request fields into the engine's formats and split or decode its
 * Base64 answers; key requests, certificate search and matching, certificate text and signature
 * checks are built on them.
 */
#include "plugin/U_Gate_CryptLib.h"

#include <charconv>
#include <cstdint>
#include <random>

#include "log/U_LogFile.h"
#include "plugin/U_CryptLib_Parsers.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// Case folding covers ASCII only and does not depend on the locale, so bytes of 128 and up are
// compared unchanged.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

// Tries the part at every start position in turn; an empty part always matches.
bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (StartsWithNoCase(text.substr(i), part)) return true;
    return false;
}

std::string_view TrimControls(std::string_view text) {
    // Bytes below 33, which are space and control characters, are trimmed at both ends. The cast
    // keeps bytes of 128 and up from counting as negative.
    auto low = [](char c) { return static_cast<unsigned char>(c) < 33; };
    while (!text.empty() && low(text.front())) text.remove_prefix(1);
    while (!text.empty() && low(text.back())) text.remove_suffix(1);
    return text;
}

// The search result and the key request come back Base64 from the engine, unpadded at times.
std::string DecodeEngineData(const std::string& text) {
    return DecodeBase64Text(text, false);
}

}  // namespace

// --- the engine executor --------------------------------------------------------------------

TPluginExecutorRCP::~TPluginExecutorRCP() {
    // ClearCash is sent only when ID() is not empty. Exceptions are logged and never escape the
    // destructor.
    if (!ID().empty()) {
        try {
            std::string ignored;
            Execute("ClearCash", {}, ignored);
        } catch (const std::exception& e) {
            HostLoger->LogException(this, "ClearCash", e);
        }
    }
    // Release runs whether or not ClearCash succeeded.
    Release();
}

bool TPluginExecutorRCP::ExecuteChecked(const std::string& method, TPluginParams params,
                                        bool raiseOnError) {
    // Success needs both the call itself and a LastErrorCode of "0"; for example, a call that
    // returns true but leaves the code "12" counts as failed.
    bool ok = Execute(method, std::move(params));
    if (ok) ok = Execute("GetProperty", {"LastErrorCode"}, LastErrorCode_) && LastErrorCode_ == "0";
    // LastError is read only when the code is not "0", so after a success LastError_ keeps
    // whatever text it held before.
    if (LastErrorCode_ != "0") Execute("GetProperty", {"LastError"}, LastError_);
    // With raiseOnError the failure becomes an ECryptlibError carrying the engine's text;
    // otherwise the caller checks the result.
    if (!ok && raiseOnError) throw ECryptlibError(LastError_);
    return ok;
}

bool TPluginExecutorRCP::InitCryptoEngine(int engineType, bool raiseOnError) {
    // The engine type is sent as a "sCryptoEngineType=N" line.
    return ExecuteChecked("InitCryptoEngineByType",
                          {"sCryptoEngineType=" + std::to_string(engineType)}, raiseOnError);
}

bool TPluginExecutorRCP::GetProperty(const std::string& name, bool raiseOnError) {
    // The property's value is what callers read through Result() right after this call.
    return ExecuteChecked("GetProperty", {name}, raiseOnError);
}

// The data may be a document of megabytes: the lines are moved into the list, not copied from
// an initializer list.
bool TPluginExecutorRCP::ExportCryptoObject(int dataType, int flags, const std::string& paramData,
                                            bool raiseOnError) {
    TPluginParams params;
    // Room for three lines is reserved, so each string is moved in without the vector growing.
    params.reserve(3);
    params.push_back("DataType=" + std::to_string(dataType));
    // The order of the lines differs from ImportCryptoObject: DataType, sParamData, Flags here,
    // and DataType, Flags, sData there.
    params.push_back("sParamData=" + paramData);
    params.push_back("Flags=" + std::to_string(flags));
    return ExecuteChecked("ExportCryptoObject", std::move(params), raiseOnError);
}

bool TPluginExecutorRCP::ImportCryptoObject(int dataType, int flags, const std::string& data,
                                            bool raiseOnError) {
    TPluginParams params;
    params.reserve(3);
    params.push_back("DataType=" + std::to_string(dataType));
    params.push_back("Flags=" + std::to_string(flags));
    params.push_back("sData=" + data);
    return ExecuteChecked("ImportCryptoObject", std::move(params), raiseOnError);
}

void TPluginExecutorRCP::SetCryptoParamValue(const std::string& name, const std::string& value) {
    // This call's answer and error code are not checked.
    std::string scratch;
    Execute("SetCryptoParamValue", {"ParamName=" + name, "Value=" + value}, scratch);
}

void TPluginExecutorRCP::ClearCryptoParams(const std::vector<std::string>& names) {
    // A parameter is cleared by setting it to the empty string.
    for (const std::string& name : names) SetCryptoParamValue(name, "");
}

// --- helpers --------------------------------------------------------------------------------

std::string MapKeyUsageTypes(std::string_view types) {
    // Maps each usage name of the request to the engine's spelling, which has no underscore.
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"DIGITAL_SIGNATURE", "DIGITALSIGNATURE"},
        {"NON_REPUDIATION", "NONREPUDIATION"},
        {"KEY_ENCIPHERMENT", "KEYENCIPHERMENT"},
        {"DATA_ENCIPHERMENT", "DATAENCIPHERMENT"},
        {"KEY_AGREEMENT", "KEYAGREEMENT"},
        {"KEY_CERTSIGN", "KEYCERTSIGN"},
        {"CRL_SIGN", "CRLSIGN"},
        {"ENCIPHER_ONLY", "ENCIPHERONLY"},
    };
    std::string result;
    std::size_t start = 0;
    // The loop runs while start <= size, so a piece after a trailing comma is still visited, and
    // unknown or empty pieces are skipped. For example, "DIGITAL_SIGNATURE,FOO,CRL_SIGN" gives
    // "DIGITALSIGNATURE;CRLSIGN".
    while (start <= types.size()) {
        std::size_t comma = types.find(',', start);
        if (comma == std::string_view::npos) comma = types.size();
        const std::string_view piece = types.substr(start, comma - start);
        for (const auto& [name, value] : table) {
            if (!SameText(piece, name)) continue;
            if (!result.empty()) result += ';';
            result += value;
            break;
        }
        // After the last piece start becomes size()+1, which ends the loop.
        start = comma + 1;
    }
    return result;
}

// Joins the items with the list's delimiter. An item holding a space or control byte, a quote or
// the delimiter is quoted, with its quotes doubled: with ',' as delimiter, the items a b and x"y
// give "a b","x""y".
std::string QuotedDelimitedText(const TStringList& list) {
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        if (i > 0) text += list.Delimiter;
        const std::string& item = list[i];
        bool quote = false;
        for (char c : item)
            if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == list.Delimiter)
                quote = true;
        if (!quote) {
            text += item;
            continue;
        }
        text += '"';
        for (char c : item) {
            if (c == '"') text += '"';
            text += c;
        }
        text += '"';
    }
    return text;
}

// Accepts an optional '+' followed by a number that fills the whole text. For example, "+16" gives
// 16, while "", "16 " and "0x10" give the fallback, as does a value outside int32.
int FlagsOrDefault(std::string_view text, int fallback) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return fallback;
    return value;
}

// Splits the engine's answer into blocks: three header lines, the certificate's lines, one closing
// line and an empty separator. Each certificate line is trimmed and joined to the next without a
// break. For example, H1, H2, H3, A, B, END, "" gives the item "AB", and END is skipped because
// the line after it is empty.
std::vector<std::string> SplitSearchResult(std::string_view text) {
    TStringList lines;
    lines.SetText(text);
    const std::vector<std::string> all = lines.Lines();
    const std::size_t n = all.size();
    std::vector<std::string> certificates;
    std::size_t i = 0;
    // A block is read only while more than four lines remain; four or fewer trailing lines are
    // dropped.
    while (n - i > 4) {
        i += 3;  // the block's header
        std::string item;
        while (n - i >= 2 && !all[i + 1].empty()) item += TrimControls(all[i++]);
        ++i;             // the block's last line (at least one line is left here)
        if (i < n) ++i;  // the empty separator
        certificates.push_back(std::move(item));
    }
    return certificates;
}

// --- complete operations --------------------------------------------------------------------

bool GenerateKeyRequest(const TsftGenerateKey& request, std::string& containerName,
                        std::string& certificateRequest, std::string& errorText) {
    // Only the first subject is used. With none, nothing is sent and errorText is left untouched.
    if (request.subject.Empty()) return false;
    TPluginExecutorRCP engine;
    bool ok = engine.InitCryptoEngine();
    if (ok) {
        // Unless the request names a container, a new name is made from "ZRB-" and a fresh GUID.
        // It is written back to the caller once the engine has started, whatever happens
        // afterwards.
        containerName =
            request.containerName.empty() ? "ZRB-" + NewGuidText() : request.containerName;
        // The container location is sent as "ZRB_NAME:" followed by the name.
        engine.SetCryptoParamValue("Container Name Location", "ZRB_NAME:" + containerName);

        const TsftSubjectInfo& subject = request.subject[0];
        // Each engine parameter name is paired with the subject field it takes; an empty field is
        // sent as an empty value.
        const std::pair<const char*, const std::string*> names[] = {
            {"Key gen - Common name", &subject.commonName},
            {"Key gen - Company", &subject.organization},
            {"Key gen - Department", &subject.organizationalUnit},
            {"Key gen - Country/Region", &subject.country},
            {"Key gen - State", &subject.state},
            {"Key gen - City", &subject.locality},
            {"Key gen - INN", &subject.inn},
            {"Key gen - OGRN", &subject.ogrn},
            {"Key gen - OGRNIP", &subject.ogrnip},
            {"Key gen - SNILS", &subject.snils},
            {"Key gen - e-mail", &subject.email},
            {"Key gen - Title", &subject.title},
            {"Key gen - Street", &subject.street},
            {"Key gen - FIO", &subject.fio},
            {"Key gen - SurName", &subject.surname},
            {"Key gen - GivenName", &subject.givenname},
        };
        for (const auto& [name, value] : names) engine.SetCryptoParamValue(name, *value);

        const std::string& provider = request.cryptoProvider;
        engine.SetCryptoParamValue("Crypto Provider", provider);
        // The algorithms follow the provider name's prefix, compared ignoring ASCII case. A
        // provider matching neither prefix gets no hash or encryption algorithm set here.
        if (StartsWithNoCase(provider, "Microsoft")) {
            engine.SetCryptoParamValue("Hash Algorithm", "SHA1");
            engine.SetCryptoParamValue("Encrypt Algorithm", "RC4");
        } else if (StartsWithNoCase(provider, "Crypto-Pro")) {
            // A Crypto-Pro name containing "Strong" selects the first hash identifier; any other
            // Crypto-Pro name selects the second.
            engine.SetCryptoParamValue("Hash Algorithm", ContainsNoCase(provider, "Strong")
                                                             ? "1.2.643.7.1.1.2.3"
                                                             : "1.2.643.7.1.1.2.2");
            engine.SetCryptoParamValue("Encrypt Algorithm", "GOST_28147");
        }

        engine.SetCryptoParamValue("Key gen - Request Type", request.keyAlg);
        engine.SetCryptoParamValue("Key gen - Key Length", request.keyLength);
        // Commas become semicolons, so "a,b" gives "a;b"; an empty list gets the fixed default
        // identifier.
        std::string oids = request.keyUsageOIDs;
        for (char& c : oids)
            if (c == ',') c = ';';
        engine.SetCryptoParamValue("Key Usage OIDs", oids.empty() ? "1.3.6.1.5.5.7.3.2" : oids);
        engine.SetCryptoParamValue("Secret Key Usage Types",
                                   MapKeyUsageTypes(request.keyUsageTypes));
        engine.SetCryptoParamValue("Key gen - Exportable key", request.exportableKey);
        engine.SetCryptoParamValue("Key gen - Certificate template", request.certificateTemplate);
        // These key-generation parameters are always sent empty for a key request.
        engine.ClearCryptoParams(
            {"Key gen - Expire period", "Key gen - Request Validity",
             "Key gen - Request PKey Validity", "Key gen - Request Blank Karty",
             "Key gen - Request Template Name", "Key gen - SMIME Capabilities"});

        // The request is exported, then its MIME data is read and Base64-decoded. GetProperty runs
        // only when the export succeeded.
        ok = engine.ExportCryptoObject(cryptdata::KeyRequest, 0, "", false) &&
             engine.GetProperty("MimeCurrentData");
        if (ok) certificateRequest = DecodeEngineData(engine.Result());
    }
    // The error text joins code and message as "code: text", and it covers a failed engine start
    // too.
    if (!ok) errorText = engine.LastErrorCode() + ": " + engine.LastError();
    return ok;
}

std::vector<std::string> FindCertificates(const TsftFindCerts& request) {
    TPluginExecutorRCP engine;
    // Any failure yields an empty list, and no error text is kept.
    if (!engine.InitCryptoEngine()) return {};

    engine.SetCryptoParamValue("Key gen - Sign tool", request.cipfName);
    engine.SetCryptoParamValue("Key gen - Certificate policies",
                               request.cipfClass.AsPolicyIdentifiers());
    // Only the first certificate's subject narrows the search, by common name, INN, OGRN and
    // OGRNIP; the other subject parameters are emptied below.
    if (!request.certificates.Empty()) {
        const TsftASN1List& subject = request.certificates[0].subject;
        engine.SetCryptoParamValue("Key gen - Common name", subject.commonName);
        engine.SetCryptoParamValue("Key gen - INN", subject.inn);
        engine.SetCryptoParamValue("Key gen - OGRN", subject.ogrn);
        engine.SetCryptoParamValue("Key gen - OGRNIP", subject.ogrnip);
    }
    engine.ClearCryptoParams({"Key gen - Country/Region", "Key gen - State", "Key gen - City",
                              "Key gen - Company", "Key gen - Department", "Key gen - e-mail",
                              "Key gen - Title", "Key gen - SNILS", "Key gen - Street",
                              "Key gen - FIO", "Key gen - SurName", "Key gen - GivenName"});

    // Issuer SKIs are sent as the Base64 of "|||" followed by the quoted, delimited list; with
    // none, the search text is empty.
    const std::string search = request.issuersSKI.Empty()
                                   ? std::string()
                                   : EncodeBase64("|||" + QuotedDelimitedText(request.issuersSKI));
    // The flags come from the request text when it is a plain number, and otherwise from
    // DefaultFindFlags.
    if (!engine.ExportCryptoObject(cryptdata::CertificateSearch,
                                   FlagsOrDefault(request.findFlags, DefaultFindFlags), search,
                                   false) ||
        !engine.GetProperty("MimeCurrentData"))
        return {};
    return SplitSearchResult(DecodeEngineData(engine.Result()));
}

// Reduces a certificate to decoded bytes: the text is normalized, every byte up to space is
// dropped, and the rest is Base64-decoded. When the result itself begins with "-----BEGIN", one
// more round unwraps it. A result that still begins that way after the second round gives an empty
// string.
std::string CertificateBytes(std::string_view certificate) {
    std::string text(certificate);
    for (int round = 0; round < 2; ++round) {
        const std::string body = NormalizeCertificateText(text);
        std::string base64;
        for (char c : body)
            if (static_cast<unsigned char>(c) > ' ') base64 += c;
        std::string bytes = DecodeBase64Text(base64, false);
        if (!bytes.starts_with("-----BEGIN")) return bytes;
        text = std::move(bytes);
    }
    return {};
}

std::string StoredCertificate(const std::string& certificate) {
    // Certificates are compared by their CertificateBytes, not as text. An input that yields no
    // bytes matches nothing.
    const std::string wanted = CertificateBytes(certificate);
    if (wanted.empty()) return {};
    TPluginExecutorRCP engine;
    // Every certificate a container stores, whatever its validity: whether it may still be used
    // is not decided here.
    if (!engine.InitCryptoEngine() ||
        !engine.ExportCryptoObject(cryptdata::CertificateSearch, cryptdata::SearchAnyValidity, "",
                                   false) ||
        !engine.GetProperty("MimeCurrentData"))
        return {};
    // The first stored certificate whose bytes match is returned in the engine's own text form.
    for (std::string& stored : SplitSearchResult(DecodeEngineData(engine.Result())))
        if (CertificateBytes(stored) == wanted) return std::move(stored);
    return {};
}

// Answers the engine's description text of the certificate, read as UnicodeCurrentData, or an
// empty string on any failure; ParseCertText splits this text.
std::string GetCertificateText(const std::string& certificate) {
    TPluginExecutorRCP engine;
    if (engine.InitCryptoEngine() &&
        engine.ExportCryptoObject(cryptdata::CertificateText, 0, certificate, false) &&
        engine.GetProperty("UnicodeCurrentData"))
        return engine.Result();
    return {};
}

bool VerifySignature(const TsftCheck& request, std::string& errorCode, std::string& errorText) {
    // Only the first signature and the first data item are checked.
    if (request.signedData.Empty()) return false;
    TPluginExecutorRCP engine;
    bool ok = engine.InitCryptoEngine();
    if (ok) {
        // Type PLAIN selects VerifyPlain and puts the signer certificate before the data and the
        // signature. Any other type uses VerifyEnveloped with only the data and the signature.
        const bool isPlain = SameText(request.signedData[0].signType, "PLAIN");
        engine.ClearCryptoParams({"User certificate file", "CA certificates dir",
                                  "Abonents cerificates dir", "CRL dir"});
        engine.SetCryptoParamValue("Crypto Provider", request.providerInfo->providerName);
        engine.SetCryptoParamValue("User UID Location", "SN");

        // CA certificates, then the signer certificate, then the CRLs are imported in that order.
        // The first failed import stops the rest and skips the check.
        for (int i = 0; ok && i < request.certificatesCA.Count(); ++i)
            ok = engine.ImportCryptoObject(cryptdata::CACertificate, 1, request.certificatesCA[i],
                                           false);
        if (ok)
            ok = engine.ImportCryptoObject(cryptdata::SignerCertificate, 1, request.certificate,
                                           false);
        for (int i = 0; ok && i < request.CRLs.Count(); ++i)
            ok = engine.ImportCryptoObject(cryptdata::RevocationList, 0, request.CRLs[i], false);

        if (ok) {
            std::string parts;
            // The parts are joined with VerifyPartSeparator and sent Base64-encoded. PLAIN gives
            // certificate, separator, data, separator, signature; any other type gives data,
            // separator, signature.
            if (isPlain) parts = request.certificate + VerifyPartSeparator;
            parts += request.data[0];
            parts += VerifyPartSeparator;
            parts += request.signedData[0].data;
            ok = engine.ExportCryptoObject(
                isPlain ? cryptdata::VerifyPlain : cryptdata::VerifyEnveloped,
                FlagsOrDefault(request.checkFlags, DefaultCheckFlags), EncodeBase64(parts), false);
        }
    }
    // The error code and text come from the last checked engine call, whichever step failed.
    if (!ok) {
        errorCode = engine.LastErrorCode();
        errorText = engine.LastError();
    }
    return ok;
}

void LoadFromCertificate(TsftCertificateInfo& info, const std::string& certificate) {
    // An empty certificate leaves info untouched. Otherwise a failed text read gives an empty
    // dictionary, which is passed on as it is.
    if (certificate.empty()) return;
    TCertFieldsDictionary fields;
    ParseCertText(GetCertificateText(certificate), fields);
    // The fields are passed in the engine's order, duplicates included.
    info.FillFromFields(fields.Pairs(), certificate);
}

}  // namespace nelvo
