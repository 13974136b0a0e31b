// A bank's web site in small: an HTTPS server on a loopback port that serves one page under a
// host name of its own, with a certificate from a CA made for the run (which the test's browser
// profile is told to trust).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/E2eTlsServer.h"

namespace e2e {

class BankServer : public TlsTestServer {
public:
    // Serves `page` (HTML) at "/" for https://<hostName>:<Port()>.
    BankServer(const std::string& hostName, const std::string& page);
    ~BankServer() override;

    std::string Origin() const;
    // Request lines received so far.
    std::vector<std::string> Requests() const;

private:
    std::string Answer(const std::string& head) override;

    std::string hostName_;
    std::string page_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};

}  // namespace e2e
