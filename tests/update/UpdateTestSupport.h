// The fixture of the update tests: the update state reset around each test, the host log as a
// list of lines, the notices the update shows, a folder of the test's own for the downloads, a
// clock the test moves, and the files that stand in for the installer and the running program.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpsClient.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "update/U_AutoUpdate.h"
#include "update/U_AutoUpdate_Thread.h"
#include "update/UpdateTestServer.h"

namespace nelvo::test {

// Stamped 4.1.101.0: accepted for the manifest version 3.4.1.101 ("3." goes in front).
inline const std::string InstallerFile = NELVO_TEST_INSTALLER;
// Stamped 3.4.1.100: the running version of the thread tests.
inline const std::string ProgramFile = NELVO_TEST_PROGRAM;

inline std::string Manifest(const std::string& version) {
    return R"({"minimalNelvoPluginVersion":")" + version + R"("})";
}

inline const std::string ManifestPath = "/win-download/NelvoPluginUpdateManifest.json";
inline const std::string InstallerPath = "/win-download/NelvoPluginSetupZRB.exe";
inline const std::string SignaturePath = InstallerPath + ".sig";

// The server offers the installer and, beside it, its signature with the run's release key.
inline void ServeInstaller(TestHttpsServer& server, const std::string& bytes) {
    server.Route(InstallerPath, {200, bytes});
    server.Route(SignaturePath, {200, SignWith(ReleaseKey(), bytes)});
}

// Waits until the condition holds; false after the timeout.
template <class F>
bool Eventually(F condition, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A steady clock that moves only when the test moves it, and counts how often it was read: the
// update thread reads it once per turn of its loop, so a count reached means the turns before it
// are complete.
class TestClock {
public:
    TUpdateClock Function() {
        return [this] {
            std::lock_guard guard(lock_);
            ++reads_;
            read_.notify_all();
            return now_;
        };
    }
    void Advance(std::chrono::milliseconds step) {
        std::lock_guard guard(lock_);
        now_ += step;
    }
    std::size_t Reads() const {
        std::lock_guard guard(lock_);
        return reads_;
    }
    // Waits until the clock was read `more` times after this call.
    bool WaitForReads(std::size_t more, int timeoutMs = 5000) {
        std::unique_lock lock(lock_);
        return WaitUntilLocked(lock, reads_ + more, timeoutMs);
    }
    // Waits until the clock was read `total` times since it was made.
    bool WaitUntilRead(std::size_t total, int timeoutMs = 5000) {
        std::unique_lock lock(lock_);
        return WaitUntilLocked(lock, total, timeoutMs);
    }

private:
    bool WaitUntilLocked(std::unique_lock<std::mutex>& lock, std::size_t target, int timeoutMs) {
        return read_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return reads_ >= target; });
    }

    mutable std::mutex lock_;
    std::condition_variable read_;
    std::size_t reads_ = 0;
    std::chrono::steady_clock::time_point now_ =
        std::chrono::steady_clock::time_point() + std::chrono::hours(24 * 365);
};

// Whether the system's HTTPS client completes an exchange with a test server of ours, asked once
// a run. Wine's WinHTTP fails the handshake with it (secure channel error 12157), so where Wine
// stands in for Windows the tests that download are skipped; on Windows they run.
inline const std::string& HttpsClientTrouble() {
    static const std::string trouble = [] {
        TestHttpsServer server;
        server.Route("/probe", {200, "ok"});
        platform::HttpsGet get;
        get.url = server.BaseURL() + "/probe";
        get.caFile = UpdatePki().caFile;
        get.connectTimeout = std::chrono::seconds(10);
        get.totalTimeout = std::chrono::seconds(20);
        get.maxBytes = 100;
        const platform::HttpsResult result = platform::DownloadHttps(
            get, [](std::string_view) { return std::string(); }, [] { return false; });
        return result.outcome == platform::HttpsOutcome::Answered && result.status == 200
                   ? std::string()
                   : "the system's HTTPS client cannot reach a test server here: " + result.error;
    }();
    return trouble;
}

// Opens a test that needs a completed HTTPS exchange.
#define NELVO_SKIP_WITHOUT_HTTPS_CLIENT() \
    if (!HttpsClientTrouble().empty()) GTEST_SKIP() << HttpsClientTrouble()

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() {
        UpdateInProgress = false;
        LastUpdateError = TAutoUpdateError::errNone;
        SetUpdateNoticeHook([this](const TUpdateNotice& notice) {
            std::lock_guard guard(noticeLock_);
            notices_.push_back(notice);
        });
    }
    ~UpdateTest() override {
        SetUpdateNoticeHook(nullptr);
        UpdateInProgress = false;
        LastUpdateError = TAutoUpdateError::errNone;
    }

    // A configuration for the server: its CA trusted, the downloads in the test's folder, the
    // running version 3.4.1.100, and short waits.
    TUpdateConfig ConfigFor(const TestHttpsServer& server) const {
        TUpdateConfig config;
        config.ServerURL = server.BaseURL();
        config.CAFile = UpdatePki().caFile;
        config.PublicKeyPEM = ReleaseKey().publicPem;
        config.DownloadFolder = Folder();
        config.ProgramFile = ProgramFile;
        config.PollInterval = std::chrono::milliseconds(1);
        config.ConnectTimeoutSeconds = 5;
        config.LowSpeedSeconds = 5;
        return config;
    }

    std::string Folder() const { return dir_ / "updates"; }
    std::string InFolder(const std::string& name) const { return dir_ / ("updates/" + name); }
    // The names in the download folder, sorted; empty when it does not exist.
    std::vector<std::string> FolderFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The update's own lines ("AutoUpdate..."), in order; the traces of the JSON reader left out.
    std::vector<std::string> UpdateLines() const {
        std::vector<std::string> lines;
        for (const LogLine& line : log_.Lines())
            if (line.message.rfind("AutoUpdate", 0) == 0) lines.push_back(line.message);
        return lines;
    }
    bool Logged(const std::string& message) const {
        const auto lines = UpdateLines();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
    // Whether a line was logged as an error (level 0).
    bool LoggedAsError(const std::string& message) const {
        for (const LogLine& line : log_.Lines())
            if (line.message == message) return line.error;
        return false;
    }
    std::vector<TUpdateNotice> Notices() const {
        std::lock_guard guard(noticeLock_);
        return notices_;
    }
    void ClearNotices() {
        std::lock_guard guard(noticeLock_);
        notices_.clear();
    }

    TempDir dir_;
    ScopedLogLines log_;

private:
    // Whatever proxy the machine names, the test server is reached directly.
    ScopedEnv noProxy_{"NO_PROXY", "*"};
    ScopedEnv noProxyLower_{"no_proxy", "*"};
    mutable std::mutex noticeLock_;
    std::vector<TUpdateNotice> notices_;
};

// The entry is its owner's alone: exactly the mode on Linux; on Windows, whose rights are access
// lists, an entry of this user that no other account may write to.
inline bool OwnerOnly(const std::string& path, unsigned mode) {
#ifdef _WIN32
    return platform::IsPrivateEntry(path, (mode & 0100) != 0 && platform::DirectoryExists(path));
#else
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == mode;
#endif
}

}  // namespace nelvo::test
