/*
 * Checks a downloaded installer against the release key. ReadKey parses the PEM and accepts only
 * EC keys and RSA keys of at least 2048 bits. UpdateKeyProblem exposes that reason to the
 * configuration check. VerifyInstallerSignature feeds the file in 256 KiB pieces into a SHA-256
 * digest verification and compares the result with the detached signature. Every failure is
 * returned as a TFailure text rather than thrown.
 */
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
    // Empties OpenSSL's error queue so an old reason is not reported with a later failure; the
    // fallback text is used when the queue is empty.
    return ossl::TakeErrorText("no reason given");
}

TResult<TKeyPtr> ReadKey(const std::string& pem) {
    if (pem.empty()) return TFailure{"no public key"};
    TKeyPtr key = ossl::ReadPemPublicKey(pem);
    if (!key) return TFailure{"not a PEM public key: " + OpenSslReason()};
    // Keys that sign a digest of a stream; Ed25519 would need the whole file in memory, and a
    // short RSA key is no protection.
    if (EVP_PKEY_is_a(key.get(), "EC")) return key;
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        if (EVP_PKEY_get_bits(key.get()) >= 2048) return key;
        // For example, a 1024-bit RSA key yields "an RSA key of 1024 bits; at least 2048 are
        // needed".
        return TFailure{"an RSA key of " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                        " bits; at least 2048 are needed"};
    }
    // Any other kind of key is refused here, named by OpenSSL's type name.
    return TFailure{std::string("a key of the kind ") + EVP_PKEY_get0_type_name(key.get()) +
                    "; an EC or RSA key is needed"};
}

}  // namespace

std::string UpdateKeyProblem(const std::string& publicKeyPem) {
    const TResult<TKeyPtr> key = ReadKey(publicKeyPem);
    return key ? std::string() : key.Error();
}

TStatus VerifyInstallerSignature(const std::string& publicKeyPem, const std::string& path,
                                 std::string_view signature) {
    const TResult<TKeyPtr> key = ReadKey(publicKeyPem);
    if (!key) return TFailure{key.Error()};
    // An empty signature is refused before the file is hashed.
    if (signature.empty()) return TFailure{"the signature is empty"};
    ossl::MdCtxPtr context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1)
        return TFailure{"the check cannot be set up: " + OpenSslReason()};
    platform::File file;
    if (!file.Open(path, platform::File::Mode::Read))
        return TFailure{"cannot read " + path + ": " + platform::LastErrorMessage()};
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        // A negative count is a read error and zero is the end of the file.
        const std::int64_t n = file.Read(buffer.data(), buffer.size());
        if (n < 0) return TFailure{"cannot read " + path + ": " + platform::LastErrorMessage()};
        if (n == 0) break;
        if (EVP_DigestVerifyUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
            return TFailure{"the check failed: " + OpenSslReason()};
    }
    const int verdict = EVP_DigestVerifyFinal(
        context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    // Only 1 means a match: 0 is a mismatch and a negative value is an error, and both are
    // failures.
    if (verdict != 1)
        return TFailure{"the signature does not match the file (" + OpenSslReason() + ")"};
    return {};
}

}  // namespace nelvo
