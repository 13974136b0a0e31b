// The steps of a check against a download server of the test's own: the manifest answers, the
// transfer's limits and TLS checks, and the installer download with its version check and file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "update/UpdateTestSupport.h"

namespace nelvo::test {
namespace {

class Download : public UpdateTest {
protected:
    TestHttpsServer server_;
};

// --- the manifest ------------------------------------------------------------------------------

TEST_F(Download, ManifestAnswersAndWhatTheyGive) {
    const std::string page = "<html><body>Bank maintenance</body></html>";
    const struct {
        const char* name;
        TestResponse response;
        bool ok;
        std::uint64_t version;
        std::string line;  // the update line the answer gives
        std::optional<TAutoUpdateError> window;
    } cases[] = {
        {"newer",
         {200, Manifest("3.4.1.101")},
         true,
         ParseVersion("3.4.1.101"),
         "AutoUpdate: manifest version: 3.4.1.101",
         std::nullopt},
        {"no member", {200, "{}"}, true, 0, "AutoUpdate: manifest version: ", std::nullopt},
        {"not found",
         {404, "<html>missing</html>"},
         false,
         0,
         "AutoUpdate: Error downloading manifest: 404",
         std::nullopt},
        {"server error",
         {500, ""},
         false,
         0,
         "AutoUpdate: Error downloading manifest: 500",
         std::nullopt},
        {"no content",
         {204, ""},
         false,
         0,
         "AutoUpdate: Error parsing manifest: ",
         TAutoUpdateError::errParseManifest},
        {"redirect",
         {302, "", {"Location: /win-download/elsewhere.json"}},
         false,
         0,
         "AutoUpdate: Error downloading manifest: 302",
         std::nullopt},
        {"html page",
         {200, page},
         false,
         0,
         "AutoUpdate: Error parsing manifest: " + page,
         TAutoUpdateError::errParseManifest},
        {"no length",
         {200, Manifest("3.4.1.101"), {}, false},
         true,
         ParseVersion("3.4.1.101"),
         "AutoUpdate: manifest version: 3.4.1.101",
         std::nullopt},
    };
    server_.Route("/win-download/elsewhere.json", {200, Manifest("9.9.9.9")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        LastUpdateError = TAutoUpdateError::errNone;
        const std::size_t before = server_.Requests().size();
        server_.Route(ManifestPath, c.response);
        TUpdateThread thread(ConfigFor(server_));
        std::uint64_t version = 12345;
        EXPECT_EQ(thread.CheckManifest(version), c.ok);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(UpdateLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(LoggedAsError(c.line), !c.ok);
        // One request each: a redirect is not followed.
        EXPECT_EQ(server_.Requests().size(), before + 1);
        EXPECT_EQ(LastUpdateError.load(), c.window.value_or(TAutoUpdateError::errNone));
        const auto notices = Notices();
        ASSERT_EQ(notices.size(), std::size_t(c.window ? 1 : 0));
        if (c.window) {
            EXPECT_EQ(notices.back(), UpdateNoticeOf(*c.window));
        }
        if (c.ok) {
            EXPECT_EQ(thread.ManifestText(), c.response.body);
        }
        ClearNotices();
    }
}

TEST_F(Download, UnreachableServerGivesCodeMinusOneAndNoWindow) {
    TUpdateConfig config = ConfigFor(server_);
    config.ServerURL = "https://127.0.0.1:" + std::to_string(ClosedPort());
    TUpdateThread thread(config);
    std::uint64_t version = 1;
    EXPECT_FALSE(thread.CheckManifest(version));
    EXPECT_EQ(version, 0u);
    EXPECT_TRUE(Logged("AutoUpdate: Error downloading manifest: -1"));
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(LastUpdateError.load(), TAutoUpdateError::errNone);
}

// Each refusal is a transfer that fails (-1) before any body is taken, with the reason logged
// beside the update's own line.
TEST_F(Download, RefusedTransfers) {
    TestHttpsServer untrusted(UpdatePki().untrusted);
    TestHttpsServer otherName(UpdatePki().otherName);
    const std::string body = Manifest("3.4.1.101");
    for (TestHttpsServer* server : {&untrusted, &otherName})
        server->Route(ManifestPath, {200, body});
    server_.Route("/big", {200, std::string(64 * 1024 + 1, 'x')});
    server_.Route("/big-unannounced", {200, std::string(64 * 1024 + 1, 'x'), {}, false});
    server_.Route("/exact", {200, std::string(64 * 1024, 'x')});
    server_.Route(ManifestPath, {200, body});
    const struct {
        const char* name;
        std::string url;
        const char* reason;  // part of the logged reason
    } cases[] = {
        {"CA not trusted", untrusted.BaseURL() + ManifestPath, "certificate"},
        {"other host name", otherName.BaseURL() + ManifestPath, "name"},
        {"plain http", "http://127.0.0.1:" + std::to_string(server_.Port()) + ManifestPath,
         "\"http\""},
        {"over the limit", server_.BaseURL() + "/big", "larger than 65536 bytes"},
        {"over the limit, no length", server_.BaseURL() + "/big-unannounced",
         "larger than 65536 bytes"},
    };
    TUpdateThread thread(ConfigFor(server_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        std::string text = "left over";
        int code = 0;
        EXPECT_FALSE(thread.DownloadToText(c.url, text, code));
        EXPECT_EQ(code, -1);
        EXPECT_EQ(text, "");
        const auto lines = UpdateLines();
        const std::string prefix = "AutoUpdate: " + c.url + ": ";
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason, prefix.size()), std::string::npos) << lines[0];
    }
    // The same server, trusted and named right, and a body right at the limit, do pass.
    std::string text;
    int code = 0;
    EXPECT_TRUE(thread.DownloadToText(server_.BaseURL() + ManifestPath, text, code));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(text, body);
    EXPECT_TRUE(thread.DownloadToText(server_.BaseURL() + "/exact", text, code));
    EXPECT_EQ(text.size(), 64u * 1024);
    // Neither refused server was ever sent the request, nor the plain address spoken to.
    EXPECT_TRUE(untrusted.Requests().empty());
    EXPECT_TRUE(otherName.Requests().empty());
    EXPECT_EQ(server_.Requests(),
              (std::vector<std::string>{"/big", "/big-unannounced", ManifestPath, "/exact"}));
}

TEST_F(Download, ServerThatStallsIsGivenUp) {
    TestResponse stall{200, Manifest("3.4.1.101")};
    stall.stallAfter = 5;
    server_.Route(ManifestPath, stall);
    TUpdateConfig config = ConfigFor(server_);
    config.LowSpeedSeconds = 1;
    TUpdateThread thread(config);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t version = 0;
    EXPECT_FALSE(thread.CheckManifest(version));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(Logged("AutoUpdate: Error downloading manifest: -1"));
}

// --- the installer -----------------------------------------------------------------------------

TEST_F(Download, InstallerOutcomes) {
    const std::string installer = ReadFile(InstallerFile);
    ASSERT_FALSE(installer.empty());
    const struct {
        const char* name;
        TestResponse response;
        const char* expected;  // the manifest version
        bool ok;
        std::string line;
        std::optional<TAutoUpdateError> window;
    } cases[] = {
        {"matching", {200, installer}, "3.4.1.101", true, "", std::nullopt},
        {"other version",
         {200, installer},
         "3.4.1.102",
         false,
         "AutoUpdate: Wrong installer version: 3.4.1.101.0",
         TAutoUpdateError::errCheckInstaller},
        {"no version record",
         {200, "#!/bin/sh\necho installed\n"},
         "3.4.1.101",
         false,
         "AutoUpdate: Wrong installer version: 3.0.0.0.0",
         TAutoUpdateError::errCheckInstaller},
        {"not found",
         {404, "missing"},
         "3.4.1.101",
         false,
         "AutoUpdate: Error downloading installer: 404",
         TAutoUpdateError::errGetInstaller},
        {"too large",
         {200, installer + std::string(4096, '\0')},
         "3.4.1.101",
         false,
         "AutoUpdate: Error downloading installer: -1",
         TAutoUpdateError::errGetInstaller},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        std::filesystem::remove_all(Folder());
        server_.Route(InstallerPath, c.response);
        TUpdateConfig config = ConfigFor(server_);
        config.MaxInstallerBytes = installer.size() + 100;
        TUpdateThread thread(config);
        std::string path = "left over";
        EXPECT_EQ(thread.DownloadInstaller(ParseVersion(c.expected), path), c.ok);
        if (c.ok) {
            EXPECT_EQ(path, Folder() + "/NelvoPluginSetupZRB00000.tmp");
            EXPECT_EQ(ReadFile(path), installer);
            EXPECT_EQ(ModeOf(path), 0700u);
            EXPECT_TRUE(Logged("AutoUpdate: installer downloaded: " + path));
            EXPECT_TRUE(Notices().empty());
        } else {
            EXPECT_EQ(path, "");
            // Nothing is left behind: neither a part of a download nor a rejected installer.
            EXPECT_EQ(FolderFiles(), std::vector<std::string>{});
            EXPECT_TRUE(Logged(c.line));
            EXPECT_TRUE(LoggedAsError(c.line));
            EXPECT_EQ(LastUpdateError.load(), *c.window);
        }
        EXPECT_EQ(ModeOf(Folder()), 0700u);
        LastUpdateError = TAutoUpdateError::errNone;
    }
}

TEST_F(Download, InstallerNeverReplacesOrFollowsWhatIsThere) {
    server_.Route(InstallerPath, {200, ReadFile(InstallerFile)});
    ASSERT_TRUE(std::filesystem::create_directory(Folder()));
    const std::string taken = Folder() + "/NelvoPluginSetupZRB00000.tmp";
    WriteFile(taken, "an earlier download");
    const std::string elsewhere = dir_ / "elsewhere";
    WriteFile(elsewhere, "not ours to write");
    std::filesystem::create_symlink(elsewhere, Folder() + "/NelvoPluginSetupZRB00001.tmp");

    TUpdateThread thread(ConfigFor(server_));
    std::string path;
    ASSERT_TRUE(thread.DownloadInstaller(ParseVersion("3.4.1.101"), path));
    EXPECT_EQ(path, Folder() + "/NelvoPluginSetupZRB00002.tmp");
    EXPECT_EQ(ReadFile(taken), "an earlier download");
    EXPECT_EQ(ReadFile(elsewhere), "not ours to write");

    // Asked to write over a name that is taken, the download refuses before any transfer.
    const std::size_t requests = server_.Requests().size();
    for (const std::string& name : {taken, Folder() + "/NelvoPluginSetupZRB00001.tmp"}) {
        int code = 0;
        EXPECT_THROW(thread.DownloadToFile(server_.BaseURL() + InstallerPath, name, code),
                     EAutoUpdate)
            << name;
    }
    EXPECT_EQ(server_.Requests().size(), requests);
    EXPECT_EQ(ReadFile(taken), "an earlier download");
    EXPECT_EQ(ReadFile(elsewhere), "not ours to write");
}

TEST_F(Download, DownloadFolderMustBeAPrivateFolderOfOurs) {
    server_.Route(InstallerPath, {200, ReadFile(InstallerFile)});
    const std::string target = dir_ / "target";
    std::filesystem::create_directory(target);
    std::filesystem::create_symlink(target, Folder());
    TUpdateThread thread(ConfigFor(server_));
    std::string path;
    EXPECT_THROW(thread.DownloadInstaller(ParseVersion("3.4.1.101"), path), EAutoUpdate);
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Download, DefaultDownloadFolderIsInTheUsersCache) {
    server_.Route(InstallerPath, {200, ReadFile(InstallerFile)});
    ScopedEnv cache("XDG_CACHE_HOME", (dir_ / "cache").c_str());
    TUpdateConfig config = ConfigFor(server_);
    config.DownloadFolder.clear();
    TUpdateThread thread(config);
    std::string path;
    ASSERT_TRUE(thread.DownloadInstaller(ParseVersion("3.4.1.101"), path));
    EXPECT_EQ(path, dir_ / "cache/nelvo-update/NelvoPluginSetupZRB00000.tmp");
    EXPECT_EQ(ModeOf(dir_ / "cache/nelvo-update"), 0700u);
}

TEST(UpdateConfig, OnlyAnHttpsServerWithAbsolutePathsCanBeChecked) {
    const struct {
        const char* server;
        const char* manifestPath;
        bool usable;
    } cases[] = {
        {"https://downloads.bank.example", "/m.json", true},
        {"HTTPS://downloads.bank.example:8443/", "/m.json", true},
        {"", "/m.json", false},
        {"http://downloads.bank.example", "/m.json", false},
        {"https://", "/m.json", false},
        {"ftp://downloads.bank.example", "/m.json", false},
        {"downloads.bank.example", "/m.json", false},
        {"https://downloads.bank.example", "m.json", false},
    };
    for (const auto& c : cases) {
        TUpdateConfig config;
        config.ServerURL = c.server;
        config.ManifestPath = c.manifestPath;
        EXPECT_EQ(UpdateConfigProblem(config).empty(), c.usable) << c.server << c.manifestPath;
    }
    // The build's own paths are the download server's.
    EXPECT_EQ(BuildUpdateConfig().ManifestPath, ManifestPath);
    EXPECT_EQ(BuildUpdateConfig().InstallerPath, InstallerPath);
}

}  // namespace
}  // namespace nelvo::test
