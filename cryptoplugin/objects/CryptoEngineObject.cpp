/*
 * Implements the crypto engine object that the host drives by method name. Invoke routes to
 * initialisation, settings, export, import and cache clearing, and Property exposes the last
 * export's result as raw text or MIME Base64. Init must succeed first: SetParam, Export and Import
 * refuse to run until it has. Settings stay in params_ until the next Init and are read by the
 * per-type transfers through Setting. Imported authorities, revocation lists, the signer and the
 * bound key build up as shared state until Init or ClearCash drops them.
 */
#include "objects/CryptoEngineObject.h"

#include <charconv>

#include "engine/Base64.h"
#include "engine/EngineErrors.h"
#include "engine/GostSupport.h"
#include "engine/WireCodes.h"

namespace nelvo::cryptoplugin {

namespace {

constexpr std::string_view kEngineTypeParam = "sCryptoEngineType";

// Returns a copy of the named parameter's value; a missing parameter is an EngineFailure naming
// the method, while an empty value is returned as it is.
std::string RequiredValue(const ParamList& params, std::string_view name, std::string_view method) {
    const Param* param = FindParam(params, name);
    if (param == nullptr) {
        throw EngineFailure(kEngineBadParameter, std::string(method) + " needs the parameter \"" +
                                                     std::string(name) + "\"");
    }
    return param->value;
}

// Parses the whole value as a decimal int. An absent optional parameter gives 0. A present value
// that is empty, partly numeric or out of int range is rejected. For example, "12" gives 12, while
// "12a" and " 12" fail, because from_chars reads no leading space and must consume every
// character.
int NumberValue(const ParamList& params, std::string_view name, std::string_view method,
                bool required) {
    const Param* param = FindParam(params, name);
    if (param == nullptr && !required) return 0;
    const std::string text = RequiredValue(params, name, method);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw EngineFailure(kEngineBadParameter, "The parameter \"" + std::string(name) + "\" of " +
                                                     std::string(method) +
                                                     " must be a decimal number, not \"" + text +
                                                     "\"");
    }
    return value;
}

}  // namespace

CryptoEngineObject::CryptoEngineObject() : PluginObject(std::string(kCryptoEngineClassName)) {}

std::string CryptoEngineObject::Invoke(std::string_view method, const ParamList& params) {
    // Method names are matched exactly; anything not handled here goes to PluginObject.
    if (method == "InitCryptoEngineByType") return Init(params);
    if (method == "SetCryptoParamValue") return SetParam(params);
    if (method == "ExportCryptoObject") return Export(params);
    if (method == "ImportCryptoObject") return Import(params);
    // ClearCash drops the accumulated state but, unlike Init, keeps the settings and the
    // initialised flag.
    if (method == "ClearCash") {
        Clear();
        return {};
    }
    return PluginObject::Invoke(method, params);
}

std::string CryptoEngineObject::Property(std::string_view name) {
    // MimeCurrentData gives the last export's result Base64 encoded; the other two names return it
    // unchanged.
    if (name == "MimeCurrentData") return EncodeBase64Mime(currentData_);
    if (name == "UnicodeCurrentData" || name == "CurrentData") return currentData_;
    return PluginObject::Property(name);
}

std::string CryptoEngineObject::Init(const ParamList& params) {
    // Only the OpenSSL type is accepted; a rejected type throws before anything is reset, so an
    // earlier initialisation stays in place.
    const std::string type = RequiredValue(params, kEngineTypeParam, "InitCryptoEngineByType");
    if (type != kEngineTypeOpenSsl) {
        throw EngineFailure(kEngineTypeUnsupported,
                            "Unsupported crypto engine type \"" + type + "\": only type " +
                                std::string(kEngineTypeOpenSsl) + " is supported");
    }
    // A fresh start: a host that initialises again expects none of the earlier state.
    Clear();
    // Settings are dropped too, so a re-initialised engine starts with every parameter unset.
    params_.clear();
    GostAvailable();  // loads GOST support once, before any key or certificate is read
    initialised_ = true;
    return {};
}

void CryptoEngineObject::RequireInitialised() const {
    if (!initialised_) {
        throw EngineFailure(
            kEngineNotInitialised,
            "The crypto engine is not initialised: call InitCryptoEngineByType first");
    }
}

