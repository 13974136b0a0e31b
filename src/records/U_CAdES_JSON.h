// The records of the local web API. A successful result is always the envelope
//
//   { "error" : { "code" : 0, "text" : "success" }, <payload members> }
//
// whose member order and fixed texts the bank's pages parse. Failures do not use it: they are
// answered with the web service's error body.
//
// Requests are outside input: a body must name every required member in its own letter case and
// nothing the record does not know (letter case ignored there), or LoadFromJSON answers false and
// the log says why. The page writes the kind of a key container as "@type"; that member name is
// read as "_type" (values are left as they are).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/U_PluginJSON.h"

namespace nelvo {

// --- sign types, signature classes, helpers -------------------------------------------------

enum class TsftSignType { stPLAIN, stRIR, stCMS, stCAdES_BES, stCAdES_T, stCAdES_X, stCAdES_A };

// "PLAIN", "RIR", "CMS", "CAdES_BES", "CAdES_T", "CAdES_X_Long_Type_1", "CAdES_A".
const std::string& SignTypeName(TsftSignType type);
// The sign type a request names, ignoring ASCII letter case; an unknown or empty name is
// CAdES_BES, and CAdES_A is answered as CAdES_X (the engine makes no archive signatures).
TsftSignType SignTypeOf(std::string_view name);

// The certificate's own text: blanks at both ends, the armour lines and every CR LF pair
// removed (lone CR or LF characters stay).
std::string NormalizeCertificateText(std::string_view text);
// Whether the text decodes as strict Base64 once padded with "=" to a multiple of four; the
// empty text is Base64. A refusal is logged with the context "IsBase64".
bool IsBase64(std::string_view text);

// The abort a failed request check raises.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// Signature classes of the subject's signing tool, by the certificate policies that name them.
class TSignClassesList : public TStringList {
public:
    struct TSignClass {
        const char* policy;
        const char* name;
    };
    static const std::vector<TSignClass>& Classes();

    // The class names whose policy identifier the text holds, in table order. An identifier
    // counts only as a whole: "1.2.643.100.113.1" is not found in "1.2.643.100.113.12".
    void SetFromPolicies(std::string_view policies);
    // The identifiers of the known class names of the list, joined by the delimiter.
    std::string AsPolicyIdentifiers() const;
};

// Certificate fields as the engine describes them: (key, value) pairs in the engine's order, a
// look-up answering the first pair of a key. Callers holding a certificate field dictionary
// pass its Pairs().
using TCertFieldPairs = std::vector<std::pair<std::string, std::string>>;

// The engine's validity date ("15-03-2021 10:20:30 +0000") as the pages read it
// ("2021-03-15T10:20:30.000+0000"); a value that does not parse is passed on as it is.
std::string ConvertValidityDate(const std::string& value);

// --- sub-records ----------------------------------------------------------------------------

class TsftProviderInfo : public TPersistent {
public:
    std::string providerInterface;
    std::string providerName;
    std::int32_t providerType = 0;
    std::string providerAlhoritm;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// A key container's description; the kind decides the members.
class TsftContainerInfo : public TPersistent {
public:
    std::string _type;

