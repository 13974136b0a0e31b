#include "update/U_AutoUpdate_Signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/File.h"
#include "platform/Platform.h"

namespace nelvo {

namespace {

struct TKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TDigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyDeleter>;

// OpenSSL's reason for the last failure, its error queue emptied: a queue left behind would
// be reported by the next, unrelated OpenSSL call of this thread (a TLS handshake, say).
std::string OpenSslReason() {
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        if (reason.empty()) {
            char text[256] = {};
            ERR_error_string_n(code, text, sizeof text);
            reason = text;
        }
    }
    return reason.empty() ? "no reason given" : reason;
}

TKeyPtr ReadKey(const std::string& pem, std::string& problem) {
    problem.clear();
    if (pem.empty()) {
        problem = "no public key";
        return nullptr;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    TKeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        problem = "not a PEM public key: " + OpenSslReason();
        return nullptr;
    }
    // Keys that sign a digest of a stream; Ed25519 would need the whole file in memory, and a
    // short RSA key is no protection.
    if (EVP_PKEY_is_a(key.get(), "EC")) return key;
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        if (EVP_PKEY_get_bits(key.get()) >= 2048) return key;
        problem = "an RSA key of " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                  " bits; at least 2048 are needed";
        return nullptr;
    }
    problem = std::string("a key of the kind ") + EVP_PKEY_get0_type_name(key.get()) +
              "; an EC or RSA key is needed";
    return nullptr;
}

}  // namespace

std::string UpdateKeyProblem(const std::string& publicKeyPem) {
    std::string problem;
    ReadKey(publicKeyPem, problem);
    return problem;
}

bool VerifyInstallerSignature(const std::string& publicKeyPem, const std::string& path,
                              std::string_view signature, std::string& error) {
    error.clear();
    const TKeyPtr key = ReadKey(publicKeyPem, error);
    if (!key) return false;
    if (signature.empty()) {
        error = "the signature is empty";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, TDigestDeleter> context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        error = "the check cannot be set up: " + OpenSslReason();
        return false;
    }
    platform::File file;
    if (!file.Open(path, platform::File::Mode::Read)) {
        error = "cannot read " + path + ": " + platform::LastErrorMessage();
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const std::int64_t n = file.Read(buffer.data(), buffer.size());
        if (n < 0) {
            error = "cannot read " + path + ": " + platform::LastErrorMessage();
            return false;
        }
        if (n == 0) break;
        if (EVP_DigestVerifyUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) !=
            1) {
            error = "the check failed: " + OpenSslReason();
            return false;
        }
    }
    const int verdict = EVP_DigestVerifyFinal(
        context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    if (verdict != 1) {
        const std::string reason = OpenSslReason();
        error = "the signature does not match the file (" + reason + ")";
        return false;
    }
    return true;
}

}  // namespace nelvo
