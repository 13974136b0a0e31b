// A download server of the update tests' own: HTTPS on 127.0.0.1 with certificates from a test
// CA made for the run, answering each path as the test scripts it and recording what was asked.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Socket.h"

namespace nelvo::test {

// A certificate with its key, as PEM texts.
struct TestIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// The run's certificates, made once: a CA (its certificate also as a file to trust), a server
// certificate it issued for 127.0.0.1, one it issued for another name only, and one for
// 127.0.0.1 from a CA nobody trusts.
struct TestPki {
    std::string caPem;
    std::string caFile;
    TestIdentity server;
    TestIdentity otherName;
    TestIdentity untrusted;
};
const TestPki& UpdatePki();

// A throw-away release key made for the run, as PEM texts; the signature of a text with it is
// what `openssl dgst -sha256 -sign` makes of the same bytes.
struct TestReleaseKey {
    std::string publicPem;
    std::string privatePem;
};
enum class TestKeyKind { P256, OtherP256, Rsa1024, Ed25519 };
const TestReleaseKey& ReleaseKey(TestKeyKind kind = TestKeyKind::P256);
std::string SignWith(const TestReleaseKey& key, const std::string& data);

// How the server answers one path.
struct TestResponse {
    TestResponse(int status_ = 200, std::string body_ = {}, std::vector<std::string> headers_ = {},
                 bool contentLength_ = true)
        : status(status_),
          body(std::move(body_)),
          headers(std::move(headers_)),
          contentLength(contentLength_) {}
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines, without line ends
    bool contentLength = true;         // false: the body ends with the connection
    // When set: the headers and this many bytes of the body go out, then the connection is held
    // open, silent, until the server ends.
    long stallAfter = -1;
};

class TestHttpsServer {
public:
    explicit TestHttpsServer(const TestIdentity& identity = UpdatePki().server);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // Unrouted paths answer 404.
    void Route(const std::string& path, TestResponse response);
    std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }
    // The paths of the requests read so far, in order.
    std::vector<std::string> Requests() const;
    // Waits until that many requests were read; false after the timeout.
    bool WaitForRequests(std::size_t count, int timeoutMs = 5000) const;

private:
    void Accept();
    void Serve(platform::TSocket connection);
    TestResponse Find(const std::string& path) const;

    SSL_CTX* context_ = nullptr;
    platform::TSocket listener_;
    platform::TWakeSignal wake_;  // ends the accept loop
    int port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<std::string, TestResponse> routes_;
    std::vector<std::string> requests_;
    bool closing_ = false;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

}  // namespace nelvo::test
