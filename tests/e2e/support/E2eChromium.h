// A headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe: the
// browser reads commands on descriptor 3 and writes replies and events on descriptor 4, each a
// JSON text ended by a NUL byte). Pages are opened, their scripts run and their DOM read; alert
// boxes are accepted as a user would, and their texts kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/E2eDesktop.h"

namespace e2e {

class Chromium {
public:
    using json = nlohmann::json;

    // The browser program on the PATH, or empty.
    static std::string Program();

    // env: the browser's environment (its HOME holds the NSS store it trusts).
    Chromium(const std::string& profileDir, const std::vector<std::string>& env,
             const std::vector<std::string>& extraArgs);
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // A command to the browser (no session) or to a page's session; the reply's result. Throws
    // on an error reply, on a time-out and when the browser is gone.
    json Call(const std::string& method, const json& params, const std::string& session = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Opens a new page at the URL and waits until it has loaded; answers its session.
    std::string OpenPage(const std::string& url);
    // The value of a script expression in the page (promises awaited). Throws when it raises.
    json Evaluate(const std::string& session, const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Texts of the alert boxes accepted so far, in order.
    std::vector<std::string> Alerts() const;
    // What the pages logged and raised, and the browser's output: for failure messages.
    std::string Diagnostics() const;

private:
    void Send(const json& message);
    void ReadLoop();
    void OnEvent(const json& message);

    std::string workDir_;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    Child process_;
    std::thread reader_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::mutex writeLock_;
    int nextId_ = 1;
    bool gone_ = false;
    std::map<int, json> replies_;
    std::vector<std::string> alerts_;
    std::vector<std::string> console_;
};

}  // namespace e2e
