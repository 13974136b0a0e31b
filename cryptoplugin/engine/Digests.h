// The digest a signature or a request uses: the "Hash Algorithm" parameter when it is set
// (a name such as "SHA256" or "SHA1", or a dotted identifier such as "1.2.643.7.1.1.2.2"),
// otherwise the digest that belongs to the key: Streebog of the key's size for GOST keys,
// SHA-256 for the others.
#pragma once

#include <openssl/evp.h>

#include <string_view>

namespace nelvo::cryptoplugin {

// Raises kEngineBadHashAlgorithm for a name OpenSSL does not know, and kEngineGostUnavailable
// for a Streebog digest when GOST support is missing.
const EVP_MD* ChooseDigest(std::string_view hashAlgorithm, const EVP_PKEY* key);

// Every signature this plugin makes goes through here: a digest without collision resistance
// (MD5, SHA-1, ...) would let a page have the user's key sign one text that stands for
// another. Only SHA-2, SHA-3 and Streebog pass; others raise kEngineWeakDigest.
void RequireSigningDigest(const EVP_MD* digest);

// Every digest a verified signature names goes through here: a signature over a digest that
// collides proves nothing about the data it is checked against. The signing digests pass;
// SHA-1 passes only while the variable below is "1" (old signatures a bank still has to read);
// MD5 and everything else never. Raises kEngineWeakDigest.
void RequireVerificationDigest(int digestNid);

// The switch for SHA-1 in verifications, off unless set to exactly "1". It weakens every
// check, so the plugin says so on the standard error stream the first time it sees it on.
inline constexpr char kAcceptSha1Variable[] = "NELVO_ACCEPT_SHA1_SIGNATURES";
bool Sha1VerificationAccepted();

}  // namespace nelvo::cryptoplugin
