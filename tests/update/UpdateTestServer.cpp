#include "update/UpdateTestServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

#include "platform/PrivateFiles.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/TestOpenSsl.h"

namespace nelvo::test {

namespace {

// Turns a failed step into an exception whose message names the step, e.g. "update test PKI: key".
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("update test PKI: ") + what);
}

struct Issued {
    PKeyPtr key;
    X509Ptr certificate;
};

// A P-256 key and a certificate for it, valid for 30 days; self-signed when there is no issuer.
// With altNames it is a server's certificate, without a CA's.
Issued Issue(const std::string& commonName, const Issued* issuer, const char* altNames) {
    // Shared by every call in the run, so each certificate gets its own serial number; the
    // post-increment makes the first one 1.
    static std::atomic<long> serial{1};
    std::vector<CertificateExtension> extensions;
    // Whether altNames is given picks between a server certificate and a CA certificate.
    if (altNames)
        extensions = {{NID_basic_constraints, "CA:FALSE"},
                      {NID_subject_alt_name, altNames},
                      {NID_ext_key_usage, "serverAuth"}};
    else
        extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}};
    extensions.push_back({NID_subject_key_identifier, "hash"});
    extensions.push_back({NID_authority_key_identifier, "keyid:always"});
    Issued made;
    made.key = NewEcKey();
    Check(made.key != nullptr, "key");
    // 30 * 86400 is 2,592,000 seconds; without an issuer, null is passed for both the issuer
    // certificate and the issuer key.
    made.certificate = MakeCertificate(
        commonName, serial++, made.key.get(), issuer ? issuer->certificate.get() : nullptr,
        issuer ? issuer->key.get() : nullptr, 30 * 86400, extensions);
    return made;
}

TestIdentity IdentityOf(const Issued& issued) {
    return {PemText(issued.certificate.get()), PrivateKeyPem(issued.key.get())};
}

TestPki MakePki() {
    TestPki pki;
    const Issued ca = Issue("Update Test CA", nullptr, nullptr);
    // Not written to caFile, so a client that trusts only caFile refuses `untrusted`, even though
    // it names the same addresses as `server`.
    const Issued rogue = Issue("Update Test Rogue CA", nullptr, nullptr);
    pki.caPem = PemText(ca.certificate.get());
    pki.server = IdentityOf(Issue("127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost"));
    pki.otherName = IdentityOf(Issue("downloads.example", &ca, "DNS:downloads.example"));
    pki.untrusted = IdentityOf(Issue("127.0.0.1", &rogue, "IP:127.0.0.1,DNS:localhost"));
    // The file outlives every test of the run; the folder is the run's own.
    static TempDir folder;
    pki.caFile = folder / "update-ca.pem";
    WriteFile(pki.caFile, pki.caPem);
    return pki;
}

// Reads one object from PEM text through a memory BIO with a PEM_read_bio_* function; the result
// is null when the text does not parse, and the caller must free it.
template <class T, class Read>
T* FromPem(const std::string& text, Read read) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    T* value = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return value;
}

// SSL_write may send only part of the buffer, so this loops from `done` until every byte is out;
// any error returns false.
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

// P256 and OtherP256 each generate a fresh key, so they are two different keys of the same kind.
TestReleaseKey MakeReleaseKey(TestKeyKind kind) {
    PKeyPtr key;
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
    return {PublicKeyPem(key.get()), PrivateKeyPem(key.get())};
}

}  // namespace

const TestReleaseKey& ReleaseKey(TestKeyKind kind) {
    // Built once, in the listed order; indexing by the enum value assumes TestKeyKind runs 0 to 3
    // in that same order.
    static const TestReleaseKey keys[] = {
        MakeReleaseKey(TestKeyKind::P256), MakeReleaseKey(TestKeyKind::OtherP256),
        MakeReleaseKey(TestKeyKind::Rsa1024), MakeReleaseKey(TestKeyKind::Ed25519)};
    return keys[static_cast<int>(kind)];
}

std::string SignWith(const TestReleaseKey& key, const std::string& data) {
    PKeyPtr privateKey(FromPem<EVP_PKEY>(key.privatePem, PEM_read_bio_PrivateKey));
    Check(privateKey != nullptr, "release key");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::string signature;
    // The first EVP_DigestSign, with a null buffer, reports a maximum size; the buffer is sized to
    // it and the second call writes the signature and sets `size` to its real length.
    const bool ok =
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, privateKey.get()) == 1 &&
        EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1 &&
        (signature.resize(size), true) &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(context);
    Check(ok, "signature");
    // An ECDSA signature can be shorter than the maximum reported, so the string is trimmed to
    // what was written.
    signature.resize(size);
    return signature;
}

