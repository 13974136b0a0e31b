// The bank's download server in small, for the update: HTTPS on 127.0.0.1 with a certificate from
// a CA made for the run (the program under test is told to trust only that CA), serving each path
// as the test lays it out. One path can be held: its request waits, unanswered, until the test
// lets it go, so that a test can look at the program in the middle of a download.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/E2eTlsServer.h"

namespace e2e {

class UpdateServer : public TlsTestServer {
public:
    UpdateServer();
    ~UpdateServer() override;

    // "https://127.0.0.1:<port>"
    std::string BaseURL() const;
    // Answers GET path with 200 and the body; other paths 404.
    void Serve(const std::string& path, const std::string& body);
    // Requests of that path wait until Release().
    void Hold(const std::string& path);
    void Release();
    // The paths requested so far, in order.
    std::vector<std::string> Requests() const;

private:
    std::string Answer(const std::string& head) override;

    mutable std::mutex lock_;
    std::condition_variable released_;
    std::map<std::string, std::string> routes_;
    std::string held_;
    std::vector<std::string> requests_;
};

}  // namespace e2e
