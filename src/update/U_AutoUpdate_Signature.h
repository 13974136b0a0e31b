// The release key's check of an installer. TLS only says that some certificate authority the
// machine trusts vouched for the server; a downloaded installer runs only when its detached
// signature verifies against the public key built into the program.
//
// The signature is what `openssl dgst -sha256 -sign release-key.pem -out setup.sig setup` makes:
// ECDSA (a P-256 key is what the build scripts make) or RSA of 2048 bits or more, over SHA-256 of
// the whole file, DER-encoded. The file is read in pieces, so an installer of any size is checked
// without holding it in memory.
#pragma once

#include <string>
#include <string_view>

#include "platform/Result.h"

namespace nelvo {

// Why the PEM text is no public key installers can be checked with; empty when it is one.
std::string UpdateKeyProblem(const std::string& publicKeyPem);

// Whether the signature verifies for the file's content; the reason when it does not, or when
// the key or the file cannot be read.
TStatus VerifyInstallerSignature(const std::string& publicKeyPem, const std::string& path,
                                 std::string_view signature);

}  // namespace nelvo
