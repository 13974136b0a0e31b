// The engine's exports and imports, one function per data type.
#include <openssl/pem.h>

#include "engine/Base64.h"
#include "engine/CertDescription.h"
#include "engine/CertSearch.h"
#include "engine/Certificates.h"
#include "engine/Digests.h"
#include "engine/EngineErrors.h"
#include "engine/KeyGeneration.h"
#include "engine/Signing.h"
#include "engine/Verification.h"
#include "engine/WireCodes.h"
#include "objects/CryptoEngineObject.h"

namespace nelvo::cryptoplugin {

namespace {

// A container location must start with this prefix; ContainerName strips it.
constexpr std::string_view kContainerPrefix = "ZRB_NAME:";
// Joins the parts of decoded verification data.
constexpr char kSeparator = '\x01';

// Subject parameters of key generation and the name keys they fill.
struct SubjectParam {
    // Name of the setting read through Setting.
    std::string_view param;
    // Subject name key handed to BuildName through RequestParams.
    const char* key;
};

// Present settings enter the request subject in this order; unset or empty ones are left out.
constexpr SubjectParam kSubjectParams[] = {
    {"Key gen - Common name", "CN"},
    {"Key gen - Company", "O"},
    {"Key gen - Department", "OU"},
    {"Key gen - Country/Region", "C"},
    {"Key gen - State", "S"},
    {"Key gen - City", "L"},
    {"Key gen - INN", "INN"},
    {"Key gen - OGRN", "OGRN"},
    {"Key gen - OGRNIP", "OGRNIP"},
    {"Key gen - SNILS", "SNILS"},
    {"Key gen - e-mail", "E"},
    {"Key gen - Title", "T"},
    {"Key gen - Street", "STREET"},
    {"Key gen - SurName", "SurName"},
    {"Key gen - GivenName", "GivenName"},
};

// Decodes Base64, or throws kEngineNotBase64 with what naming the field that failed.
Bytes DecodeData(std::string_view text, std::string_view what) {
    std::optional<Bytes> bytes = DecodeBase64(text);
    if (!bytes) throw EngineFailure(kEngineNotBase64, std::string(what) + " is not Base64 text");
    return std::move(*bytes);
}

// Raw bytes as a std::string, for results stored in currentData_ and for splitting verification
// data.
std::string AsText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Case-insensitive "yes": OR-ing 0x20 turns ASCII capitals to lower case, so "Yes" and "YES" pass,
// but "y" and "true" do not.
bool IsYes(std::string_view value) {
    return value.size() == 3 && (value[0] | 0x20) == 'y' && (value[1] | 0x20) == 'e' &&
           (value[2] | 0x20) == 's';
}

// Splits at every separator and keeps empty parts: "a", char 1, char 1, "b" gives "a", "" and "b",
// and empty text gives one empty part.
std::vector<std::string> SplitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos;
         start = end + 1) {
        parts.emplace_back(text.substr(start, end - start));
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

// The container a parameter names: "ZRB_NAME:" and the name. Other values (a host's "SYS_REF")
// name no container.
std::string ContainerName(const std::string& location) {
    // A location shorter than the prefix fails the compare too; "ZRB_NAME:" alone yields an empty
    // name.
    if (location.compare(0, kContainerPrefix.size(), kContainerPrefix) != 0) return {};
    return location.substr(kContainerPrefix.size());
}

X509CrlPtr ParseRevocationList(std::string_view data) {
    // Input of whitespace only is rejected before parsing, with its own message.
    if (data.find_first_not_of(" \r\n\t") == std::string_view::npos) {
        throw EngineFailure(kEngineCrlFailure, "The revocation list is empty");
    }
    X509CrlPtr list;
    // PEM is recognised by its header; anything else is taken as Base64 of DER. Text that does not
    // decode leaves list empty and ends in the read error below.
    if (data.find("-----BEGIN") != std::string_view::npos) {
        BioPtr bio = ReadBio(data);
        list.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    } else if (std::optional<Bytes> der = DecodeBase64(data)) {
        const unsigned char* cursor = der->data();
        list.reset(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der->size())));
    }
    if (!list) throw EngineFailure(kEngineCrlFailure, "The revocation list cannot be read");
    return list;
}

KeyStore OpenStore() {
    try {
        // A KeyStoreError from opening the store is turned into the engine's error by
        // RaiseStoreError.
        return KeyStore::FromEnvironment();
    } catch (const KeyStoreError& error) {
        RaiseStoreError(error);
    }
}

}  // namespace

