#include "update/U_AutoUpdate_Signature.h"

#include <cstdint>
#include <vector>

#include "ossl/Ossl.h"
#include "platform/File.h"
#include "platform/Platform.h"

namespace nelvo {

namespace {

using TKeyPtr = ossl::PKeyPtr;

// OpenSSL's reason for the last failure, its error queue emptied.
std::string OpenSslReason() {
    return ossl::TakeErrorText("no reason given");
}

TKeyPtr ReadKey(const std::string& pem, std::string& problem) {
    problem.clear();
    if (pem.empty()) {
        problem = "no public key";
        return nullptr;
    }
    TKeyPtr key = ossl::ReadPemPublicKey(pem);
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
    ossl::MdCtxPtr context(EVP_MD_CTX_new());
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