std::string CryptoEngineObject::SetParam(const ParamList& params) {
    RequireInitialised();
    const std::string name = RequiredValue(params, "ParamName", "SetCryptoParamValue");
    if (name.empty())
        throw EngineFailure(kEngineBadParameter, "SetCryptoParamValue needs a parameter name");
    const Param* value = FindParam(params, "Value");
    // An absent or empty Value removes the setting, and Setting then returns the empty string, so
    // unset and empty mean the same to every reader.
    if (value == nullptr || value->value.empty()) {
        params_.erase(name);
    } else {
        params_[name] = value->value;
    }
    return {};
}

// Returns the stored value, or a static empty string for a name never set; the reference is valid
// only until params_ changes.
const std::string& CryptoEngineObject::Setting(std::string_view name) const {
    static const std::string kEmpty;
    const auto found = params_.find(name);
    return found == params_.end() ? kEmpty : found->second;
}

// Resets everything that exports and imports build up: the last result, the bound key, imported
// authorities, revocation lists and the signer.
void CryptoEngineObject::Clear() {
    currentData_.clear();
    bound_.reset();
    authorities_.clear();
    revocationLists_.clear();
    signer_.reset();
}

std::string CryptoEngineObject::Export(const ParamList& params) {
    RequireInitialised();
    // DataType is required; Flags defaults to 0 when absent.
    const int type = NumberValue(params, "DataType", "ExportCryptoObject", true);
    const int flags = NumberValue(params, "Flags", "ExportCryptoObject", false);
    const Param* dataParam = FindParam(params, "sParamData");
    // A missing sParamData is passed on as empty data.
    const std::string_view data =
        dataParam ? std::string_view(dataParam->value) : std::string_view();
    // The previous result is cleared first, so a failing export leaves no stale data for Property
    // to return.
    currentData_.clear();
    // An int matching no ExportType case leaves the switch and reaches the throw below.
    switch (static_cast<ExportType>(type)) {
        case ExportType::KeyPair:
            ExportKeyPair();
            return {};
        case ExportType::Description:
            ExportDescription(data);
            return {};
        case ExportType::PlainSignature:
            ExportPlainSignature(data);
            return {};
        case ExportType::Search:
            ExportSearch(data, flags);
            return {};
        case ExportType::KeyAlgorithm:
            ExportKeyAlgorithm(data);
            return {};
        case ExportType::CmsSignature:
            ExportSignature(data, flags);
            return {};
        case ExportType::CmsVerification:
            ExportVerification(data, flags, false);
            return {};
        case ExportType::PlainVerification:
            ExportVerification(data, flags, true);
            return {};
    }
    throw EngineFailure(kEngineUnknownDataType,
                        "ExportCryptoObject does not know the data type " + std::to_string(type));
}

std::string CryptoEngineObject::Import(const ParamList& params) {
    RequireInitialised();
    const int type = NumberValue(params, "DataType", "ImportCryptoObject", true);
    const int flags = NumberValue(params, "Flags", "ImportCryptoObject", false);
    const Param* dataParam = FindParam(params, "sData");
    const std::string_view data =
        dataParam ? std::string_view(dataParam->value) : std::string_view();
    // Imports do not touch currentData_, so the last export's result stays readable across them.
    switch (static_cast<ImportType>(type)) {
        case ImportType::Signer:
            ImportSigner(data, flags);
            return {};
        case ImportType::Authority:
            ImportAuthority(data);
            return {};
        case ImportType::KeyBinding:
            ImportKeyBinding(data);
            return {};
        case ImportType::RevocationList:
            ImportRevocationList(data);
            return {};
    }
    throw EngineFailure(kEngineUnknownDataType,
                        "ImportCryptoObject does not know the data type " + std::to_string(type));
}

// Every signing export goes through this guard; it passes only after ImportKeyBinding has accepted
// a certificate.
const BoundKey& CryptoEngineObject::Bound() const {
    if (!bound_) {
        throw EngineFailure(kEngineNoKeyBound,
                            "No key is bound: import the signer's certificate (data type " +
                                std::to_string(static_cast<int>(ImportType::KeyBinding)) +
                                ") first");
    }
    return *bound_;
}

std::unique_ptr<PluginObject> CreateCryptoEngineObject() {
    return std::make_unique<CryptoEngineObject>();
}

}  // namespace nelvo::cryptoplugin
