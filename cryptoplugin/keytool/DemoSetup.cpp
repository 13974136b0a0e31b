/*
 * Sets up the demo signing material and leaves anything already present untouched. A self-signed
 * EC authority goes into the authority store, and an RSA 2048 user container goes into the key
 * store with a certificate that authority issues. RunDemo first calls MoveAuthorityOutOfKeyStore,
 * then loads or creates the authority, then creates the user container only when it is absent.
 * Other runs may share both stores, so each create accepts a KeyStoreError of kind Exists and
 * reads back what the other run made. PlaceCopy and SameContainer let the move tell an identical
 * copy already in place from a different authority under the same name.
 */
#include "keytool/DemoSetup.h"

#include <ostream>
#include <stdexcept>

#include "engine/Certificates.h"
#include "engine/KeyGeneration.h"
#include "keytool/CertificateIssuer.h"

namespace nelvo::cryptoplugin::keytool {

namespace {

// Holds an authority's certificate and private key together; LoadAuthority and CreateAuthority
// each yield one, and CreateUser signs with it.
struct Authority {
    X509Ptr certificate;
    PkeyPtr key;
};

// Parses a stored authority container. When either the certificate or the key comes back empty, it
// throws an error naming the container, so callers never get a half-filled Authority.
Authority LoadAuthority(const ContainerFiles& files) {
    Authority authority{CertificateFromPem(files.certificatePem), PrivateKeyFromPem(files.keyPem)};
    if (!authority.certificate || !authority.key) {
        throw std::runtime_error("the demo CA container \"" + files.name + "\" is damaged");
    }
    return authority;
}

// Generates an EC key with no size given and issues a 3650-day CA certificate limited to
// certificate and CRL signing. The certificate has no issuer certificate and is signed with its
// own key, so it is self-signed.
Authority CreateAuthority(const KeyStore& authorities, std::ostream& out) {
    PkeyPtr key = GenerateKey({"EC", ""});
    X509NamePtr subject = BuildName({{"CN", "Nelvo Demo CA"}, {"O", "Nelvo"}, {"C", "RU"}});
    IssueParams wanted;
    wanted.subject = subject.get();
    wanted.publicKey = key.get();
    wanted.days = 3650;
    wanted.authority = true;
    wanted.keyUsages = "KEYCERTSIGN;CRLSIGN";
    X509Ptr certificate = IssueCertificate(wanted, nullptr, key.get());
    // The container gets key and certificate with no request. A KeyStoreError thrown here (for
    // instance Exists, when another run was first) reaches RunDemo, and this run's new key is
    // dropped.
    authorities.Create(
        {kDemoCaContainer, PrivateKeyToPem(key.get()), {}, CertificateToPem(certificate.get())});
    out << "Created the demo CA \"" << kDemoCaContainer << "\" in " << authorities.Root().string()
        << "\n";
    return {std::move(certificate), std::move(key)};
}

// Issues a 730-day signing certificate for a new RSA 2048 key, with the authority certificate as
// issuer and the authority key as signer, and stores key and certificate as the demo user
// container.
void CreateUser(const KeyStore& store, const Authority& authority, std::ostream& out) {
    PkeyPtr key = GenerateKey({"RSA", "2048"});
    X509NamePtr subject = BuildName({
        {"CN", "Иванов Иван Иванович"},
        {"SurName", "Иванов"},
        {"GivenName", "Иван Иванович"},
        {"T", "Генеральный директор"},
        {"O", "ООО \"Демо Клиент\""},
        {"OU", "Бухгалтерия"},
        {"C", "RU"},
        {"S", "77 г. Москва"},
        {"L", "г. Москва"},
        {"STREET", "ул. Примерная, д. 1"},
        {"E", "demo@example.ru"},
        {"INN", "007701234567"},
        {"OGRN", "1027700000001"},
        {"SNILS", "12345678901"},
    });
    IssueParams wanted;
    wanted.subject = subject.get();
    wanted.publicKey = key.get();
    wanted.days = 730;
    wanted.keyUsages = "DIGITALSIGNATURE;NONREPUDIATION";
    wanted.extendedKeyUsages = "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4";
    wanted.signTool = "Nelvo reference crypto plugin";
    wanted.policies = {"1.2.643.100.113.1"};
    wanted.revocationListUrl = "http://localhost/nelvo-demo-ca.crl";
    X509Ptr certificate =
        IssueCertificate(wanted, authority.certificate.get(), authority.key.get());
    store.Create(
        {kDemoUserContainer, PrivateKeyToPem(key.get()), {}, CertificateToPem(certificate.get())});
    out << "Created the demo user container \"" << kDemoUserContainer << "\"\n";
}

// Two containers count as the same when key and certificate PEM match exactly; name and request
// are ignored, so a copy under another name still matches.
bool SameContainer(const ContainerFiles& one, const ContainerFiles& other) {
    return one.keyPem == other.keyPem && one.certificatePem == other.certificatePem;
}

// Puts the files into the authority store under the name, unless the same files are there
// already. False when the name holds something else.
bool PlaceCopy(const KeyStore& authorities, ContainerFiles files, const std::string& name) {
    // files is taken by value, so renaming it here leaves the caller's container with its own
    // name.
    files.name = name;
    try {
        authorities.Create(files);
        return true;
    } catch (const KeyStoreError& error) {
        // Any store failure other than a taken name propagates unchanged.
        if (error.GetKind() != KeyStoreError::Kind::Exists) throw;
    }
    // The name is taken. The result is true only if it holds this very key and certificate, as
    // after an interrupted move or a concurrent run. A container that vanished between Create and
    // Load gives false.
    const std::optional<ContainerFiles> there = authorities.Load(name);
    return there && SameContainer(*there, files);
}

// Fallback name for an authority that cannot use the plain name: kDemoCaContainer, a dash and
// SerialHex of its certificate, or "unreadable" when the certificate does not parse.
std::string RetiredName(const ContainerFiles& files) {
    const X509Ptr certificate = CertificateFromPem(files.certificatePem);
    return std::string(kDemoCaContainer) + "-" +
           (certificate ? SerialHex(certificate.get()) : std::string("unreadable"));
}

}  // namespace

void MoveAuthorityOutOfKeyStore(const KeyStore& store, const KeyStore& authorities,
                                std::ostream& out) {
    std::optional<ContainerFiles> legacy = store.Load(kDemoCaContainer);
    // No demo CA in the key store means nothing to move.
    if (!legacy) return;
    // placedAs tracks the name the copy ends up under, for the final message and for the error.
    std::string placedAs = kDemoCaContainer;
    bool placed = PlaceCopy(authorities, *legacy, placedAs);
    // Another run may have removed the container while this one read it, leaving a half read
    // (a key without its certificate): read it again, and stop when it is gone.
    for (int attempt = 0; !placed && attempt < 3; ++attempt) {
        // Each retry re-reads the key store container. A changed read is tried again under the
        // plain name, for at most three extra reads.
        std::optional<ContainerFiles> again = store.Load(kDemoCaContainer);
        if (!again) return;
        // An unchanged read means the container is stable and truly differs from what the plain
        // name holds, so retrying cannot help.
        if (SameContainer(*again, *legacy)) break;
        legacy = std::move(again);
        placed = PlaceCopy(authorities, *legacy, placedAs);
    }
    // The plain name holds another authority: this one is kept beside it under the serial-based
    // name instead of overwriting it.
    if (!placed) {
        placedAs = RetiredName(*legacy);
        if (!PlaceCopy(authorities, *legacy, placedAs)) {
            throw std::runtime_error("cannot move the demo CA out of the key store: " +
                                     (authorities.Root() / placedAs).string() +
                                     " holds another authority");
        }
    }
    // The key store copy is removed only after a copy is confirmed in the authority store. When
    // Remove returns false, nothing is printed, so concurrent runs report the move once.
    if (store.Remove(kDemoCaContainer)) {
        out << "Moved the demo CA out of the key store " << store.Root().string() << " into "
            << (authorities.Root() / placedAs).string() << "\n";
    }
}

void RunDemo(const KeyStore& store, const KeyStore& authorities, std::ostream& out) {
    // The move runs first so that a demo CA found in the key store is the authority loaded below,
    // rather than a new one being created beside it.
    MoveAuthorityOutOfKeyStore(store, authorities, out);
    // Two runs at once (a script and a developer) may both find the store empty; the authority
    // and the container that the other run made first are taken as they are.
    std::optional<ContainerFiles> existing = authorities.Load(kDemoCaContainer);
    if (!existing) {
        try {
            // Losing the creation race to another run is no error; the reload below picks up that
            // run's authority.
            CreateAuthority(authorities, out);
        } catch (const KeyStoreError& error) {
            if (error.GetKind() != KeyStoreError::Kind::Exists) throw;
        }
        existing = authorities.Load(kDemoCaContainer);
        // The authority was just created or reported as existing, yet it cannot be loaded, so
        // there is no authority to sign the user certificate with.
        if (!existing) throw std::runtime_error("the demo CA vanished");
    }
    // Throws for a damaged container before any user key is generated.
    const Authority authority = LoadAuthority(*existing);
    // The user container is created only when absent; an existing one is kept even if another
    // authority issued its certificate.
    if (!store.Load(kDemoUserContainer)) {
        try {
            CreateUser(store, authority, out);
            // CreateUser has already reported, so the summary below is skipped.
            return;
        } catch (const KeyStoreError& error) {
            // Another run created the user container meanwhile, so the code falls through to the
            // summary.
            if (error.GetKind() != KeyStoreError::Kind::Exists) throw;
        }
    }
    out << "The demo containers are in place in " << store.Root().string() << " (the demo CA in "
        << authorities.Root().string() << ")\n";
}

}  // namespace nelvo::cryptoplugin::keytool
