// The update thread end to end against a server of the test's own: what a check decides for each
// answer, the installer run, the hourly schedule, the one thread of a run, and its end.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/UpdateTestSupport.h"

namespace nelvo::test {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

class UpdateThread : public UpdateTest {
protected:
    TUpdateConfig Config() {
        TUpdateConfig config = ConfigFor(server_);
        config.Now = clock_.Function();
        return config;
    }
    std::size_t ManifestRequests() const {
        std::size_t count = 0;
        for (const std::string& path : server_.Requests()) count += path == ManifestPath;
        return count;
    }

    TestHttpsServer server_;
    TestClock clock_;
};

// The clock is read once per turn of the loop, the first check at the first read: two reads
// after the start mean the first check is over.
TEST_F(UpdateThread, ChecksThatEndWithoutAnInstall) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    const std::string page = "<html>maintenance</html>";
    const std::string installer = ReadFile(InstallerFile);
    const std::vector<std::string> start = {"AutoUpdate Started!", "AutoUpdate checking ..."};
    const struct {
        const char* name;
        TestResponse manifest;
        std::vector<std::string> requests;
        std::string line;  // the last line of the check
        std::optional<TAutoUpdateError> window;
    } cases[] = {
        {"older",
         {200, Manifest("3.4.0.999")},
         {ManifestPath},
         "AutoUpdate: manifest version: 3.4.0.999",
         std::nullopt},
        {"same",
         {200, Manifest("3.4.1.100")},
         {ManifestPath},
         "AutoUpdate: manifest version: 3.4.1.100",
         std::nullopt},
        {"no version", {200, "{}"}, {ManifestPath}, "AutoUpdate: manifest version: ", std::nullopt},
        {"manifest not found",
         {404, page},
         {ManifestPath},
         "AutoUpdate: Error downloading manifest: 404",
         std::nullopt},
        {"manifest not JSON",
         {200, page},
         {ManifestPath},
         "AutoUpdate: Error parsing manifest: " + page,
         TAutoUpdateError::errParseManifest},
        {"installer of another version",
         {200, Manifest("3.4.1.102")},
         {ManifestPath, SignaturePath, InstallerPath},
         "AutoUpdate: Wrong installer version: 3.4.1.101.0",
         TAutoUpdateError::errCheckInstaller},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpsServer server;
        server.Route(ManifestPath, c.manifest);
        ServeInstaller(server, installer);
        log_.Clear();
        ClearNotices();
        LastUpdateError = TAutoUpdateError::errNone;
        TUpdateConfig config = ConfigFor(server);
        config.Now = clock_.Function();
        TUpdateThread thread(config);
        thread.Start();
        ASSERT_TRUE(clock_.WaitForReads(2));
        EXPECT_FALSE(UpdateInProgress);
        EXPECT_EQ(server.Requests(), c.requests);
        std::vector<std::string> lines = UpdateLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), start);
        EXPECT_EQ(lines.back(), c.line);
        const auto notices = Notices();
        ASSERT_EQ(notices.size(), std::size_t(c.window ? 1 : 0));
        if (c.window) {
            EXPECT_EQ(notices.back(), UpdateNoticeOf(*c.window));
        }
        // Nothing ran and nothing was kept: no installer, no marker of a run.
        EXPECT_EQ(FolderFiles(), std::vector<std::string>{});
        EXPECT_FALSE(thread.Finished());
    }
}

// The command the log shows for the unattended installer: on Linux through the shell, on
// Windows the installer itself.
std::string StartedCommand(const std::string& installer) {
#ifdef _WIN32
    return "\"" + installer + "\" --mode unattended --unattendedmodeui none";
#else
    return "/bin/sh -c '" + installer + "' --mode unattended --unattendedmodeui none";
#endif
}

