#include "plugin/U_Gate_CryptLib.h"

#include <charconv>
#include <cstdint>
#include <random>

#include "log/U_LogFile.h"
#include "plugin/U_CryptLib_Parsers.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (StartsWithNoCase(text.substr(i), part)) return true;
    return false;
}

std::string_view TrimControls(std::string_view text) {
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
    if (!ID().empty()) {
        try {
            std::string ignored;
            Execute("ClearCash", {}, ignored);
        } catch (const std::exception& e) {
            HostLoger->LogException(this, "ClearCash", e);
        }
    }
    Release();
}

bool TPluginExecutorRCP::ExecuteChecked(const std::string& Method, TPluginParams Params,
                                        bool RaiseOnError) {
    bool ok = Execute(Method, std::move(Params));
    if (ok) ok = Execute("GetProperty", {"LastErrorCode"}, LastErrorCode_) && LastErrorCode_ == "0";
    if (LastErrorCode_ != "0") Execute("GetProperty", {"LastError"}, LastError_);
    if (!ok && RaiseOnError) throw ECryptlibError(LastError_);
    return ok;
}

bool TPluginExecutorRCP::InitCryptoEngine(int EngineType, bool RaiseOnError) {
    return ExecuteChecked("InitCryptoEngineByType",
                          {"sCryptoEngineType=" + std::to_string(EngineType)}, RaiseOnError);
}

bool TPluginExecutorRCP::GetProperty(const std::string& Name, bool RaiseOnError) {
    return ExecuteChecked("GetProperty", {Name}, RaiseOnError);
}

// The data may be a document of megabytes: the lines are moved into the list, not copied from
// an initializer list.
bool TPluginExecutorRCP::ExportCryptoObject(int DataType, int Flags, const std::string& ParamData,
                                            bool RaiseOnError) {
    TPluginParams params;
    params.reserve(3);
    params.push_back("DataType=" + std::to_string(DataType));
    params.push_back("sParamData=" + ParamData);
    params.push_back("Flags=" + std::to_string(Flags));
    return ExecuteChecked("ExportCryptoObject", std::move(params), RaiseOnError);
}

bool TPluginExecutorRCP::ImportCryptoObject(int DataType, int Flags, const std::string& Data,
                                            bool RaiseOnError) {
    TPluginParams params;
    params.reserve(3);
    params.push_back("DataType=" + std::to_string(DataType));
    params.push_back("Flags=" + std::to_string(Flags));
    params.push_back("sData=" + Data);
    return ExecuteChecked("ImportCryptoObject", std::move(params), RaiseOnError);
}

void TPluginExecutorRCP::SetCryptoParamValue(const std::string& Name, const std::string& Value) {
    std::string scratch;
    Execute("SetCryptoParamValue", {"ParamName=" + Name, "Value=" + Value}, scratch);
}

void TPluginExecutorRCP::ClearCryptoParams(const std::vector<std::string>& Names) {
    for (const std::string& name : Names) SetCryptoParamValue(name, "");
}

// --- helpers --------------------------------------------------------------------------------

std::string MapKeyUsageTypes(std::string_view Types) {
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
    while (start <= Types.size()) {
        std::size_t comma = Types.find(',', start);
        if (comma == std::string_view::npos) comma = Types.size();
        const std::string_view piece = Types.substr(start, comma - start);
        for (const auto& [name, value] : table) {
            if (!SameText(piece, name)) continue;
            if (!result.empty()) result += ';';
            result += value;
            break;
        }
        start = comma + 1;
    }
    return result;
}

