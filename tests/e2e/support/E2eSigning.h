// The signing side of the desktop and browser tests: a demo key store made by nelvo-keytool in a
// sandbox, the HTTPS requests a bank page sends, and signatures checked by OpenSSL directly
// against the demo CA (never by our own plugin).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/E2eHost.h"
#include "support/E2eNet.h"

namespace e2e {

struct DemoKeys {
    std::string caPem;
    std::string userPem;
    std::string userBase64;  // the DER form, as a page sends it in X509data
};

// Runs `nelvo-keytool demo` with the sandbox's environment, so that the key store lies in the
// sandbox's user folders where the program's plugin looks for it.
DemoKeys MakeDemoKeyStore(const Sandbox& sandbox);

std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);  // empty when it is not Base64

// The reply of a trusted bank page's POST of a JSON body over HTTPS; nothing when none came.
std::optional<HttpReply> PostJson(int httpsPort, const std::string& caFile, const std::string& path,
                                  const std::string& body, std::chrono::milliseconds timeout);

// The body of a refused question.
std::string RefusedBody();

// A detached CMS signature over content that OpenSSL verifies against the CA alone, made by the
// user's certificate and carrying the CAdES-BES signed attributes.
::testing::AssertionResult CmsVerifies(const std::string& signature, const std::string& content,
                                       const DemoKeys& keys);
// A bare RSA PKCS#1 v1.5 signature over the SHA-256 digest of content.
::testing::AssertionResult PlainVerifies(const std::string& signature, const std::string& content,
                                         const DemoKeys& keys);

}  // namespace e2e
