/*
 * Carries out the keytool's list, PKCS#12 import, certificate install and demo CA export on a
 * KeyStore. Each command reads its input file through ReadInput and reports the outcome on out.
 * Certificate files are tried as DER first and then as whatever ParseCertificate reads. Keys and
 * certificates are stored as PEM text.
 */
#include "keytool/KeytoolCommands.h"

#include <openssl/pkcs12.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "engine/Certificates.h"
#include "engine/KeyBinding.h"
#include "keystore/PrivateFiles.h"
#include "keystore/UserPaths.h"
#include "keytool/DemoSetup.h"

namespace nelvo::cryptoplugin::keytool {

namespace {

// Reads the whole file through a UTF-8 path; any failure to read it is reported as a missing file.
std::string ReadInput(const std::string& file) {
    std::optional<std::string> text = ReadWholeFile(Utf8Path(file));
    if (!text) throw std::runtime_error("no such file: " + file);
    return std::move(*text);
}

// Joins notBefore and notAfter into one "from - to" text.
std::string Validity(X509* certificate) {
    return FormatTime(X509_get0_notBefore(certificate)) + " - " +
           FormatTime(X509_get0_notAfter(certificate));
}

// Always yields three tab-separated fields (subject, serial, validity), and placeholder texts add
// two empty ones, so every listing line has the same columns.
std::string DescribeContainer(const ContainerFiles& files) {
    // With no certificate, a stored request means the key is waiting for its issued certificate.
    if (files.certificatePem.empty()) {
        return files.requestPem.empty() ? "(no certificate)\t\t" : "(certificate requested)\t\t";
    }
    X509Ptr certificate = CertificateFromPem(files.certificatePem);
    if (!certificate) return "(unreadable certificate)\t\t";
    return NameLine(X509_get_subject_name(certificate.get())) + "\t" +
           SerialHex(certificate.get()) + "\t" + Validity(certificate.get());
}

// DER, PEM or Base64: whatever a certificate authority hands out.
X509Ptr ReadCertificateFile(const std::string& file) {
    const std::string text = ReadInput(file);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    // The raw bytes are tried as DER first; only on failure is the text parsed as PEM or Base64.
    if (X509Ptr der{d2i_X509(nullptr, &cursor, static_cast<long>(text.size()))}) return der;
    try {
        return ParseCertificate(text);
    } catch (const std::exception&) {
        throw std::runtime_error(file + " holds no certificate");
    }
}

}  // namespace

void ListContainers(const KeyStore& store, std::ostream& out) {
    // Names whose container can no longer be loaded are skipped without a line.
    for (const std::string& name : store.Names()) {
        if (std::optional<ContainerFiles> files = store.Load(name)) {
            out << name << "\t" << DescribeContainer(*files) << "\n";
        }
    }
}

void ImportPkcs12(const KeyStore& store, const std::string& file, const std::string& containerName,
                  std::ostream& out) {
    // The file must be a DER PKCS#12 bundle; it is unlocked with NELVO_P12_PASSWORD, or with an
    // empty pass phrase when that is unset.
    const std::string text = ReadInput(file);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    OsslPtr<PKCS12, PKCS12_free> bundle(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(text.size())));
    if (!bundle) throw std::runtime_error(file + " is not a PKCS#12 file");
    const char* passphrase = std::getenv("NELVO_P12_PASSWORD");
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // On success PKCS12_parse returns a separately allocated key, certificate and chain. They are
    // wrapped right after it, so each is freed on every path below.
    if (PKCS12_parse(bundle.get(), passphrase ? passphrase : "", &key, &certificate, &chain) != 1) {
        throw std::runtime_error("cannot open " + file +
                                 ": wrong pass phrase in NELVO_P12_PASSWORD?");
    }
    PkeyPtr ownedKey(key);
    X509Ptr ownedCertificate(certificate);
    X509StackPtr ownedChain(chain);
    // A bundle can parse yet lack a key or a certificate; a container needs both.
    if (!ownedKey || !ownedCertificate)
        throw std::runtime_error(file + " holds no key with its certificate");
    // Without a given name, the container is named after the certificate: "P12-" followed by
    // SerialHex of its serial.
    const std::string name =
        containerName.empty() ? "P12-" + SerialHex(ownedCertificate.get()) : containerName;
    // Only key and certificate are stored; the chain from the bundle is discarded.
    store.Create(
        {name, PrivateKeyToPem(ownedKey.get()), {}, CertificateToPem(ownedCertificate.get())});
    out << "Imported " << file << " into the container \"" << name << "\"\n";
}

void InstallCertificate(const KeyStore& store, const std::string& file, std::ostream& out) {
    X509Ptr certificate = ReadCertificateFile(file);
    // The empty container name lets FindKeyForCertificate choose the container by the
    // certificate's key.
    const BoundKey bound = FindKeyForCertificate(store, certificate.get(), "");
    store.SetCertificate(bound.container, CertificateToPem(certificate.get()));
    out << "Installed the certificate " << SerialHex(certificate.get()) << " into the container \""
        << bound.container << "\"\n";
}

void ExportDemoAuthority(const KeyStore& authorities, const std::string& file, std::ostream& out) {
    const std::optional<ContainerFiles> files = authorities.Load(kDemoCaContainer);
    // A missing demo CA and one without a certificate both mean the demo command has not been run.
    if (!files || files->certificatePem.empty()) {
        throw std::runtime_error("there is no demo CA in " + authorities.Root().string() +
                                 ": run \"nelvo-keytool demo\" first");
    }
    // With "-", the PEM is the only output; no confirmation line is added, so the output stays a
    // clean certificate.
    if (file == "-") {
        out << files->certificatePem;
        return;
    }
    // Binary mode keeps the stored line endings; trunc replaces an existing file.
    std::ofstream stream(Utf8Path(file), std::ios::binary | std::ios::trunc);
    // Both write and flush are checked, so a failed write, such as on a full disk, is reported
    // instead of leaving a short file.
    if (!(stream << files->certificatePem) || !stream.flush())
        throw std::runtime_error("cannot write " + file);
    out << "Wrote the demo CA certificate to " << file << "\n";
}

}  // namespace nelvo::cryptoplugin::keytool