std::string QuotedDelimitedText(const TStringList& List) {
    std::string text;
    for (int i = 0; i < List.Count(); ++i) {
        if (i > 0) text += List.Delimiter;
        const std::string& item = List[i];
        bool quote = false;
        for (char c : item)
            if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == List.Delimiter)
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

int FlagsOrDefault(std::string_view Text, int Fallback) {
    std::string_view digits = Text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Fallback;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return Fallback;
    return value;
}

std::vector<std::string> SplitSearchResult(std::string_view Text) {
    TStringList lines;
    lines.SetText(Text);
    const std::vector<std::string> all = lines.Lines();
    const std::size_t n = all.size();
    std::vector<std::string> certificates;
    std::size_t i = 0;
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

bool GenerateKeyRequest(const TsftGenerateKey& Request, std::string& ContainerName,
                        std::string& CertificateRequest, std::string& ErrorText) {
    if (Request.subject.Empty()) return false;
    TPluginExecutorRCP engine;
    bool ok = engine.InitCryptoEngine();
    if (ok) {
        ContainerName =
            Request.containerName.empty() ? "ZRB-" + NewGuidText() : Request.containerName;
        engine.SetCryptoParamValue("Container Name Location", "ZRB_NAME:" + ContainerName);

        const TsftSubjectInfo& subject = Request.subject[0];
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

        const std::string& provider = Request.cryptoProvider;
        engine.SetCryptoParamValue("Crypto Provider", provider);
        if (StartsWithNoCase(provider, "Microsoft")) {
            engine.SetCryptoParamValue("Hash Algorithm", "SHA1");
            engine.SetCryptoParamValue("Encrypt Algorithm", "RC4");
        } else if (StartsWithNoCase(provider, "Crypto-Pro")) {
            engine.SetCryptoParamValue("Hash Algorithm", ContainsNoCase(provider, "Strong")
                                                             ? "1.2.643.7.1.1.2.3"
                                                             : "1.2.643.7.1.1.2.2");
            engine.SetCryptoParamValue("Encrypt Algorithm", "GOST_28147");
        }

        engine.SetCryptoParamValue("Key gen - Request Type", Request.keyAlg);
        engine.SetCryptoParamValue("Key gen - Key Length", Request.keyLength);
        std::string oids = Request.keyUsageOIDs;
        for (char& c : oids)
            if (c == ',') c = ';';
        engine.SetCryptoParamValue("Key Usage OIDs", oids.empty() ? "1.3.6.1.5.5.7.3.2" : oids);
        engine.SetCryptoParamValue("Secret Key Usage Types",
                                   MapKeyUsageTypes(Request.keyUsageTypes));
        engine.SetCryptoParamValue("Key gen - Exportable key", Request.exportableKey);
        engine.SetCryptoParamValue("Key gen - Certificate template", Request.certificateTemplate);
        engine.ClearCryptoParams(
            {"Key gen - Expire period", "Key gen - Request Validity",
             "Key gen - Request PKey Validity", "Key gen - Request Blank Karty",
             "Key gen - Request Template Name", "Key gen - SMIME Capabilities"});

        ok = engine.ExportCryptoObject(cryptdata::KeyRequest, 0, "", false) &&
             engine.GetProperty("MimeCurrentData");
        if (ok) CertificateRequest = DecodeEngineData(engine.Result());
    }
    if (!ok) ErrorText = engine.LastErrorCode() + ": " + engine.LastError();
    return ok;
}

std::vector<std::string> FindCertificates(const TsftFindCerts& Request) {
    TPluginExecutorRCP engine;
    if (!engine.InitCryptoEngine()) return {};

    engine.SetCryptoParamValue("Key gen - Sign tool", Request.cipfName);
    engine.SetCryptoParamValue("Key gen - Certificate policies",
                               Request.cipfClass.AsPolicyIdentifiers());
    if (!Request.certificates.Empty()) {
        const TsftASN1List& subject = Request.certificates[0].subject;
        engine.SetCryptoParamValue("Key gen - Common name", subject.commonName);
        engine.SetCryptoParamValue("Key gen - INN", subject.inn);
        engine.SetCryptoParamValue("Key gen - OGRN", subject.ogrn);
        engine.SetCryptoParamValue("Key gen - OGRNIP", subject.ogrnip);
    }
    engine.ClearCryptoParams({"Key gen - Country/Region", "Key gen - State", "Key gen - City",
                              "Key gen - Company", "Key gen - Department", "Key gen - e-mail",
                              "Key gen - Title", "Key gen - SNILS", "Key gen - Street",
                              "Key gen - FIO", "Key gen - SurName", "Key gen - GivenName"});

    const std::string search = Request.issuersSKI.Empty()
                                   ? std::string()
                                   : EncodeBase64("|||" + QuotedDelimitedText(Request.issuersSKI));
    if (!engine.ExportCryptoObject(cryptdata::CertificateSearch,
                                   FlagsOrDefault(Request.findFlags, DefaultFindFlags), search,
                                   false) ||
        !engine.GetProperty("MimeCurrentData"))
        return {};
    return SplitSearchResult(DecodeEngineData(engine.Result()));
}

std::string CertificateBytes(std::string_view Text) {
    std::string text(Text);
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

std::string StoredCertificate(const std::string& Certificate) {
    const std::string wanted = CertificateBytes(Certificate);
    if (wanted.empty()) return {};
    TPluginExecutorRCP engine;
    // Every certificate a container stores, whatever its validity: whether it may still be used
    // is not decided here.
    if (!engine.InitCryptoEngine() ||
        !engine.ExportCryptoObject(cryptdata::CertificateSearch, cryptdata::SearchAnyValidity, "",
                                   false) ||
        !engine.GetProperty("MimeCurrentData"))
        return {};
    for (std::string& stored : SplitSearchResult(DecodeEngineData(engine.Result())))
        if (CertificateBytes(stored) == wanted) return std::move(stored);
    return {};
}

std::string GetCertificateText(const std::string& Certificate) {
    TPluginExecutorRCP engine;
    if (engine.InitCryptoEngine() &&
        engine.ExportCryptoObject(cryptdata::CertificateText, 0, Certificate, false) &&
        engine.GetProperty("UnicodeCurrentData"))
        return engine.Result();
    return {};
}

bool VerifySignature(const TsftCheck& Request, std::string& ErrorCode, std::string& ErrorText) {
    if (Request.signedData.Empty()) return false;
    TPluginExecutorRCP engine;
    bool ok = engine.InitCryptoEngine();
    if (ok) {
        const bool isPlain = SameText(Request.signedData[0].signType, "PLAIN");
        engine.ClearCryptoParams({"User certificate file", "CA certificates dir",
                                  "Abonents cerificates dir", "CRL dir"});
        engine.SetCryptoParamValue("Crypto Provider", Request.providerInfo->providerName);
        engine.SetCryptoParamValue("User UID Location", "SN");

        for (int i = 0; ok && i < Request.certificatesCA.Count(); ++i)
            ok = engine.ImportCryptoObject(cryptdata::CACertificate, 1, Request.certificatesCA[i],
                                           false);
        if (ok)
            ok = engine.ImportCryptoObject(cryptdata::SignerCertificate, 1, Request.certificate,
                                           false);
        for (int i = 0; ok && i < Request.CRLs.Count(); ++i)
            ok = engine.ImportCryptoObject(cryptdata::RevocationList, 0, Request.CRLs[i], false);

        if (ok) {
            std::string parts;
            if (isPlain) parts = Request.certificate + VerifyPartSeparator;
            parts += Request.data[0];
            parts += VerifyPartSeparator;
            parts += Request.signedData[0].data;
            ok = engine.ExportCryptoObject(
                isPlain ? cryptdata::VerifyPlain : cryptdata::VerifyEnveloped,
                FlagsOrDefault(Request.checkFlags, DefaultCheckFlags), EncodeBase64(parts), false);
        }
    }
    if (!ok) {
        ErrorCode = engine.LastErrorCode();
        ErrorText = engine.LastError();
    }
    return ok;
}

void LoadFromCertificate(TsftCertificateInfo& Info, const std::string& Certificate) {
    if (Certificate.empty()) return;
    TCertFieldsDictionary fields;
    ParseCertText(GetCertificateText(Certificate), fields);
    Info.FillFromFields(fields.Pairs(), Certificate);
}

}  // namespace nelvo
