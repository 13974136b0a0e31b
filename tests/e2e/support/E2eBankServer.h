// A bank's web site in small: an HTTPS server on a loopback port that serves one page under a
// host name of its own, with a certificate from a CA made for the run (which the test's browser
// profile is told to trust).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class BankServer {
public:
    // Serves `page` (HTML) at "/" for https://<hostName>:<Port()>.
    BankServer(const std::string& hostName, const std::string& page);
    ~BankServer();
    BankServer(const BankServer&) = delete;
    BankServer& operator=(const BankServer&) = delete;

    int Port() const { return port_; }
    std::string Origin() const;
    const std::string& CaPem() const { return caPem_; }
    // Request lines received so far.
    std::vector<std::string> Requests() const;

private:
    void Serve();
    void ServeOne(int fd);

    std::string hostName_;
    std::string page_;
    std::string caPem_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};

}  // namespace e2e
