// A small HTTPS server for the tests: a loopback port, a certificate for one name (a host name,
// or an IP address) from a CA made for the run, a thread a connection (browsers keep spare
// connections open without a request on them), one request a connection, answered and closed.
// What a request is answered with is the subclass's.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace e2e {

class TlsTestServer {
public:
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    int Port() const { return port_; }
    const std::string& CaPem() const { return caPem_; }

protected:
    // subjectAltName is "DNS:<name>" or "IP:<address>"; who says who is failing to listen.
    TlsTestServer(const std::string& caName, const std::string& name,
                  const std::string& subjectAltName, const std::string& who);
    virtual ~TlsTestServer();

    // Starts accepting; the subclass calls it last in its constructor.
    void Start();
    // Stops accepting and waits for every connection; the subclass calls it first in its
    // destructor (its Answer must not run on a half-destroyed object).
    void Stop();
    bool Stopping() const { return stop_; }

    // The whole reply to the request whose head (request line and headers) came; may wait.
    virtual std::string Answer(const std::string& head) = 0;

    // "HTTP/1.1 <status>", the content type and length, no caching, close; then the body.
    static std::string Reply(bool found, const std::string& contentType, const std::string& body);

private:
    void Accept();
    void ServeOne(int fd);

    std::string caPem_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace e2e
