/*
 * Starts serving as soon as it is built. Answer records each request line under the lock that
 * Requests also takes, so the list can be read while connections arrive. Only a GET of the root
 * gets the page.
 */
#include "support/E2eBankServer.h"

namespace e2e {

BankServer::BankServer(const std::string& hostName, const std::string& page)
    : TlsTestServer("E2E Bank Test CA", hostName, "DNS:" + hostName, "the bank"),
      hostName_(hostName),
      page_(page) {
    Start();
}

BankServer::~BankServer() {
    Stop();
}

std::string BankServer::Origin() const {
    return "https://" + hostName_ + ":" + std::to_string(Port());
}

std::vector<std::string> BankServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// The page at "/", "not here" for anything else.
std::string BankServer::Answer(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    if (!line.empty()) {
        std::lock_guard guard(lock_);
        requests_.push_back(line);
    }
    // The rfind at 0 is a prefix test, and the space after the slash makes "GET /other" miss.
    const bool page = line.rfind("GET / ", 0) == 0;
    return Reply(page, page ? "text/html; charset=utf-8" : "text/plain", page ? page_ : "not here");
}

}  // namespace e2e