    virtual std::string TypeTag() const { return {}; }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftContainerInfoSCOM : public TsftContainerInfo {
public:
    static constexpr const char* Tag = "ContainerSCOMNative";
    std::string keyFile;
    std::string keyPath;
    std::string certPath;
    std::string CAFiles;
    std::string CRLFiles;

    std::string TypeTag() const override { return Tag; }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftContainerInfoNelvo : public TsftContainerInfo {
public:
    static constexpr const char* Tag = "ContainerDBONELVO";
    std::string containerLocationName;

    std::string TypeTag() const override { return Tag; }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// Base of the name lists of certificates and of key-generation subjects.
class TsftASN1ListBase : public TCollectionItem {};

// A subject of a key-generation request. Note the order of organization and
// organizationalUnit, which the pages rely on and which differs from TsftASN1List.
class TsftSubjectInfo : public TsftASN1ListBase {
public:
    std::string commonName, organization, organizationalUnit, country, state, locality, inn, ogrn,
        ogrnip, snils, email, title, street, fio, surname, givenname;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// A certificate described for the pages.
class TsftCertificateInfo : public TCollectionItem {
public:
    // The subject's or issuer's name fields.
    class TsftASN1List : public TsftASN1ListBase {
    public:
        std::string commonName, organizationalUnit, organization, country, state, locality, inn,
            ogrn, ogrnip, snils, email;

        // Each member from the field named by the prefix and its key ("CN", "ICN", ...).
        void FillFromFields(const TCertFieldPairs& fields, const std::string& prefix);
        static const TMemberTable& Table();
        const TMemberTable& Members() const override { return Table(); }
    };

    std::string serialNumber;
    TsftASN1List subject;
    TsftASN1List issuer;
    std::string validFrom;
    std::string validUntil;
    std::string publicKey;
    std::string thumbprint;
    std::string cipfName;
    TSignClassesList cipfClasses;
    std::string body;

    // Fills the description from the engine's fields and the certificate's text; never fails:
    // absent fields leave members empty, an unreadable date is passed on.
    void FillFromFields(const TCertFieldPairs& fields, std::string_view certificate);
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};
using TsftASN1List = TsftCertificateInfo::TsftASN1List;

class TsftCertificates : public TCollectionOf<TsftCertificateInfo> {};

class TsftResultSignedDataItem : public TCollectionItem {
public:
    std::string signType;
    std::string data;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};
class TsftResultSignedData : public TCollectionOf<TsftResultSignedDataItem> {};

class TsftResultInitKeyData : public TPersistent {
public:
    std::string signData;
    std::string keySessID;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// The last two names are spelled as the pages expect them.
class TsftSystemInfo : public TPersistent {
public:
    std::string OS;
    std::string OSVersion;
    std::string ipAddrees;
    std::string macAddrees;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftCertRequest : public TPersistent {
public:
    std::string containerName;
    std::string request;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// The key containers of the external crypto client: an organisation, its persons, their keys.
class TsftKeyContainerRIR : public TPersistent {
public:
    class TsftKeyContainer : public TCollectionItem {
    public:
        std::unique_ptr<TsftProviderInfo> providerInfo = std::make_unique<TsftProviderInfo>();
        std::unique_ptr<TsftContainerInfo> containerInfo;  // a TsftContainerInfoSCOM
        std::unique_ptr<TsftCertificateInfo> certificateInfo =
            std::make_unique<TsftCertificateInfo>();
        std::string X509data;

        TsftKeyContainer();
        // Empties X509data; when the file exists and can be read, stores its certificate text
        // in X509data and answers true.
        bool LoadX509FromFile(const std::string& fileName);
        static const TMemberTable& Table();
        const TMemberTable& Members() const override { return Table(); }
    };
    class TsftKeyContainers : public TCollectionOf<TsftKeyContainer> {};

    class TsftPerson : public TCollectionItem {
    public:
        std::string name;
        std::string position;
        TsftKeyContainers keyContainers;

        static const TMemberTable& Table();
        const TMemberTable& Members() const override { return Table(); }
    };
    class TsftPersons : public TCollectionOf<TsftPerson> {};

    std::string fullName;
    std::string shortName;
    TsftPersons persons;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};
using TsftKeyContainer = TsftKeyContainerRIR::TsftKeyContainer;
using TsftPerson = TsftKeyContainerRIR::TsftPerson;

// --- request records ------------------------------------------------------------------------

// The members a request record cannot do without; checked ignoring letter case.
class IsftRequiredMembers {
public:
    virtual ~IsftRequiredMembers() = default;
    virtual std::vector<std::string> RequiredMembers() const = 0;
};

// Base of every request. Reading never raises: any failure (syntax, a missing or unknown
// member, a value of the wrong kind) is logged with the context "LoadFromJSON" and answered
// false; the record may then be partly filled.
class TsftInputBase : public TjsonPersistent {
public:
    TsftInputBase();
    bool LoadFromJSON(std::string_view text) override;
};

// The request text with "@type" renamed "_type" inside member names only.
std::string RenameTypeMembers(std::string_view text);

class TsftInputBaseData : public TsftInputBase {
public:
    TjsonStringList data;
};

class TsftSignBase : public TsftInputBaseData {};

// A key named by its certificate. Read by itself, the certificate may also arrive as the
// Base64 of its armoured text; it is then kept as its Base64 body.
class TsftInitKeyBase : public TsftInputBase,
                        public IsftRequiredMembers,
                        public IjsonPropertyReader {
public:
    std::unique_ptr<TsftProviderInfo> providerInfo = std::make_unique<TsftProviderInfo>();
    std::string X509data;
    std::unique_ptr<TsftContainerInfo> containerInfo;  // none until read

    bool LoadFromJSON(std::string_view text) override;
    std::vector<std::string> RequiredMembers() const override { return {"X509data"}; }
    // Creates the container description of the kind the first member of its JSON names.
    void ReadProperty(TJSONDeStreamer& reader, TPersistent& object, const TPropInfo& member,
                      const TJSONData& value, bool& handled) override;
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftInitKey : public TsftInitKeyBase {
public:
    std::string signType;
    std::string authData;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftSignPreInit : public TsftSignBase, public IsftRequiredMembers {
public:
    std::unique_ptr<TsftInitKeyBase> keyInfo = std::make_unique<TsftInitKeyBase>();
    std::string signType;

    std::vector<std::string> RequiredMembers() const override { return {"keyInfo", "data"}; }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftSign : public TsftSignBase, public IsftRequiredMembers {
public:
    std::string keySessID;
    std::string signType;

    std::vector<std::string> RequiredMembers() const override { return {"keySessID", "data"}; }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftCheck : public TsftInputBaseData, public IsftRequiredMembers {
public:
    std::unique_ptr<TsftProviderInfo> providerInfo = std::make_unique<TsftProviderInfo>();
    std::string certificate;
    TjsonStringList CRLs;
    TjsonStringList certificatesCA;
    TsftResultSignedData signedData;
    std::string checkFlags;

    std::vector<std::string> RequiredMembers() const override {
        return {"providerInfo", "certificate", "data", "signedData"};
    }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftCertInfo : public TsftInputBase {
public:
    std::string keySessID;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftSysInfo : public TsftInputBase {
public:
    std::string ipAddress;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftFindCerts : public TsftInputBase, public IsftRequiredMembers {
public:
    TsftFindCerts() {
        issuersSKI.Delimiter = ';';
        cipfClass.Delimiter = ';';
    }

    std::unique_ptr<TsftProviderInfo> providerInfo = std::make_unique<TsftProviderInfo>();
    TjsonStringList issuersSKI;
    std::string cipfName;
    TSignClassesList cipfClass;
    TsftCertificates certificates;
    std::string findFlags;

    std::vector<std::string> RequiredMembers() const override { return {"certificates"}; }
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftGenerateKey : public TsftInputBase,
                        public IsftRequiredMembers,
                        public IjsonPropertyReader {
public:
    class TsftSubjectInfos : public TCollectionOf<TsftSubjectInfo> {};

    // What a key is for when the page sends null.
    static constexpr const char* DefaultKeyUsageTypes =
        "DIGITAL_SIGNATURE,NON_REPUDIATION,KEY_ENCIPHERMENT,DATA_ENCIPHERMENT";

    TsftSubjectInfos subject;
    std::string keyAlg, keyLength, containerName, cryptoProvider, keyUsageOIDs, keyUsageTypes,
        exportableKey, certificateTemplate;

    std::vector<std::string> RequiredMembers() const override {
        return {"subject", "keyAlg", "keyLength", "cryptoProvider", "keyUsageTypes"};
    }
    void ReadProperty(TJSONDeStreamer& reader, TPersistent& object, const TPropInfo& member,
                      const TJSONData& value, bool& handled) override;
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// --- result records -------------------------------------------------------------------------

// Base of every result record: the envelope's "error" member, created with the record.
class TsftResultBase : public TjsonPersistent {
public:
    class TsftResultError : public TPersistent {
    public:
        std::int32_t code = 0;
        std::string text = "success";

        static const TMemberTable& Table();
        const TMemberTable& Members() const override { return Table(); }
    };

    TsftResultError error;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};
using TsftResultError = TsftResultBase::TsftResultError;

// A result that carries one value of type T; the concrete record publishes it.
template <class T>
class TsftResultData : public TsftResultBase {
public:
    T data{};
};

// A result that carries one object, created with the record.
template <class T>
class TsftResultObjBase : public TsftResultBase {
public:
    T data;
};

// A result that publishes its object as "data".
template <class T>
class TsftResultObj : public TsftResultObjBase<T> {
public:
    static const TMemberTable& Table() {
        static const TMemberTable table =
            TsftResultBase::Table().Extend({ReadOnlyObject("data", &TsftResultObj::data)});
        return table;
    }
    const TMemberTable& Members() const override { return Table(); }
};

// A result with one text as "data".
class TsftResult : public TsftResultData<std::string> {
public:
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftResultInitKey : public TsftResultObj<TsftResultInitKeyData> {};
class TsftResultSign : public TsftResultObj<TsftResultSignedData> {};

class TsftResultSignPreInit : public TsftResultSign {
public:
    std::string keySessID;

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftResultCertInfo : public TsftResultObj<TsftCertificateInfo> {};

// Found certificates, published as "certificates".
class TsftResultCertInfoArray : public TsftResultObjBase<TsftCertificates> {
public:
    TsftCertificates& certificates() { return data; }

    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

class TsftResultSysInfo : public TsftResultObj<TsftSystemInfo> {};
class TsftResultGenerateKey : public TsftResultObj<TsftCertRequest> {};
class TsftResultKeyContainerRIR : public TsftResultObj<TsftKeyContainerRIR> {};

// The JSON text of a TsftResult whose data is text.
std::string MakeTextResult(const std::string& text);

}  // namespace nelvo