TEST_F(UpdateThread, NewerVersionIsDownloadedCheckedAndRunUnattended) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    server_.Route(ManifestPath, {200, Manifest("3.4.1.101")});
    ServeInstaller(server_, ReadFile(InstallerFile));
    TUpdateThread thread(Config());
    thread.Start();
    ASSERT_TRUE(Eventually([&] { return thread.Finished(); }));
    const std::string installer = InFolder("NelvoPluginSetupZRB00000.tmp");
    ASSERT_TRUE(Eventually([&] { return platform::FileExists(installer + ".args"); }));
    const std::string ran = ReadFile(installer + ".args");
    EXPECT_EQ(ran.substr(0, ran.find("sigterm")),
              "arg=--mode\narg=unattended\narg=--unattendedmodeui\narg=none\n");
    EXPECT_EQ(thread.CurrentVersion(), ParseVersion("3.4.1.100"));
    EXPECT_EQ(UpdateLines(), (std::vector<std::string>{
                                 "AutoUpdate Started!", "AutoUpdate checking ...",
                                 "AutoUpdate: manifest version: 3.4.1.101",
                                 "AutoUpdate: installer downloaded: " + installer,
                                 "AutoUpdate: installer started: " + StartedCommand(installer),
                                 "AutoUpdate: installer finished"}));
    // The installer has ended: the API answers again, and nothing is checked again.
    EXPECT_FALSE(UpdateInProgress);
    EXPECT_TRUE(Notices().empty());
    clock_.Advance(hours(2));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(server_.Requests(),
              (std::vector<std::string>{ManifestPath, SignaturePath, InstallerPath}));
}

TEST_F(UpdateThread, ChecksAnHourApartFromTheStartOfThePrevious) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    server_.Route(ManifestPath, {200, Manifest("3.4.1.100")});
    TUpdateThread thread(Config());
    thread.Start();
    ASSERT_TRUE(clock_.WaitForReads(2));
    EXPECT_EQ(ManifestRequests(), 1u);
    ASSERT_TRUE(clock_.WaitForReads(5));
    EXPECT_EQ(ManifestRequests(), 1u);

    clock_.Advance(hours(1) - milliseconds(1));
    ASSERT_TRUE(clock_.WaitForReads(5));
    EXPECT_EQ(ManifestRequests(), 1u);
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(clock_.WaitForReads(2));
    EXPECT_EQ(ManifestRequests(), 2u);

    // A failed check keeps the schedule, and the lock ends with it.
    server_.Route(ManifestPath, {404, ""});
    clock_.Advance(hours(1));
    ASSERT_TRUE(clock_.WaitForReads(2));
    EXPECT_EQ(ManifestRequests(), 3u);
    EXPECT_FALSE(UpdateInProgress);
    clock_.Advance(minutes(59));
    ASSERT_TRUE(clock_.WaitForReads(5));
    EXPECT_EQ(ManifestRequests(), 3u);
    clock_.Advance(minutes(1));
    ASSERT_TRUE(clock_.WaitForReads(2));
    EXPECT_EQ(ManifestRequests(), 4u);
}

// A check that fails for a reason of our own side is logged and does not end the checks: the
// API is unlocked and the next check follows on schedule.
TEST_F(UpdateThread, UnexpectedFailureUnlocksAndTriesAgainAnHourLater) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    server_.Route(ManifestPath, {200, Manifest("3.4.1.101")});
    ServeInstaller(server_, ReadFile(InstallerFile));
    TUpdateConfig config = Config();
    config.DownloadFolder = dir_ / "missing/updates";
    TUpdateThread thread(config);
    thread.Start();
    ASSERT_TRUE(clock_.WaitForReads(2));
    const std::vector<std::string> lines = UpdateLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("AutoUpdate: Exception ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("No folder for the installer"), std::string::npos);
    EXPECT_TRUE(LoggedAsError(lines.back()));
    EXPECT_FALSE(UpdateInProgress);
    EXPECT_FALSE(thread.Finished());
    clock_.Advance(hours(1));
    ASSERT_TRUE(clock_.WaitForReads(2));
    EXPECT_EQ(ManifestRequests(), 2u);
}

