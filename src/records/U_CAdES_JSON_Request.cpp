// The request records: the checks every body passes, the kind of a key container, the key
// usage default and the certificate a key is named by.
#include "log/U_LogFile.h"
#include "records/U_CAdES_JSON.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// A name a page sent, fit for one log line: quoted, control characters escaped, cut short.
std::string LoggedName(const std::string& name) {
    constexpr std::size_t MaxLoggedName = 100;
    std::string text = JSONToCompactText(TJSONData(name.substr(0, MaxLoggedName)));
    if (name.size() > MaxLoggedName) text += "...";
    return text;
}

// The reader matches names exactly, so a required member counts only when it is written as the
// record names it: "Data" for "data" would pass a check that ignores case and then not be read,
// and a sign request would be answered as one of no documents.
bool HasMember(const TJSONData& json, const std::string& name) {
    return json.contains(name);
}

// Run before every object the request's reader fills: the record itself, its plain-object
// members and every collection item. Required members must be there in their own letter case;
// other names are only checked to be known, ignoring case.
void CheckRequestObject(const TObject* record, const TPersistent& object, const TJSONData& json) {
    if (!json.is_object()) return;  // the reader itself refuses what is not an object
    if (const auto* required = dynamic_cast<const IsftRequiredMembers*>(&object)) {
        for (const std::string& name : required->RequiredMembers()) {
            if (HasMember(json, name)) continue;
            HostLoger->Log(record, "Request member missing: " + LoggedName(name), 1,
                           object.ClassName());
            throw EAbort();
        }
    }
    const TMemberTable& members = object.Members();
    for (const auto& [key, value] : json.items()) {
        bool known = false;
        for (const TPropInfo& member : members) known = known || SameText(member.Name, key);
        if (known) continue;
        HostLoger->Log(record, "Request member not known: " + LoggedName(key), 1,
                       object.ClassName());
        throw EAbort();
    }
}

}  // namespace

std::string RenameTypeMembers(std::string_view text) {
    // Pages write the kind of a key container as "@type", which is no member name here. Only
    // member names are renamed: a value such as the e-mail "ivan@type-lab.ru" reaches the
    // engine as the page wrote it.
    std::string body(text);
    std::size_t at = 0;
    while ((at = body.find('"', at)) != std::string::npos) {
        const std::size_t open = at;
        std::size_t close = open + 1;
        while (close < body.size() && body[close] != '"') close += body[close] == '\\' ? 2 : 1;
        if (close >= body.size()) break;  // unterminated: the reader refuses the text
        std::size_t next = close + 1;
        while (next < body.size() && (body[next] == ' ' || body[next] == '\t' ||
                                      body[next] == '\r' || body[next] == '\n'))
            ++next;
        if (next < body.size() && body[next] == ':') {
            for (std::size_t found = body.find("@type", open + 1);
                 found != std::string::npos && found + 5 <= close;
                 found = body.find("@type", found + 5))
                body[found] = '_';
        }
        at = close + 1;
    }
    return body;
}

TsftInputBase::TsftInputBase() {
    Reader().BeforeLoadObject = [this](TJSONDeStreamer&, TPersistent& object,
                                       const TJSONData& json) {
        CheckRequestObject(this, object, json);
    };
}

bool TsftInputBase::LoadFromJSON(std::string_view text) {
    try {
        return TjsonPersistent::LoadFromJSON(RenameTypeMembers(text));
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "LoadFromJSON", e);
        return false;
    }
}

// --- key initialisation -----------------------------------------------------------------------

bool TsftInitKeyBase::LoadFromJSON(std::string_view text) {
    if (!TsftInputBase::LoadFromJSON(text)) return false;
    // A page may send the Base64 of the whole armoured certificate text; the engine wants the
    // certificate's Base64 body. A value that is not such a text stays as it came; so does
    // one of which nothing is left (the lenient decoding skips what is not Base64, and the
    // empty text would count as Base64 and wipe the certificate).
    std::string body = NormalizeCertificateText(DecodeBase64Text(X509data, false));
    if (!body.empty() && IsBase64(body)) X509data = std::move(body);
    return true;
}

void TsftInitKeyBase::ReadProperty(TJSONDeStreamer&, TPersistent& object, const TPropInfo& member,
                                   const TJSONData& value, bool&) {
    if (&object != this || !SameText(member.Name, "containerInfo")) return;
    containerInfo.reset();
    // The kind is the first member's value, whatever its name.
    if (!value.is_object() || value.empty())
        throw EJSONRTTI("The key container description must be an object with members, not " +
                        JSONTypeName(value) + (value.is_object() ? " without members" : ""));
    TJSONData first = value.front();
    const std::string kind = JSONScalarText(first);
    if (SameText(kind, TsftContainerInfoSCOM::Tag))
        containerInfo = std::make_unique<TsftContainerInfoSCOM>();
    else if (SameText(kind, TsftContainerInfoNelvo::Tag))
        containerInfo = std::make_unique<TsftContainerInfoNelvo>();
    // Any other kind: no description, and the reader skips the object.
}

