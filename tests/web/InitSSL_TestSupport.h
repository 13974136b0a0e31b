// Fixtures of the TLS tests: a private configuration and temporary folder, the host log as a
// list of lines, and a loopback TCP connection with an OpenSSL client on the other end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/U_LogFile.h"
#include "platform/Socket.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "web/U_InitSSL.h"

namespace nelvo::test {

using SslLogLine = LogLine;
using TSslLineLoger = TLogLineLoger;

// Every test runs with its own configuration folder (the material) and temporary folder, and
// leaves no temporary file behind.
// What a CA command did: whether it succeeded, and what it told the user either way.
struct TCaRun {
    bool ok = false;
    std::string said;
};
inline TCaRun RunCa(const TResult<std::string>& done) {
    return {done.Ok(), done ? *done : done.Error()};
}

// The variable that names the user's configuration home: the roaming application data on
// Windows, XDG's on Linux.
#ifdef _WIN32
inline constexpr const char* kConfigHomeVariable = "APPDATA";
#else
inline constexpr const char* kConfigHomeVariable = "XDG_CONFIG_HOME";
#endif

class SslTest : public ::testing::Test {
protected:
    SslTest()
        : config_(kConfigHomeVariable, (dir_ / "config").c_str()),
          temp_("TMPDIR", (dir_ / "tmp").c_str()) {
        auto loger = std::make_unique<TSslLineLoger>();
        loger_ = loger.get();
        logInstall_.emplace(std::move(loger));
    }
    ~SslTest() override { ClearTempFiles(); }

    std::vector<SslLogLine> Lines() const { return loger_->Lines(); }
    bool Logged(const std::string& message, bool error = false) const;
    // The first line that starts with the text; fails the test when there is none.
    SslLogLine LineStartingWith(const std::string& text) const;
    // The run's temporary files ("nelvo-tls-*/TMP*.tmp").
    std::vector<std::string> TempFiles() const;

    TempDir dir_;

private:
    ScopedEnv config_;
    ScopedEnv temp_;
    TSslLineLoger* loger_;
    std::optional<TScopedHostLoger> logInstall_;
};

// A connected pair of TCP sockets on 127.0.0.1; both ends closed with the object.
class TLoopback {
public:
    TLoopback();
    TLoopback(const TLoopback&) = delete;
    TLoopback& operator=(const TLoopback&) = delete;

    platform::SocketHandle Server() const { return server_.Handle(); }
    platform::SocketHandle Client() const { return client_.Handle(); }
    // Ends the connection in both directions, so that a waiting client returns.
    void ShutdownServer();

private:
    platform::TSocket server_;
    platform::TSocket client_;
};

// How the client side behaves.
struct ClientPlan {
    std::string caPem;       // trusted CA; empty: the system's default store only
    std::string expectName;  // host name or IP address the certificate must match
    bool sendPlainHttp = false;
    bool sendNothing = false;
    // When set, the client speaks this protocol version alone (TLS1_1_VERSION, ...), with every
    // security level restriction of its own lifted, so that only the server can refuse it.
    int version = 0;
};

struct ClientOutcome {
    bool handshake = false;
    long verifyResult = -1;
    std::string received;  // what the server sent after the handshake
};

// Runs the client on its own thread; Join returns what it saw.
class TSslClient {
public:
    // request: sent after the handshake, when there is one.
    TSslClient(platform::SocketHandle fd, ClientPlan plan, std::string request = {});
    ~TSslClient();
    ClientOutcome Join();

private:
    ClientOutcome outcome_;
    std::thread thread_;
};

const std::string& Text(const TsslTexts& texts, TsslResource resource);

}  // namespace nelvo::test
