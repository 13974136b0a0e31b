#include "support/E2eBankServer.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace e2e {

namespace {

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;

KeyPtr NewKey() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate valid from an hour ago for a day; self-signed when no issuer is given.
X509Ptr MakeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, long serial, bool authority,
                        const std::string& dnsName) {
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    if (authority) {
        AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(certificate.get(), signer, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
        AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign a test certificate");
    return certificate;
}

std::string Pem(X509* certificate) {
    std::unique_ptr<BIO, Freer<BIO_free>> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

BankServer::BankServer(const std::string& hostName, const std::string& page)
    : hostName_(hostName), page_(page) {
    KeyPtr caKey = NewKey();
    KeyPtr key = NewKey();
    if (!caKey || !key) throw std::runtime_error("cannot make test keys");
    X509Ptr ca = MakeCertificate("E2E Bank Test CA", caKey.get(), nullptr, nullptr, 1, true, {});
    X509Ptr leaf = MakeCertificate(hostName, key.get(), ca.get(), caKey.get(), 2, false, hostName);
    caPem_ = Pem(ca.get());

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    context_ = ctx;
    if (!ctx || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
        SSL_CTX_add1_chain_cert(ctx, ca.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        throw std::runtime_error("cannot set up the bank's TLS");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        SSL_CTX_free(ctx);
        throw std::runtime_error("the bank cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

BankServer::~BankServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string BankServer::Origin() const {
    return "https://" + hostName_ + ":" + std::to_string(port_);
}

std::vector<std::string> BankServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// A thread a connection: a browser keeps spare connections open without a request on them.
void BankServer::Serve() {
    std::vector<std::thread> connections;
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections.emplace_back([this, fd] {
            ServeOne(fd);
            ::close(fd);
        });
    }
    for (auto& t : connections) t.join();
}

// One request a connection, answered and closed; the browser opens a new one for the next.
void BankServer::ServeOne(int fd) {
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        int n;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
               (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            head.append(buffer, static_cast<std::size_t>(n));
        const std::string line = head.substr(0, head.find("\r\n"));
        if (!line.empty()) {
            std::lock_guard guard(lock_);
            requests_.push_back(line);
        }
        const bool page = line.rfind("GET / ", 0) == 0;
        const std::string body = page ? page_ : "not here";
        const std::string reply =
            std::string(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
            "Content-Type: " + (page ? "text/html; charset=utf-8" : "text/plain") +
            "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace e2e