const TMemberTable& TsftInitKeyBase::Table() {
    static const TMemberTable table = TsftInputBase::Table().Extend({
        ReadOnlyObject("providerInfo", &TsftInitKeyBase::providerInfo),
        Field("X509data", &TsftInitKeyBase::X509data),
        ReadOnlyObject("containerInfo", &TsftInitKeyBase::containerInfo),
    });
    return table;
}

const TMemberTable& TsftInitKey::Table() {
    static const TMemberTable table = TsftInitKeyBase::Table().Extend({
        Field("signType", &TsftInitKey::signType),
        Field("authData", &TsftInitKey::authData),
    });
    return table;
}

// --- signing and verification ---------------------------------------------------------------

const TMemberTable& TsftSignPreInit::Table() {
    static const TMemberTable table = TsftSignBase::Table().Extend({
        Field("keyInfo", &TsftSignPreInit::keyInfo),
        Field("signType", &TsftSignPreInit::signType),
        ReadOnlyObject("data", &TsftSignPreInit::data),
    });
    return table;
}

const TMemberTable& TsftSign::Table() {
    static const TMemberTable table = TsftSignBase::Table().Extend({
        Field("keySessID", &TsftSign::keySessID),
        Field("signType", &TsftSign::signType),
        ReadOnlyObject("data", &TsftSign::data),
    });
    return table;
}

const TMemberTable& TsftCheck::Table() {
    static const TMemberTable table = TsftInputBaseData::Table().Extend({
        ReadOnlyObject("providerInfo", &TsftCheck::providerInfo),
        Field("certificate", &TsftCheck::certificate),
        ReadOnlyObject("data", &TsftCheck::data),
        ReadOnlyObject("CRLs", &TsftCheck::CRLs),
        ReadOnlyObject("certificatesCA", &TsftCheck::certificatesCA),
        ReadOnlyObject("signedData", &TsftCheck::signedData),
        Field("checkFlags", &TsftCheck::checkFlags),
    });
    return table;
}

// --- the other requests -----------------------------------------------------------------------

const TMemberTable& TsftCertInfo::Table() {
    static const TMemberTable table =
        TsftInputBase::Table().Extend({Field("keySessID", &TsftCertInfo::keySessID)});
    return table;
}

const TMemberTable& TsftSysInfo::Table() {
    static const TMemberTable table =
        TsftInputBase::Table().Extend({Field("ipAddress", &TsftSysInfo::ipAddress)});
    return table;
}

const TMemberTable& TsftFindCerts::Table() {
    static const TMemberTable table = TsftInputBase::Table().Extend({
        ReadOnlyObject("providerInfo", &TsftFindCerts::providerInfo),
        ReadOnlyObject("issuersSKI", &TsftFindCerts::issuersSKI),
        Field("cipfName", &TsftFindCerts::cipfName),
        ReadOnlyObject("cipfClass", &TsftFindCerts::cipfClass),
        ReadOnlyObject("certificates", &TsftFindCerts::certificates),
        Field("findFlags", &TsftFindCerts::findFlags),
    });
    return table;
}

void TsftGenerateKey::ReadProperty(TJSONDeStreamer&, TPersistent& object, const TPropInfo& member,
                                   const TJSONData& value, bool& handled) {
    if (&object != this || !SameText(member.Name, "keyUsageTypes") || !value.is_null()) return;
    keyUsageTypes = DefaultKeyUsageTypes;
    handled = true;
}

const TMemberTable& TsftGenerateKey::Table() {
    using G = TsftGenerateKey;
    static const TMemberTable table = TsftInputBase::Table().Extend({
        ReadOnlyObject("subject", &G::subject),
        Field("keyAlg", &G::keyAlg),
        Field("keyLength", &G::keyLength),
        Field("containerName", &G::containerName),
        Field("cryptoProvider", &G::cryptoProvider),
        Field("keyUsageOIDs", &G::keyUsageOIDs),
        Field("keyUsageTypes", &G::keyUsageTypes),
        Field("exportableKey", &G::exportableKey),
        Field("certificateTemplate", &G::certificateTemplate),
    });
    return table;
}

}  // namespace nelvo