// The manifest and the download take as long as the network wants: the pages are served
// meanwhile. The program's end gives a transfer under way up.
TEST_F(UpdateThread, ApiAnswersDuringManifestAndDownloadAndStopGivesTheTransferUp) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    const std::string installer = ReadFile(InstallerFile);
    for (const std::string& stalled : {ManifestPath, SignaturePath, InstallerPath}) {
        SCOPED_TRACE(stalled);
        log_.Clear();
        TestHttpsServer server;
        server.Route(ManifestPath, {200, Manifest("3.4.1.101")});
        ServeInstaller(server, installer);
        TestResponse stall{200, stalled == ManifestPath    ? Manifest("3.4.1.101")
                                : stalled == SignaturePath ? SignWith(ReleaseKey(), installer)
                                                           : installer};
        stall.stallAfter = 3;
        server.Route(stalled, stall);
        TUpdateConfig config = ConfigFor(server);
        config.Now = clock_.Function();
        config.LowSpeedSeconds = 60;
        std::optional<TScopedAutoUpdate> scope(std::in_place, config);
        StartAutoUpdate();
        ASSERT_TRUE(Eventually([&] {
            const auto requests = server.Requests();
            return !requests.empty() && requests.back() == stalled;
        }));
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_FALSE(UpdateInProgress);
        const auto start = std::chrono::steady_clock::now();
        scope.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
        EXPECT_FALSE(UpdateInProgress);
        // Being stopped is no update error.
        for (const std::string& line : UpdateLines())
            EXPECT_EQ(line.find("Error"), std::string::npos) << line;
        EXPECT_TRUE(Notices().empty());
    }
}

// The lock lasts exactly as long as the installer runs, and every end of the run drops it: a
// finished installer ends the checks, a failed one is an update error and the checks go on, and
// the program's end leaves the installer running (it may be what ended the program).
TEST_F(UpdateThread, ApiIsLockedExactlyWhileTheInstallerRuns) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    const struct {
        const char* name;
        const char* exitCode;
        bool stop;  // the program ends while the installer runs
        std::string line;
        std::optional<TAutoUpdateError> window;
        bool finished;
    } cases[] = {
        {"succeeds", "0", false, "AutoUpdate: installer finished", std::nullopt, true},
        {"fails", "3", false, "AutoUpdate: Installer failed: exit code 3",
         TAutoUpdateError::errRunInstaller, false},
        {"outlives the program", "0", true, "AutoUpdate: the installer goes on after the program",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        ClearNotices();
        LastUpdateError = TAutoUpdateError::errNone;
        std::filesystem::remove_all(Folder());
        const std::string release = dir_ / (std::string("release-") + c.name);
        ScopedEnv hold("NELVO_TEST_INSTALLER_HOLD", release.c_str());
        ScopedEnv exitCode("NELVO_TEST_INSTALLER_EXIT", c.exitCode);
        TestHttpsServer server;
        server.Route(ManifestPath, {200, Manifest("3.4.1.101")});
        ServeInstaller(server, ReadFile(InstallerFile));
        TUpdateConfig config = ConfigFor(server);
        config.Now = clock_.Function();
        TUpdateThread thread(config);
        thread.Start();
        const std::string marker = InFolder("NelvoPluginSetupZRB00000.tmp.args");
        ASSERT_TRUE(Eventually([&] { return platform::FileExists(marker); }));
        // The installer works: every request is refused.
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_TRUE(UpdateInProgress);
        if (c.stop) {
            thread.Stop();
            EXPECT_FALSE(UpdateInProgress);
        }
        WriteFile(release, "");
        ASSERT_TRUE(Eventually([&] { return !UpdateInProgress; }));
        ASSERT_TRUE(Eventually([&] {
            const auto lines = UpdateLines();
            return !lines.empty() && lines.back() == c.line;
        }));
        EXPECT_EQ(Eventually([&] { return thread.Finished(); }, c.finished ? 5000 : 100),
                  c.finished);
        const auto notices = Notices();
        ASSERT_EQ(notices.size(), std::size_t(c.window ? 1 : 0));
        if (c.window) {
            EXPECT_EQ(notices.back(), UpdateNoticeOf(*c.window));
            // The checks go on an hour after the start of this one (and find nothing newer: no
            // second installer is left running when the test ends).
            server.Route(ManifestPath, {200, Manifest("3.4.1.100")});
            clock_.Advance(hours(1));
            ASSERT_TRUE(Eventually([&] {
                std::size_t manifests = 0;
                for (const std::string& path : server.Requests()) manifests += path == ManifestPath;
                return manifests == 2;
            }));
        }
        thread.Stop();
        if (c.stop) {
            // Left running, the installer is still our child: collect its end here, so that no
            // zombie of this test is left for the others to find.
#ifndef _WIN32
            EXPECT_TRUE(Eventually([] { return ::waitpid(-1, nullptr, WNOHANG) > 0; }));
#endif
        }
    }
}

