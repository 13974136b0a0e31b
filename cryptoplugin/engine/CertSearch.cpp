/*
 * Selects the certificates in the key store that pass a SearchFilter and writes each as a block
 * naming its container. ParseIssuerKeyIds turns the host's Base64 search data into normalised
 * issuer key identifiers for the filter; SearchCertificates loads every container, parses its
 * certificate PEM and runs Accepts on it, and AddBlock writes each match. Containers that cannot
 * be loaded, have no certificate or hold unparsable PEM are skipped without error.
 */
#include "engine/CertSearch.h"

#include <openssl/objects.h>

#include <algorithm>

#include "engine/Base64.h"
#include "engine/Certificates.h"
#include "engine/EngineErrors.h"
#include "engine/KeyBinding.h"

namespace nelvo::cryptoplugin {

namespace {

constexpr std::string_view kSearchMark = "|||";

// Drops spaces, colons, tabs and line ends and upper-cases ASCII letters, so "ab:cd" becomes
// "ABCD", the form HexText gives for an authority key identifier.
std::string NormaliseKeyId(std::string_view text) {
    std::string id;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '\t' || c == '\r' || c == '\n') continue;
        id += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return id;
}

// A delimited list as hosts write it: items between ";", an item may be enclosed in double
// quotes with inner quotes doubled.
std::vector<std::string> SplitDelimited(std::string_view text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string item;
        // A quoted item runs to the closing quote, a doubled quote giving one; text after the
        // closing quote up to the next ";" is dropped, and a missing closing quote takes the rest
        // of the text.
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
            while (i < text.size() && text[i] != ';') ++i;
        } else {
            const std::size_t end = std::min(text.find(';', i), text.size());
            item = std::string(text.substr(i, end - i));
            i = end;
        }
        // At the end of the text this moves i past size, which ends the loop.
        ++i;  // the delimiter
        // Items that normalise to nothing are dropped, so "AB;;CD;" gives {"AB", "CD"}.
        if (std::string id = NormaliseKeyId(item); !id.empty()) items.push_back(std::move(id));
    }
    return items;
}

// Strict at both ends; X509_cmp_current_time returns 0 on a malformed time, which also counts as
// not valid.
bool ValidNow(X509* certificate) {
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

bool Matches(const std::string& wanted, const X509_NAME* name, int nid) {
    // An empty wanted value matches any certificate; otherwise the first entry of that kind must
    // equal it exactly, case included.
    return wanted.empty() || NameEntry(name, nid) == wanted;
}

// ObjectIdText gives dotted numbers, so wanted policies must be written that way; one match is
// enough.
bool HasPolicy(X509* certificate, const std::vector<std::string>& policies) {
    if (policies.empty()) return true;
    OsslPtr<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free> present(
        static_cast<CERTIFICATEPOLICIES*>(
            X509_get_ext_d2i(certificate, NID_certificate_policies, nullptr, nullptr)));
    if (!present) return false;
    for (int i = 0; i < sk_POLICYINFO_num(present.get()); ++i) {
        const std::string id = ObjectIdText(sk_POLICYINFO_value(present.get(), i)->policyid);
        if (std::find(policies.begin(), policies.end(), id) != policies.end()) return true;
    }
    return false;
}

bool Accepts(const SearchFilter& filter, X509* certificate) {
    // Authority certificates are never returned, whatever the flags.
    if (IsAuthorityCertificate(certificate)) return false;
    if ((filter.flags & kSearchIncludeInvalid) == 0 && !ValidNow(certificate)) return false;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!Matches(filter.commonName, subject, NID_commonName) ||
        !Matches(filter.inn, subject, NID_INN) || !Matches(filter.ogrn, subject, NID_OGRN) ||
        !Matches(filter.ogrnip, subject, NID_OGRNIP)) {
        return false;
    }
    if (!filter.signTool.empty() && SubjectSignTool(certificate) != filter.signTool) return false;
    if (!HasPolicy(certificate, filter.policies)) return false;
    // A certificate without an authority key identifier yields "", which never matches because
    // parsing drops empty items.
    if (filter.issuerKeyIds.empty()) return true;
    const std::string issuerId = AuthorityKeyId(certificate);
    return std::find(filter.issuerKeyIds.begin(), filter.issuerKeyIds.end(), issuerId) !=
           filter.issuerKeyIds.end();
}

void AddBlock(std::string& text, const std::string& container, X509* certificate) {
    const std::string body = EncodeBase64(CertificateDer(certificate));
    text += "Container=" + container + "\r\n";
    text += "SN=" + SerialHex(certificate) + "\r\n";
    text += "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\r\n";
    text += "-----END CERTIFICATE-----\r\n\r\n";
}

}  // namespace

std::vector<std::string> ParseIssuerKeyIds(std::string_view searchData) {
    // Empty or white-space-only data means no issuer filter, not an error.
    if (searchData.find_first_not_of(" \r\n\t") == std::string_view::npos) return {};
    const std::optional<Bytes> bytes = DecodeBase64(searchData);
    if (!bytes) throw EngineFailure(kEngineNotBase64, "The search data is not Base64 text");
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The decoded text, e.g. "|||AB:CD;EF", must begin with the mark; the rest splits into
    // {"ABCD", "EF"}.
    if (text.substr(0, kSearchMark.size()) != kSearchMark) {
        throw EngineFailure(kEngineBadSearchData, "The search data must start with \"|||\"");
    }
    return SplitDelimited(text.substr(kSearchMark.size()));
}

std::string SearchCertificates(const KeyStore& store, const SearchFilter& filter) {
    std::string text;
    try {
        for (const std::string& name : store.Names()) {
            const std::optional<ContainerFiles> files = store.Load(name);
            if (!files || files->certificatePem.empty()) continue;
            X509Ptr certificate = CertificateFromPem(files->certificatePem);
            if (certificate && Accepts(filter, certificate.get()))
                AddBlock(text, name, certificate.get());
        }
    } catch (const KeyStoreError& error) {
        // Store failures during the walk go to RaiseStoreError.
        RaiseStoreError(error);
    }
    return text;
}

}  // namespace nelvo::cryptoplugin
