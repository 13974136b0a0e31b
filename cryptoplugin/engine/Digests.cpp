/*
 * Picks and polices message digests. ChooseDigest turns a name, a dotted identifier or a key into
 * an EVP_MD. The two Require checks hold signing and verification to kSigningDigests. Streebog
 * lookups pass through DigestByNid, which refuses them while the GOST engine is missing.
 */
#include "engine/Digests.h"

#include <openssl/objects.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/EngineErrors.h"
#include "engine/GostSupport.h"

namespace nelvo::cryptoplugin {

namespace {

bool IsStreebog(int nid) {
    return nid == NID_id_GostR3411_2012_256 || nid == NID_id_GostR3411_2012_512;
}

const EVP_MD* DigestByNid(int nid) {
    // GostAvailable loads and registers the GOST engine on its first call, so it runs before
    // EVP_get_digestbynid; without that, a Streebog identifier would find no implementation.
    if (IsStreebog(nid) && !GostAvailable()) {
        throw EngineFailure(
            kEngineGostUnavailable,
            "GOST support is not available: the OpenSSL \"gost\" engine cannot be loaded");
    }
    return EVP_get_digestbynid(nid);
}

// A GOST 2012-512 key gets Streebog-512 and a 256-bit one Streebog-256; RSA, EC and any other key
// get SHA-256.
int KeyDefaultDigest(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case NID_id_GostR3410_2012_256:
            return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_sha256;
    }
}

// MD5 and SHA-1 are absent, and so is NID_undef, which is what a null digest becomes.
constexpr int kSigningDigests[] = {
    NID_sha224,
    NID_sha256,
    NID_sha384,
    NID_sha512,
    NID_sha512_224,
    NID_sha512_256,
    NID_sha3_224,
    NID_sha3_256,
    NID_sha3_384,
    NID_sha3_512,
    NID_id_GostR3411_2012_256,
    NID_id_GostR3411_2012_512,
};

bool IsSigningDigest(int nid) {
    for (const int sound : kSigningDigests) {
        if (nid == sound) return true;
    }
    return false;
}

std::string DigestName(int nid) {
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return name ? name : "unknown";
}

}  // namespace

void RequireSigningDigest(const EVP_MD* digest) {
    const int nid = digest == nullptr ? NID_undef : EVP_MD_get_type(digest);
    if (IsSigningDigest(nid)) return;
    throw EngineFailure(kEngineWeakDigest,
                        "The hash algorithm \"" + DigestName(nid) +
                            "\" is not accepted for signing: use SHA-256 or stronger, or Streebog");
}

bool Sha1VerificationAccepted() {
    // The environment is read on every call, so the switch follows the variable. The atomic
    // exchange lets only the first caller, on any thread, print the warning.
    static std::atomic<bool> announced{false};
    const char* value = std::getenv(kAcceptSha1Variable);
    if (value == nullptr || std::string_view(value) != "1") return false;
    if (!announced.exchange(true)) {
        std::fprintf(stderr,
                     "npNelvoPluginZRB: WARNING: %s=1: signatures made with SHA-1 are accepted "
                     "as valid. SHA-1 collides; unset the variable to refuse them.\n",
                     kAcceptSha1Variable);
    }
    return true;
}

void RequireVerificationDigest(int digestNid) {
    if (IsSigningDigest(digestNid)) return;
    if (digestNid == NID_sha1 && Sha1VerificationAccepted()) return;
    throw EngineFailure(kEngineWeakDigest,
                        "The hash algorithm \"" + DigestName(digestNid) +
                            "\" of the signature is not accepted: it does not prove the data "
                            "(SHA-1 only with " +
                            kAcceptSha1Variable + "=1)");
}

const EVP_MD* ChooseDigest(std::string_view hashAlgorithm, const EVP_PKEY* key) {
    // Without a key this falls back to SHA-256. Strength is not checked here.
    if (hashAlgorithm.empty()) return DigestByNid(key ? KeyDefaultDigest(key) : NID_sha256);
    const std::string name(hashAlgorithm);
    int nid = OBJ_txt2nid(name.c_str());
    if (nid == NID_undef) {
        if (const EVP_MD* digest = EVP_get_digestbyname(name.c_str()))
            nid = EVP_MD_get_type(digest);
    }
    // A known identifier that is not a digest, such as "RSA", gets null from EVP_get_digestbynid
    // and is reported as an unknown hash algorithm.
    const EVP_MD* digest = nid == NID_undef ? nullptr : DigestByNid(nid);
    if (digest == nullptr) {
        throw EngineFailure(kEngineBadHashAlgorithm, "Unknown hash algorithm \"" + name + "\"");
    }
    return digest;
}

}  // namespace nelvo::cryptoplugin