TEST_F(UpdateThread, StopWakesAThreadWaitingForItsNextCheck) {
    server_.Route(ManifestPath, {200, Manifest("3.4.1.100")});
    TUpdateConfig config = Config();
    config.PollInterval = std::chrono::seconds(30);
    TUpdateThread thread(config);
    thread.Start();
    // The second read comes after the first check, and the thread then waits for 30 s.
    ASSERT_TRUE(clock_.WaitUntilRead(2));
    const auto start = std::chrono::steady_clock::now();
    thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    EXPECT_TRUE(thread.Finished());
}

TEST_F(UpdateThread, TheRunningVersionIsTheProgramFiles) {
    server_.Route(ManifestPath, {200, "{}"});
    TUpdateConfig config = Config();
    config.ProgramFile.clear();
    TUpdateThread thread(config);
    thread.Start();
    ASSERT_TRUE(clock_.WaitForReads(2));
    EXPECT_EQ(thread.CurrentVersion(), ParseVersion(NELVO_PROJECT_VERSION));
}

// --- the owner -------------------------------------------------------------------------------

TEST_F(UpdateThread, OneThreadPerRunHoweverOftenItIsStarted) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    server_.Route(ManifestPath, {200, Manifest("3.4.1.100")});
    TScopedAutoUpdate scope(Config());
    EXPECT_FALSE(scope.Started());
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) starters.emplace_back([] { StartAutoUpdate(); });
    for (std::thread& starter : starters) starter.join();
    StartAutoUpdate();
    EXPECT_TRUE(scope.Started());
    ASSERT_TRUE(clock_.WaitForReads(4));
    EXPECT_EQ(ManifestRequests(), 1u);
    clock_.Advance(hours(1));
    ASSERT_TRUE(clock_.WaitForReads(4));
    EXPECT_EQ(ManifestRequests(), 2u);
    std::size_t starts = 0;
    for (const std::string& line : UpdateLines())
        starts += line == "AutoUpdate starting ..." || line == "AutoUpdate Started!";
    EXPECT_EQ(starts, 2u);
}

TEST_F(UpdateThread, AnInstallerStartedEndsTheChecksOfTheRun) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    server_.Route(ManifestPath, {200, Manifest("3.4.1.101")});
    ServeInstaller(server_, ReadFile(InstallerFile));
    TScopedAutoUpdate scope(Config());
    StartAutoUpdate();
    ASSERT_TRUE(Eventually(
        [&] { return platform::FileExists(InFolder("NelvoPluginSetupZRB00000.tmp.args")); }));
    // The lock ends once the installer's end was collected.
    ASSERT_TRUE(Eventually([] { return !UpdateInProgress; }));
    StartAutoUpdate();  // a restart of the host: the installer must not run a second time
    clock_.Advance(hours(3));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(server_.Requests(),
              (std::vector<std::string>{ManifestPath, SignaturePath, InstallerPath}));
    EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"NelvoPluginSetupZRB00000.tmp",
                                                       "NelvoPluginSetupZRB00000.tmp.args"}));
}

TEST_F(UpdateThread, WithoutAServerOrAnOwnerNothingStarts) {
    const struct {
        std::string server;
        std::string line;
        bool error;
    } cases[] = {
        {"", "AutoUpdate is off: no download server configured", false},
        {"no key",
         "AutoUpdate is off: no public key to check installers with (NELVO_UPDATE_PUBLIC_KEY)",
         true},
        {server_.BaseURL().replace(0, 5, "http"),
         "AutoUpdate is off: the download server is not an https:// address: http://127.0.0.1:" +
             std::to_string(server_.Port()),
         true},
    };
    for (const auto& c : cases) {
        log_.Clear();
        TUpdateConfig config = Config();
        config.ServerURL = c.server;
        if (c.server == "no key") {
            config.ServerURL = server_.BaseURL();
            config.PublicKeyPEM.clear();
        }
        TScopedAutoUpdate scope(config);
        StartAutoUpdate();
        StartAutoUpdate();
        EXPECT_FALSE(scope.Started());
        EXPECT_EQ(UpdateLines(), std::vector<std::string>{c.line});  // once
        EXPECT_EQ(LoggedAsError(c.line), c.error);
    }
    log_.Clear();
    StartAutoUpdate();
    EXPECT_EQ(UpdateLines(),
              std::vector<std::string>{"AutoUpdate not started: nothing owns an update thread"});
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace nelvo::test