const TestPki& UpdatePki() {
    // A function-local static is initialised once even when tests call this from several threads.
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
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey keep their own references, so these
    // copies can be freed here.
    X509_free(certificate);
    EVP_PKEY_free(key);

    int error = 0;
    // Port 0 lets the system choose a free port, which is read back so that BaseURL can name it.
    listener_ = platform::ListenOnLocalhost(0, 0, error);
    port_ = platform::LocalPort(listener_.Handle());
    Check(listener_.Valid() && port_ != 0, "listener");
    acceptor_ = std::thread([this] { Accept(); });
}

TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard guard(lock_);
        // closing_ is set under the lock so that Accept and the stalled Serve threads see it
        // together with the notification.
        closing_ = true;
    }
    changed_.notify_all();
    // Wakes Accept at once instead of after its one-second wait.
    wake_.Signal();
    // The acceptor is joined first: only it appends to connections_, so the vector is complete
    // before the loop joins the connections.
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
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

// Counts every recorded request, not just new ones; returns false when the count is not reached
// within timeoutMs.
bool TestHttpsServer::WaitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

// Returns a copy, so the caller uses it without holding the lock; an unknown path gets a 404 with
// an HTML body.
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
        const platform::TWaitResult waited =
            platform::WaitSocketOrWake(listener_.Handle(), wake_, 1000);
        {
            std::lock_guard guard(lock_);
            // Checked after every wake or timeout, so the loop ends within about a second even
            // without Signal.
            if (closing_) return;
        }
        if (waited != platform::TWaitResult::Ready) continue;
        int error = 0;
        platform::TSocket connection = platform::AcceptConnection(listener_.Handle(), error);
        if (!connection.Valid()) continue;
        // The lambda's call operator is const, so a socket captured directly could not be moved
        // into Serve; through the shared_ptr it can.
        connections_.emplace_back([this, owned = std::make_shared<platform::TSocket>(
                                             std::move(connection))] { Serve(std::move(*owned)); });
    }
}

// One connection: the handshake, one request, one answer. A client that refuses the certificate
// ends the handshake, and nothing is recorded.
void TestHttpsServer::Serve(platform::TSocket connection) {
    platform::ScopedSigPipeBlock noSigPipe;  // a client that gave up must not end the run
    MakeBlocking(connection.Handle());
    // A client that connects but sends nothing keeps this thread for five seconds at most.
    SetReceiveTimeout(connection.Handle(), std::chrono::seconds(5));
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, static_cast<int>(connection.Handle()));
    std::string request;
    if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        // Reads until the blank line that ends the headers, or 64 KiB; a request body is never
        // read.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The path lies between the first two spaces: "GET /a.json HTTP/1.1" gives "/a.json". After a
    // failed handshake the request is empty, so nothing is recorded or answered.
    const std::size_t pathStart = request.find(' ');
    const std::size_t pathEnd =
        pathStart == std::string::npos ? pathStart : request.find(' ', pathStart + 1);
    if (pathEnd != std::string::npos) {
        const std::string path = request.substr(pathStart + 1, pathEnd - pathStart - 1);
        const TestResponse response = Find(path);
        {
            std::lock_guard guard(lock_);
            // Recorded before the answer is sent, so a waiting test sees the request even if the
            // client breaks off.
            requests_.push_back(path);
        }
        changed_.notify_all();
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           ReasonPhrase(response.status) + "\r\nConnection: close\r\n";
        // contentLength false sends a body with no length; a 204 never gets one.
        if (response.contentLength && response.status != 204)
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        for (const std::string& line : response.headers) head += line + "\r\n";
        head += "\r\n";
        // With stallAfter 10 and a 100-byte body, the head announces 100 bytes but only 10 are
        // sent, and the connection stays open until the server closes.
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
}

int ClosedPort() {
    int error = 0;
    // A port the system just handed out, closed again: connections to it are refused.
    const platform::TSocket probe = platform::ListenOnLocalhost(0, 0, error);
    // Only the port number is kept, so the listening socket does not outlive this function.
    return platform::LocalPort(probe.Handle());
}

}  // namespace nelvo::test