void CryptoEngineObject::ExportKeyPair() {
    // The location must be the prefix plus a valid name; for example "ZRB_NAME:User1" creates the
    // container User1, while "SYS_REF" is rejected.
    const std::string& location = Setting("Container Name Location");
    const std::string name = ContainerName(location);
    if (name.empty() || !IsValidContainerName(name)) {
        throw EngineFailure(kEngineBadContainerName,
                            "Invalid container name location \"" + location +
                                "\": expected \"ZRB_NAME:\" and a name without \"/\" or \"..\"");
    }
    const KeyStore store = OpenStore();
    RequestParams wanted;
    // Only subject settings with a value enter the request.
    for (const SubjectParam& subject : kSubjectParams) {
        if (const std::string& value = Setting(subject.param); !value.empty())
            wanted.subject.push_back({subject.key, value});
    }
    wanted.keyUsages = Setting("Secret Key Usage Types");
    wanted.extendedKeyUsages = Setting("Key Usage OIDs");
    wanted.signTool = Setting("Key gen - Sign tool");
    wanted.hashAlgorithm = Setting("Hash Algorithm");
    try {
        // A taken name is rejected before any key is generated; the KeyStoreError thrown here goes
        // through the same RaiseStoreError path as store failures.
        if (store.Load(name))
            throw KeyStoreError(KeyStoreError::Kind::Exists,
                                "container \"" + name + "\" already exists");
        // A bad subject or digest fails before the costly key generation; a digest that is
        // set names the same algorithm whatever the key.
        BuildName(wanted.subject);
        if (!wanted.hashAlgorithm.empty())
            RequireSigningDigest(ChooseDigest(wanted.hashAlgorithm, nullptr));
        // Key type and length are passed to GenerateKey exactly as set, empty ones included.
        PkeyPtr key =
            GenerateKey({Setting("Key gen - Request Type"), Setting("Key gen - Key Length")});
        X509ReqPtr request = BuildRequest(key.get(), wanted);
        // The container holds key and request but no certificate, which the keytool lists as
        // "(certificate requested)" until install-cert adds the issued one.
        store.Create({name, PrivateKeyToPem(key.get()), RequestToPem(request.get()), {}});
        unsigned char* der = nullptr;
        // The host receives the request as Base64 of its DER encoding, while the store keeps it as
        // PEM.
        const int size = i2d_X509_REQ(request.get(), &der);
        if (size <= 0)
            throw EngineFailure(kEngineInternal, "Cannot encode the certificate request");
        currentData_ = EncodeBase64(der, static_cast<std::size_t>(size));
        OPENSSL_free(der);
    } catch (const KeyStoreError& error) {
        RaiseStoreError(error);
    }
}

void CryptoEngineObject::ExportDescription(std::string_view data) {
    X509Ptr certificate = ParseCertificate(data);
    currentData_ = DescribeCertificate(certificate.get());
}

void CryptoEngineObject::ExportKeyAlgorithm(std::string_view data) {
    X509Ptr certificate = ParseCertificate(data);
    currentData_ = PublicKeyAlgorithmOid(certificate.get());
}

void CryptoEngineObject::ExportSignature(std::string_view data, int flags) {
    // Bound() throws unless a key is bound; the digest is chosen from the Hash Algorithm setting
    // together with the bound key.
    const BoundKey& bound = Bound();
    const Bytes content = DecodeData(data, "The data to sign");
    const EVP_MD* digest = ChooseDigest(Setting("Hash Algorithm"), bound.key.get());
    // kSignDetached in flags makes the signature detached; the signer certificate is embedded only
    // when the setting reads yes.
    const CmsSignOptions options{(flags & kSignDetached) != 0,
                                 IsYes(Setting("Include signer cert in sign"))};
    currentData_ =
        AsText(SignCms(bound.key.get(), bound.certificate.get(), digest, content, options));
}

void CryptoEngineObject::ExportPlainSignature(std::string_view data) {
    const BoundKey& bound = Bound();
    const Bytes content = DecodeData(data, "The data to sign");
    const EVP_MD* digest = ChooseDigest(Setting("Hash Algorithm"), bound.key.get());
    currentData_ = AsText(SignPlain(bound.key.get(), digest, content));
}

void CryptoEngineObject::ExportSearch(std::string_view data, int flags) {
    SearchFilter filter;
    // Search criteria come from the key generation settings, and data supplies the issuer key
    // identifiers.
    filter.commonName = Setting("Key gen - Common name");
    filter.inn = Setting("Key gen - INN");
    filter.ogrn = Setting("Key gen - OGRN");
    filter.ogrnip = Setting("Key gen - OGRNIP");
    filter.signTool = Setting("Key gen - Sign tool");
    filter.policies = SplitList(Setting("Key gen - Certificate policies"));
    filter.issuerKeyIds = ParseIssuerKeyIds(data);
    filter.flags = flags;
    // A store is opened from the environment for each search, so containers added since the last
    // call are seen.
    currentData_ = SearchCertificates(OpenStore(), filter);
}

