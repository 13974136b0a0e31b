// The plugin's crypto engine ("VEDuzoziVavodaDizodizi") and the complete operations built on it.
//
// TPluginExecutorRCP is the executor bound to the engine: it adds the engine's error state
// (read from the engine's "LastErrorCode" and "LastError" properties after each checked call)
// and the generic engine calls. Each complete operation makes its own executor, starts a fresh
// engine instance, works and frees it again, so operations on different connection threads never
// share engine state:
//
//   std::string code, text;
//   if (!VerifySignature(request, code, text)) ... // code and text are the engine's
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/U_PluginGate.h"
#include "records/U_CAdES_JSON.h"

namespace nelvo {

// A checked engine call failed; the message is the engine's error text.
class ECryptlibError : public Exception {
public:
    using Exception::Exception;
};

// Engine data type codes the complete operations use.
namespace cryptdata {
inline constexpr int KeyRequest = 11;         // export: generate a key pair and its request
inline constexpr int SignerCertificate = 11;  // import: the signer's certificate
inline constexpr int CACertificate = 12;      // import: one CA certificate
inline constexpr int CertificateText = 14;    // export: a certificate's description text
inline constexpr int RevocationList = 23;     // import: one certificate revocation list
inline constexpr int CertificateSearch = 45;  // export: search certificates
// Search flag: certificates outside their validity too.
inline constexpr int SearchAnyValidity = 1;
inline constexpr int VerifyEnveloped = 63;  // export: verify any signature but a plain one
inline constexpr int VerifyPlain = 64;      // export: verify a plain signature
}  // namespace cryptdata

// The engine type every operation initialises.
inline constexpr int CryptoEngineType = 8;
// Separates the parts of the data a verification sends.
inline constexpr char VerifyPartSeparator = '\x01';
// Flags sent when the request's flags are not a number.
inline constexpr int DefaultFindFlags = 100;
inline constexpr int DefaultCheckFlags = 7;

class TPluginExecutorRCP : public TPluginExecutor {
public:
    static constexpr const char* EngineClass = "VEDuzoziVavodaDizodizi";

    TPluginExecutorRCP() : TPluginExecutor(EngineClass) {}
    // A bound instance drops its cached objects ("ClearCash") and is released; neither reply is
    // looked at, and a garbled one is logged rather than thrown.
    ~TPluginExecutorRCP() override;

    // Runs the method, then reads the engine's error code (and, when it is not "0", its error
    // text). True only when the call went through and the engine said "0". With RaiseOnError a
    // failure raises ECryptlibError with the engine's error text.
    bool ExecuteChecked(const std::string& method, TPluginParams params, bool raiseOnError);

    // "InitCryptoEngineByType" with the given engine type.
    bool InitCryptoEngine(int engineType = CryptoEngineType, bool raiseOnError = false);
    // "GetProperty" of one property; its value is Result().
    bool GetProperty(const std::string& name, bool raiseOnError = false);
    bool ExportCryptoObject(int dataType, int flags, const std::string& paramData,
                            bool raiseOnError);
    bool ImportCryptoObject(int dataType, int flags, const std::string& data, bool raiseOnError);
    // Fire and forget: a parameter that did not reach the engine shows up as the error of the
    // next checked call.
    void SetCryptoParamValue(const std::string& name, const std::string& value);
    void ClearCryptoParams(const std::vector<std::string>& names);

    // "0" after a checked call that succeeded; empty before the first one.
    const std::string& LastErrorCode() const { return LastErrorCode_; }
    const std::string& LastError() const { return LastError_; }

private:
    std::string LastErrorCode_;
    std::string LastError_;
};

// --- complete operations --------------------------------------------------------------------

// Generates a key pair in a new container and its certificate request. The container name is
// set before the engine is asked for anything beyond its start, so the caller learns it also
// when generation fails. On failure ErrorText is "<code>: <text>" of the engine.
bool GenerateKeyRequest(const TsftGenerateKey& request, std::string& containerName,
                        std::string& certificateRequest, std::string& errorText);

// The certificates (Base64, one per element) the engine finds for the request; empty on failure.
std::vector<std::string> FindCertificates(const TsftFindCerts& request);

// The engine's search result cut into certificates: blocks of three header lines, body lines
// (trimmed and joined) up to the block's last line, and an empty separator line.
std::vector<std::string> SplitSearchResult(std::string_view text);

// The certificate as one of the key containers stores it (its Base64 on one line, as the
// engine's search writes it) when that certificate is, byte for byte, the one given (Base64 of
// the DER form with or without line breaks, PEM, or Base64 of PEM); empty when no container
// stores it, or on failure. A certificate made for the user's public key under another name or
// issuer is not the user's certificate, whatever key it carries.
std::string StoredCertificate(const std::string& certificate);

// A certificate text's bytes: the Base64 body of PEM armour, or the text itself, decoded (once
// more when that gives PEM text). Empty when nothing is left.
std::string CertificateBytes(std::string_view text);

// The engine's description text of one certificate; empty on failure.
std::string GetCertificateText(const std::string& certificate);

// Checks the signature of the request. On failure ErrorCode and ErrorText hold the engine's
// error state. A request without data raises the string list's index error.
bool VerifySignature(const TsftCheck& request, std::string& errorCode, std::string& errorText);

// Fills the record from the engine's description of the certificate; an empty text does nothing.
void LoadFromCertificate(TsftCertificateInfo& info, const std::string& certificate);

// --- helpers the operations share (exposed for tests) ---------------------------------------

// The engine values of a comma-separated list of key usage names, joined by ";"; names not in
// the table are dropped.
std::string MapKeyUsageTypes(std::string_view types);

// The list's items joined by its delimiter, an item holding a blank, a control character, the
// delimiter or a double quote enclosed in double quotes with inner quotes doubled.
std::string QuotedDelimitedText(const TStringList& list);

// A request's flags text as a number: decimal digits with an optional sign in the 32-bit range,
// otherwise the fallback.
int FlagsOrDefault(std::string_view text, int fallback);

}  // namespace nelvo
