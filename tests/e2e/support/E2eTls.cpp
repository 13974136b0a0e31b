/*
 * Sends one request to the local service over TLS and gathers the reply until the peer ends the
 * connection. TlsExchange builds a client context that trusts the given CA file, connects to the
 * service host name with send and receive timeouts, and requires the certificate to name that
 * host. The returned TlsReply tells a failed handshake, a write or read error, a timeout and a
 * close apart.
 */
#include "support/E2eTls.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>

#include "support/E2eHost.h"
#include "support/E2eNet.h"
#include "support/TestOpenSsl.h"

namespace e2e {

namespace {

using nelvo::test::OpenSslErrors;
using nelvo::test::SslCtxPtr;
using nelvo::test::SslPtr;

struct AddrFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The service host name must resolve to the loopback address, as it does for browsers.
Fd ConnectServiceHost(int port, std::chrono::milliseconds timeout, std::string& error) {
    addrinfo hints{};
    // IPv4 only, and only the first address returned is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(kServiceHost, service.c_str(), &hints, &raw); rc != 0) {
        error = std::string("cannot resolve ") + kServiceHost + ": " + gai_strerror(rc);
        return {};
    }
    std::unique_ptr<addrinfo, AddrFree> list(raw);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{};
    // The timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs. With
    // these set, a blocked read or write fails with EAGAIN instead of waiting without end, which
    // TlsExchange reports as a timeout.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.Get(), list->ai_addr, list->ai_addrlen) != 0) {
        error = "connection refused";
        return {};
    }
    return fd;
}

SslCtxPtr ClientContext(const std::string& caFile, std::string& error) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        error = "SSL_CTX_new: " + OpenSslErrors();
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Peer verification with no callback makes the handshake fail on a certificate that does not
    // chain to a loaded CA; an empty caFile loads none here.
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        error = "cannot load CA " + caFile + ": " + OpenSslErrors();
        return nullptr;
    }
    return ctx;
}

}  // namespace

TlsReply TlsExchange(int port, const std::string& caFile, std::string_view request,
                     std::chrono::milliseconds timeout) {
    TlsReply reply;
    auto ctx = ClientContext(caFile, reply.error);
    if (!ctx) return reply;
    Fd fd = ConnectServiceHost(port, timeout, reply.error);
    if (!fd.Valid()) return reply;

    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.Get());
    SSL_set_tlsext_host_name(ssl.get(), kServiceHost);
    SSL_set1_host(ssl.get(), kServiceHost);  // the certificate must name the service host
    // Clears leftover errors so OpenSslErrors reports only those of this handshake.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        const long verify = SSL_get_verify_result(ssl.get());
        reply.error = "handshake failed: " + OpenSslErrors();
        if (verify != X509_V_OK)
            reply.error += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return reply;
    }
    // Marks that a connection was set up; PostJson returns a reply only when this is set.
    reply.handshake = true;

    size_t written = 0;
    // SSL_write_ex can report fewer bytes than asked, so the loop sends the rest until the whole
    // request is out.
    while (written < request.size()) {
        size_t n = 0;
        if (SSL_write_ex(ssl.get(), request.data() + written, request.size() - written, &n) != 1) {
            reply.error = "write failed: " + OpenSslErrors();
            return reply;
        }
        written += n;
    }
    char buffer[16384];
    for (;;) {
        size_t n = 0;
        if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n) == 1) {
            reply.bytes.append(buffer, n);
            continue;
        }
        const int code = SSL_get_error(ssl.get(), 0);
        // The receive timeout surfaces as a system-call error with EAGAIN or EWOULDBLOCK; bytes
        // already read stay in the reply.
        if (code == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            reply.error = "timed out waiting for the reply";
            return reply;
        }
        // A peer that closes the socket without close_notify has still ended the reply: the
        // program closes the connection after one reply.
        reply.closed =
            code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL;
        if (!reply.closed) reply.error = "read failed (" + std::to_string(code) + ")";
        // Empties the queue so the errors of this read do not show up in a later OpenSslErrors
        // call on this thread.
        ERR_clear_error();
        return reply;
    }
}

}  // namespace e2e