void CryptoEngineObject::ExportVerification(std::string_view data, int flags, bool plain) {
    // The data decodes to Base64 parts joined by character 1: data and signature for CMS, or
    // certificate, data and signature for plain verification.
    const std::vector<std::string> parts =
        SplitAt(AsText(DecodeData(data, "The verification data")), kSeparator);
    if (parts.size() != (plain ? 3u : 2u)) {
        throw EngineFailure(
            kEngineBadVerifyData,
            plain ? "PLAIN verification data must be certificate, data and signature separated by "
                    "character 1"
                  : "Verification data must be data and signature separated by character 1");
    }
    // Trust state imported earlier is passed by pointer; without an imported signer, the signer
    // pointer is null.
    const TrustMaterial trust{&authorities_, &revocationLists_, signer_.get()};
    // In both layouts the second-to-last part is the signed data and the last is the signature.
    const Bytes content = DecodeData(parts[parts.size() - 2], "The signed data");
    const Bytes signature = DecodeData(parts.back(), "The signature");
    if (plain) {
        X509Ptr certificate = ParseCertificate(parts.front());
        VerifyPlainSignature(trust, certificate.get(), content, signature, flags,
                             Setting("Hash Algorithm"));
    } else {
        VerifyCmsSignature(trust, content, signature, flags, Setting("Hash Algorithm"));
    }
}

// A page that could sign with an authority's key could issue certificates and revocation lists
// in its name, so such keys are never bound: not by their CA certificate, and not through a
// made-up end-entity certificate that carries a CA container's public key. Nor does a made-up
// certificate bind an end entity's key: the key is bound only with the certificate stored
// beside it.
void CryptoEngineObject::ImportKeyBinding(std::string_view data) {
    X509Ptr certificate = ParseCertificate(data);
    // A CA certificate is rejected before the store is searched, so it never reaches
    // FindKeyForCertificate.
    if (IsAuthorityCertificate(certificate.get())) {
        throw EngineFailure(kEngineAuthorityKey, "Certificate " + SerialHex(certificate.get()) +
                                                     " belongs to a certificate authority: the "
                                                     "engine signs only with end-entity keys");
    }
    // A location without the prefix gives an empty container name, leaving the choice of container
    // to FindKeyForCertificate.
    const std::string container = ContainerName(Setting("Container Name Location"));
    auto bound = std::make_unique<BoundKey>(
        FindKeyForCertificate(OpenStore(), certificate.get(), container));
    // A second check on the certificate stored in the matched container: it stops a non-CA
    // certificate made up for a CA's key.
    if (bound->containerCertificate && IsAuthorityCertificate(bound->containerCertificate.get())) {
        throw EngineFailure(kEngineAuthorityKey,
                            "The key of certificate " + SerialHex(certificate.get()) +
                                " is the key of the certificate authority in container \"" +
                                bound->container +
                                "\": the engine signs only with end-entity keys");
    }
    // A certificate made up for the user's public key would show its own owner and issuer to
    // the user and end up in the signature: only the certificate the container stores binds.
    if (!IsStoredCertificate(*bound)) {
        throw EngineFailure(kEngineCertificateNotStored,
                            "Certificate " + SerialHex(certificate.get()) +
                                " is not the certificate stored with its key in container \"" +
                                bound->container + "\": install it into the container first");
    }
    // Only a binding that passed every check replaces the previous one; a failed import keeps the
    // earlier binding.
    bound_ = std::move(bound);
}

void CryptoEngineObject::ImportAuthority(std::string_view data) {
    // Authorities accumulate across imports until Init or ClearCash clears them.
    authorities_.push_back(ParseCertificate(data));
}

void CryptoEngineObject::ImportSigner(std::string_view data, int flags) {
    // Only the kSignerImport flag value is accepted for a signer import.
    if (flags != kSignerImport) {
        throw EngineFailure(kEngineBadParameter,
                            "A signer certificate (data type 11) is imported with Flags=1");
    }
    // A new signer replaces the previous one.
    signer_ = ParseCertificate(data);
}

void CryptoEngineObject::ImportRevocationList(std::string_view data) {
    // Revocation lists accumulate like authorities; an unreadable list throws before anything is
    // added.
    revocationLists_.push_back(ParseRevocationList(data));
}

}  // namespace nelvo::cryptoplugin
