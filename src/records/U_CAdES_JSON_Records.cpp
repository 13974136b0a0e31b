// The member tables of the sub-records the requests and results are made of.
#include "platform/ClientProcesses.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "records/U_CAdES_JSON.h"

namespace nelvo {

// Each Table() keeps its table in a function-local static that is built on the first call and
// returned by reference to every later one; C++ runs that initialisation once even when first
// calls race.
const TMemberTable& TsftProviderInfo::Table() {
    static const TMemberTable table{
        Field("providerInterface", &TsftProviderInfo::providerInterface),
        Field("providerName", &TsftProviderInfo::providerName),
        Field("providerType", &TsftProviderInfo::providerType),
        Field("providerAlhoritm", &TsftProviderInfo::providerAlhoritm),
    };
    return table;
}

const TMemberTable& TsftContainerInfo::Table() {
    // The base container table holds only "_type": RenameTypeMembers turns a page's member name
    // "@type" into "_type", so that is the name the reader meets.
    static const TMemberTable table{Field("_type", &TsftContainerInfo::_type)};
    return table;
}

const TMemberTable& TsftContainerInfoSCOM::Table() {
    // Starts from the base container table, so an SCOM description is read and written with
    // "_type" as well as its file and path members.
    static const TMemberTable table = TsftContainerInfo::Table().Extend({
        Field("keyFile", &TsftContainerInfoSCOM::keyFile),
        Field("keyPath", &TsftContainerInfoSCOM::keyPath),
        Field("certPath", &TsftContainerInfoSCOM::certPath),
        Field("CAFiles", &TsftContainerInfoSCOM::CAFiles),
        Field("CRLFiles", &TsftContainerInfoSCOM::CRLFiles),
    });
    return table;
}

const TMemberTable& TsftContainerInfoNelvo::Table() {
    // The Nelvo kind adds only the location name to "_type"; TContainerListResult stores a listed
    // certificate here, instead of in certPath, when the description is of this kind.
    static const TMemberTable table = TsftContainerInfo::Table().Extend({
        Field("containerLocationName", &TsftContainerInfoNelvo::containerLocationName),
    });
    return table;
}

const TMemberTable& TsftSubjectInfo::Table() {
    using S = TsftSubjectInfo;
    static const TMemberTable table{
        Field("commonName", &S::commonName),
        Field("organization", &S::organization),
        Field("organizationalUnit", &S::organizationalUnit),
        Field("country", &S::country),
        Field("state", &S::state),
        Field("locality", &S::locality),
        Field("inn", &S::inn),
        Field("ogrn", &S::ogrn),
        Field("ogrnip", &S::ogrnip),
        Field("snils", &S::snils),
        Field("email", &S::email),
        Field("title", &S::title),
        Field("street", &S::street),
        Field("fio", &S::fio),
        Field("surname", &S::surname),
        Field("givenname", &S::givenname),
    };
    return table;
}

const TMemberTable& TsftCertificateInfo::TsftASN1List::Table() {
    using L = TsftASN1List;
    // Eleven of the subject table's names: title, street, fio, surname and givenname are absent,
    // and organizationalUnit comes before organization here.
    static const TMemberTable table{
        Field("commonName", &L::commonName),
        Field("organizationalUnit", &L::organizationalUnit),
        Field("organization", &L::organization),
        Field("country", &L::country),
        Field("state", &L::state),
        Field("locality", &L::locality),
        Field("inn", &L::inn),
        Field("ogrn", &L::ogrn),
        Field("ogrnip", &L::ogrnip),
        Field("snils", &L::snils),
        Field("email", &L::email),
    };
    return table;
}

const TMemberTable& TsftCertificateInfo::Table() {
    using C = TsftCertificateInfo;
    static const TMemberTable table{
        Field("serialNumber", &C::serialNumber),
        ReadOnlyObject("subject", &C::subject),
        ReadOnlyObject("issuer", &C::issuer),
        Field("validFrom", &C::validFrom),
        Field("validUntil", &C::validUntil),
        Field("publicKey", &C::publicKey),
        Field("thumbprint", &C::thumbprint),
        Field("cipfName", &C::cipfName),
        ReadOnlyObject("cipfClasses", &C::cipfClasses),
        Field("body", &C::body),
    };
    return table;
}

const TMemberTable& TsftResultSignedDataItem::Table() {
    // SignAll adds one such item per signed document, in request order, holding the sign type's
    // name and the signature text.
    static const TMemberTable table{Field("signType", &TsftResultSignedDataItem::signType),
                                    Field("data", &TsftResultSignedDataItem::data)};
    return table;
}

const TMemberTable& TsftResultInitKeyData::Table() {
    // rpInitKey fills both: keySessID names the session that later sign and certinfo requests look
    // up, and signData is the signature over the Base64 of the converted header followed by the
    // page's authentication bytes.
    static const TMemberTable table{Field("signData", &TsftResultInitKeyData::signData),
                                    Field("keySessID", &TsftResultInitKeyData::keySessID)};
    return table;
}

const TMemberTable& TsftSystemInfo::Table() {
    // rpSysInfo fills this: OS is OSVersion up to its first space, so "Windows 10 Pro" gives
    // "Windows", and a version text without a space gives an empty OS.
    static const TMemberTable table{
        Field("OS", &TsftSystemInfo::OS),
        Field("OSVersion", &TsftSystemInfo::OSVersion),
        Field("ipAddrees", &TsftSystemInfo::ipAddrees),
        Field("macAddrees", &TsftSystemInfo::macAddrees),
    };
    return table;
}

const TMemberTable& TsftCertRequest::Table() {
    static const TMemberTable table{Field("containerName", &TsftCertRequest::containerName),
                                    Field("request", &TsftCertRequest::request)};
    return table;
}

// A fresh container holds an SCOM description tagged with that kind, so TContainerListResult's
// first cast succeeds and the listed certificate lands in certPath.
TsftKeyContainerRIR::TsftKeyContainer::TsftKeyContainer()
    : containerInfo(std::make_unique<TsftContainerInfoSCOM>()) {
    containerInfo->_type = TsftContainerInfoSCOM::Tag;
}

// A certificate file is a few kilobytes; anything far larger is not one.
constexpr std::size_t MaxCertificateFileBytes = 1 << 20;

// Returns false when the limited read does not report Ok; MaxCertificateFileBytes is 1 << 20, that
// is 1,048,576 bytes. Otherwise it stores the normalised text and returns true.
bool TsftKeyContainerRIR::TsftKeyContainer::LoadX509FromFile(const std::string& fileName) {
    // Cleared first, so a failed read never leaves a certificate from an earlier call behind.
    X509data.clear();
    // The name comes from another program's configuration: only a regular file is read, and a
    // pipe planted under it cannot hold the connection thread.
    std::string text;
    if (platform::ReadFileLimited(fileName, MaxCertificateFileBytes, text) !=
        platform::ReadLimitedResult::Ok)
        return false;
    X509data = NormalizeCertificateText(text);
    return true;
}

const TMemberTable& TsftKeyContainerRIR::TsftKeyContainer::Table() {
    using K = TsftKeyContainer;
    static const TMemberTable table{
        ReadOnlyObject("providerInfo", &K::providerInfo),
        ReadOnlyObject("containerInfo", &K::containerInfo),
        ReadOnlyObject("certificateInfo", &K::certificateInfo),
        Field("X509data", &K::X509data),
    };
    return table;
}

const TMemberTable& TsftKeyContainerRIR::TsftPerson::Table() {
    // TContainerListResult adds one person per listed context, each with exactly one key
    // container.
    static const TMemberTable table{
        Field("name", &TsftPerson::name),
        Field("position", &TsftPerson::position),
        ReadOnlyObject("keyContainers", &TsftPerson::keyContainers),
    };
    return table;
}

const TMemberTable& TsftKeyContainerRIR::Table() {
    static const TMemberTable table{
        Field("fullName", &TsftKeyContainerRIR::fullName),
        Field("shortName", &TsftKeyContainerRIR::shortName),
        ReadOnlyObject("persons", &TsftKeyContainerRIR::persons),
    };
    return table;
}

}  // namespace nelvo
