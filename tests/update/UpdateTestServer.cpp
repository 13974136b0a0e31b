#include "update/UpdateTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/PrivateFiles.h"
#include "support/TempDir.h"

namespace nelvo::test {

namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("update test PKI: ") + what);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Issued {
    KeyPtr key;
    CertPtr certificate;
};

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, value);
    X509_EXTENSION_free(extension);
}

// A P-256 key and a certificate for it; self-signed when there is no issuer.
Issued Issue(const std::string& commonName, const Issued* issuer, const char* altNames) {
    Issued made;
    made.key.reset(EVP_EC_gen("P-256"));
    Check(made.key != nullptr, "key");
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    X509_set_version(certificate, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_subject_name(certificate, name);
    X509_set_issuer_name(certificate,
                         issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
    X509_NAME_free(name);
    X509_set_pubkey(certificate, made.key.get());
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30 * 86400);
    X509* signer = issuer ? issuer->certificate.get() : certificate;
    if (altNames) {
        AddExtension(certificate, signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(certificate, signer, NID_subject_alt_name, altNames);
        AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    } else {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
    AddExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(certificate, issuer ? issuer->key.get() : made.key.get(), EVP_sha256()) > 0,
          "sign");
    return made;
}

std::string Pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string Pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

TestIdentity IdentityOf(const Issued& issued) {
    return {Pem(issued.certificate.get()), Pem(issued.key.get())};
}

TestPki MakePki() {
    TestPki pki;
    const Issued ca = Issue("Update Test CA", nullptr, nullptr);
    const Issued rogue = Issue("Update Test Rogue CA", nullptr, nullptr);
    pki.caPem = Pem(ca.certificate.get());
    pki.server = IdentityOf(Issue("127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost"));
    pki.otherName = IdentityOf(Issue("downloads.example", &ca, "DNS:downloads.example"));
    pki.untrusted = IdentityOf(Issue("127.0.0.1", &rogue, "IP:127.0.0.1,DNS:localhost"));
    // The file outlives every test of the run; the folder is the run's own.
    static TempDir folder;
    pki.caFile = folder / "update-ca.pem";
    WriteFile(pki.caFile, pki.caPem);
    return pki;
}

template <class T, class Read>
T* FromPem(const std::string& text, Read read) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    T* value = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return value;
}

bool SendAll(SSL* ssl, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

namespace {

std::string PublicPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

TestReleaseKey MakeReleaseKey(TestKeyKind kind) {
    KeyPtr key;
    switch (kind) {
        case TestKeyKind::P256:
        case TestKeyKind::OtherP256:
            key.reset(EVP_EC_gen("P-256"));
            break;
        case TestKeyKind::Rsa1024:
            key.reset(EVP_RSA_gen(1024));
            break;
        case TestKeyKind::Ed25519:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
            break;
    }
    Check(key != nullptr, "release key");
    return {PublicPem(key.get()), Pem(key.get())};
}

}  // namespace

const TestReleaseKey& ReleaseKey(TestKeyKind kind) {
    static const TestReleaseKey keys[] = {
        MakeReleaseKey(TestKeyKind::P256), MakeReleaseKey(TestKeyKind::OtherP256),
        MakeReleaseKey(TestKeyKind::Rsa1024), MakeReleaseKey(TestKeyKind::Ed25519)};
    return keys[static_cast<int>(kind)];
}

std::string SignWith(const TestReleaseKey& key, const std::string& data) {
    KeyPtr privateKey(FromPem<EVP_PKEY>(key.privatePem, PEM_read_bio_PrivateKey));
    Check(privateKey != nullptr, "release key");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::string signature;
    const bool ok =
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, privateKey.get()) == 1 &&
        EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1 &&
        (signature.resize(size), true) &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(context);
    Check(ok, "signature");
    signature.resize(size);
    return signature;
}

const TestPki& UpdatePki() {
    static const TestPki pki = MakePki();
    return pki;
}

TestHttpsServer::TestHttpsServer(const TestIdentity& identity) {
    context_ = SSL_CTX_new(TLS_server_method());
    Check(context_ != nullptr, "context");
    X509* certificate = FromPem<X509>(identity.certificatePem, PEM_read_bio_X509);
    EVP_PKEY* key = FromPem<EVP_PKEY>(identity.keyPem, PEM_read_bio_PrivateKey);
    Check(certificate && key && SSL_CTX_use_certificate(context_, certificate) == 1 &&
              SSL_CTX_use_PrivateKey(context_, key) == 1,
          "server identity");
    X509_free(certificate);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(listener_ >= 0 &&
              ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 16) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listener");
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { Accept(); });
}

TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(wake_);
    ::close(listener_);
    SSL_CTX_free(context_);
}

void TestHttpsServer::Route(const std::string& path, TestResponse response) {
    std::lock_guard guard(lock_);
    routes_[path] = std::move(response);
}

std::vector<std::string> TestHttpsServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

bool TestHttpsServer::WaitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

TestResponse TestHttpsServer::Find(const std::string& path) const {
    std::lock_guard guard(lock_);
    const auto found = routes_.find(path);
    if (found != routes_.end()) return found->second;
    TestResponse missing;
    missing.status = 404;
    missing.body = "<html><body>Not Found</body></html>";
    return missing;
}

void TestHttpsServer::Accept() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

// One connection: the handshake, one request, one answer. A client that refuses the certificate
// ends the handshake, and nothing is recorded.
void TestHttpsServer::Serve(int fd) {
    platform::ScopedSigPipeBlock noSigPipe;  // a client that gave up must not end the run
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    std::string request;
    if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::size_t pathStart = request.find(' ');
    const std::size_t pathEnd =
        pathStart == std::string::npos ? pathStart : request.find(' ', pathStart + 1);
    if (pathEnd != std::string::npos) {
        const std::string path = request.substr(pathStart + 1, pathEnd - pathStart - 1);
        const TestResponse response = Find(path);
        {
            std::lock_guard guard(lock_);
            requests_.push_back(path);
        }
        changed_.notify_all();
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           ReasonPhrase(response.status) + "\r\nConnection: close\r\n";
        if (response.contentLength && response.status != 204)
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        for (const std::string& line : response.headers) head += line + "\r\n";
        head += "\r\n";
        const std::string body =
            response.stallAfter >= 0
                ? response.body.substr(0, static_cast<std::size_t>(response.stallAfter))
                : response.body;
        if (SendAll(ssl, head) && SendAll(ssl, body) && response.stallAfter >= 0) {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [this] { return closing_; });
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);  // bound but never listening: connections are refused
    return ntohs(address.sin_port);
}

}  // namespace nelvo::test
