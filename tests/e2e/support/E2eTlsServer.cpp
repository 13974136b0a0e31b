/*
 * Runs a throwaway HTTPS server on a kernel-chosen loopback port with a CA and leaf certificate
 * made in memory per instance. Start launches the accept loop, which gives each connection its own
 * thread that reads one request head, asks the subclass's Answer for the reply and closes. Stop
 * raises the shared flag; the accept thread joins every connection thread before it ends, so the
 * context and socket are freed only after all connections finish.
 */
#include "support/E2eTlsServer.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/TestOpenSsl.h"

namespace e2e {

namespace {

using nelvo::test::MakeCertificate;
using nelvo::test::NewEcKey;
using nelvo::test::PemText;
using nelvo::test::PKeyPtr;
using nelvo::test::X509Ptr;

// Certificate lifetime in seconds: 24 * 3600 = 86400.
constexpr long OneDay = 24 * 3600;

}  // namespace

TlsTestServer::TlsTestServer(const std::string& caName, const std::string& name,
                             const std::string& subjectAltName, const std::string& who) {
    PKeyPtr caKey = NewEcKey();
    PKeyPtr key = NewEcKey();
    if (!caKey || !key) throw std::runtime_error("cannot make test keys");
    // The CA is made with no issuer passed in; the leaf below is signed with the CA key and
    // carries the caller's subject alternative name, which clients match against the host they
    // dialled.
    X509Ptr ca = MakeCertificate(caName, 1, caKey.get(), nullptr, nullptr, OneDay,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    X509Ptr leaf = MakeCertificate(name, 2, key.get(), ca.get(), caKey.get(), OneDay,
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_alt_name, subjectAltName},
                                    {NID_authority_key_identifier, "keyid"}});
    // Only the CA's PEM is kept for clients to trust; the leaf and its key go into the context.
    caPem_ = PemText(ca.get());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    context_ = ctx;
    if (!ctx || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
        SSL_CTX_add1_chain_cert(ctx, ca.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        // A throwing constructor runs no destructor, so the context is freed here by hand.
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot set up the TLS of " + who);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 stays in the zeroed address so the kernel picks a free port, which getsockname reads
    // back into port_.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        SSL_CTX_free(ctx);
        throw std::runtime_error(who + " cannot listen");
    }
    port_ = ntohs(address.sin_port);
}

TlsTestServer::~TlsTestServer() {
    Stop();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsTestServer::Start() {
    thread_ = std::thread([this] { Accept(); });
}

void TlsTestServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::Reply(bool found, const std::string& contentType,
                                 const std::string& body) {
    return std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
           "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

void TlsTestServer::Accept() {
    std::vector<std::thread> connections;
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms poll limit lets the loop see stop_ soon after Stop sets it instead of
        // blocking in accept.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A thread per connection keeps an idle client from stalling the others; the thread closes
        // its socket after serving.
        connections.emplace_back([this, fd] {
            ServeOne(fd);
            ::close(fd);
        });
    }
    // Stop's join returns only after every connection thread, including any blocked in Answer, has
    // finished.
    for (auto& t : connections) t.join();
}

void TlsTestServer::ServeOne(int fd) {
    // Five-second timeouts make a read from a client that sends nothing fail rather than hold its
    // thread without end.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        int n;
        // Reads until the blank line ending the headers, 64 KiB, or a failed read; a body is not
        // read, and Answer gets whatever head came.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
               (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            head.append(buffer, static_cast<std::size_t>(n));
        const std::string reply = Answer(head);
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const int w =
                SSL_write(ssl, reply.data() + sent, static_cast<int>(reply.size() - sent));
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
        // Sends close_notify before the connection thread closes the socket.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace e2e
