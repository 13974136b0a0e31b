/*
 * Builds a demo key store with the keytool program inside a sandbox, posts JSON to the service
 * over TLS as a trusted page would, and checks signatures with OpenSSL against the demo
 * certificates. MakeDemoKeyStore comes first. It yields the DemoKeys whose PEM texts CmsVerifies
 * and PlainVerifies parse anew on each call. Each check turns a problem text from the shared
 * OpenSSL helpers into a gtest result.
 */
#include "support/E2eSigning.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "support/E2eDesktop.h"
#include "support/E2eFiles.h"
#include "support/E2eTls.h"
#include "support/TestOpenSsl.h"

namespace e2e {

namespace {

using nelvo::test::CmsSignatureProblem;
using nelvo::test::PlainSignatureProblem;
using nelvo::test::ReadPemCertificate;
using nelvo::test::X509Ptr;

::testing::AssertionResult Verified(const std::string& problem) {
    // An empty problem text is the only success; any other text becomes the failure message.
    if (problem.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << problem;
}

}  // namespace

DemoKeys MakeDemoKeyStore(const Sandbox& sandbox) {
    const ToolRun demo = RunTool(sandbox.CommandLineOf(KeytoolProgram(), {"demo"}),
                                 sandbox.Environment(), Scaled(60s));
    // A nonzero exit throws with the tool's output, so the store is not read after a failed run.
    if (demo.code != 0)
        throw std::runtime_error("nelvo-keytool demo failed (" + std::to_string(demo.code) +
                                 "):\n" + demo.output);
    const std::string store = sandbox.PluginDataDir();
    DemoKeys keys;
    keys.caPem = ReadFile(store + "/authorities/NelvoDemoCA/certificate.pem");
    keys.userPem = ReadFile(store + "/keys/NelvoDemoUser/certificate.pem");
    X509Ptr user = ReadPemCertificate(keys.userPem);
    // The CA is parsed only to prove it is present; its parsed form is dropped.
    if (!user || !ReadPemCertificate(keys.caPem))
        throw std::runtime_error("the demo key store lacks its certificates:\n" + demo.output);
    unsigned char* der = nullptr;
    const int size = i2d_X509(user.get(), &der);
    // i2d_X509 returns a negative size on failure, which is clamped to 0 so the Base64 text comes
    // out empty rather than the string being built with a negative length.
    keys.userBase64 = Base64Encode(std::string(reinterpret_cast<char*>(der), size > 0 ? size : 0));
    OPENSSL_free(der);
    return keys;
}

std::string Base64Encode(const std::string& bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes give 4*((5+2)/3)+1 = 9, and resizing to the returned 8 drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string Base64Decode(const std::string& text) {
    // EVP_DecodeBlock works on whole groups of four, so empty text or a length not divisible by 4
    // gives an empty result at once.
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    // Example: 8 characters ending in "==" decode to 6 bytes here, and the loop below takes off 2,
    // leaving 4.
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    bytes.resize(size);
    return bytes;
}

std::optional<HttpReply> PostJson(int httpsPort, const std::string& caFile, const std::string& path,
                                  const std::string& body, std::chrono::milliseconds timeout) {
    const std::string request =
        Request("POST", path,
                {std::string("Host: ") + kServiceHost + ":" + std::to_string(httpsPort),
                 std::string("Origin: ") + kTrustedOrigin, "Content-Type: application/json",
                 "Content-Length: " + std::to_string(body.size())},
                body);
    const TlsReply reply = TlsExchange(httpsPort, caFile, request, timeout);
    // Only a failed handshake gives nothing; a reply cut short by a write failure or a timeout
    // still goes to ParseReply with the bytes that arrived.
    if (!reply.handshake) return std::nullopt;
    return ParseReply(reply.bytes);
}

std::string RefusedBody() {
    return ErrorBody(100, "Пользователь отказал в доступе к ключам");
}

::testing::AssertionResult CmsVerifies(const std::string& signature, const std::string& content,
                                       const DemoKeys& keys) {
    X509Ptr ca = ReadPemCertificate(keys.caPem);
    X509Ptr user = ReadPemCertificate(keys.userPem);
    return Verified(CmsSignatureProblem(signature, content, ca.get(), user.get()));
}

::testing::AssertionResult PlainVerifies(const std::string& signature, const std::string& content,
                                         const DemoKeys& keys) {
    X509Ptr user = ReadPemCertificate(keys.userPem);
    return Verified(PlainSignatureProblem(signature, content, user.get()));
}

}  // namespace e2e
