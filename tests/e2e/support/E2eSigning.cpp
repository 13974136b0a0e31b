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

namespace e2e {

namespace {

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

BioPtr MemoryBio(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

X509Ptr ReadPem(const std::string& pem) {
    return X509Ptr(PEM_read_bio_X509(MemoryBio(pem).get(), nullptr, nullptr, nullptr));
}

std::string OpenSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += std::string(line) + "; ";
    }
    return text;
}

}  // namespace

DemoKeys MakeDemoKeyStore(const Sandbox& sandbox) {
    const ToolRun demo =
        RunTool({NELVO_KEYTOOL_PROGRAM, "demo"}, sandbox.Environment(), Scaled(60s));
    if (demo.code != 0)
        throw std::runtime_error("nelvo-keytool demo failed (" + std::to_string(demo.code) +
                                 "):\n" + demo.output);
    const std::string store = sandbox.Home() + "/.local/share/NelvoPlugin";
    DemoKeys keys;
    keys.caPem = ReadFile(store + "/authorities/NelvoDemoCA/certificate.pem");
    keys.userPem = ReadFile(store + "/keys/NelvoDemoUser/certificate.pem");
    X509Ptr user = ReadPem(keys.userPem);
    if (!user || !ReadPem(keys.caPem))
        throw std::runtime_error("the demo key store lacks its certificates:\n" + demo.output);
    unsigned char* der = nullptr;
    const int size = i2d_X509(user.get(), &der);
    keys.userBase64 = Base64Encode(std::string(reinterpret_cast<char*>(der), size > 0 ? size : 0));
    OPENSSL_free(der);
    return keys;
}

std::string Base64Encode(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string Base64Decode(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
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
    if (!reply.handshake) return std::nullopt;
    return ParseReply(reply.bytes);
}

std::string RefusedBody() {
    return ErrorBody(100, "Пользователь отказал в доступе к ключам");
}

::testing::AssertionResult CmsVerifies(const std::string& signature, const std::string& content,
                                       const DemoKeys& keys) {
    X509Ptr ca = ReadPem(keys.caPem);
    X509Ptr user = ReadPem(keys.userPem);
    const auto* cursor = reinterpret_cast<const unsigned char*>(signature.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms) return ::testing::AssertionFailure() << "not a CMS structure";
    if (CMS_is_detached(cms.get()) != 1) return ::testing::AssertionFailure() << "not detached";
    StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca.get());
    BioPtr data = MemoryBio(content);
    if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1)
        return ::testing::AssertionFailure() << "CMS_verify: " << OpenSslErrors();
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(infos) != 1)
        return ::testing::AssertionFailure() << sk_CMS_SignerInfo_num(infos) << " signers";
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    if (CMS_SignerInfo_cert_cmp(info, user.get()) != 0)
        return ::testing::AssertionFailure() << "signed by another certificate";
    if (CMS_signed_get_attr_by_NID(info, NID_id_smime_aa_signingCertificateV2, -1) < 0)
        return ::testing::AssertionFailure() << "no signing-certificate-v2 attribute (CAdES-BES)";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PlainVerifies(const std::string& signature, const std::string& content,
                                         const DemoKeys& keys) {
    X509Ptr user = ReadPem(keys.userPem);
    MdCtxPtr context(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr,
                             X509_get0_pubkey(user.get())) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(content.data()),
                         content.size()) != 1)
        return ::testing::AssertionFailure() << "EVP_DigestVerify: " << OpenSslErrors();
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
