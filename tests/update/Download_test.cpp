// The steps of a check against a download server of the test's own: the manifest answers, the
// transfer's limits and TLS checks, and the installer download with its version check and file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "update/U_AutoUpdate_Signature.h"
#include "update/UpdateTestSupport.h"

namespace nelvo::test {
namespace {

// Fixture with one test HTTPS server of its own; each test routes paths on it, points an update
// thread at it through ConfigFor, and checks which paths were asked for through Requests().
class Download : public UpdateTest {
protected:
    TestHttpsServer server_;
};

// --- the manifest ------------------------------------------------------------------------------

TEST_F(Download, ManifestAnswersAndWhatTheyGive) {
    // Every case below needs a real HTTPS answer, so the test is skipped where the macro finds no
    // HTTPS client to make one.
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    const std::string page = "<html><body>Bank maintenance</body></html>";
    // Each case pairs one server answer with what CheckManifest must give: its result, the
    // version, the single update log line, and the error window if one should appear. An empty
    // object gives success with version 0. A 204 or an HTML page is a parse error with a window. A
    // 404, 500 or 302 is a download error with no window. A body sent without a length still
    // parses.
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
        // The log and LastUpdateError are shared by every case, so both are reset to keep each
        // case's lines and error its own.
        log_.Clear();
        LastUpdateError = TAutoUpdateError::errNone;
        // The server keeps its requests across cases, so only the growth from this count is
        // checked.
        const std::size_t before = server_.Requests().size();
        server_.Route(ManifestPath, c.response);
        TUpdateThread thread(ConfigFor(server_));
        // The version starts at a value no case expects, which proves CheckManifest writes it on
        // failure too (0) and not only on success.
        std::uint64_t version = 12345;
        EXPECT_EQ(thread.CheckManifest(version), c.ok);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(UpdateLines(), std::vector<std::string>{c.line});
        // The update line is logged as an error exactly when the check fails.
        EXPECT_EQ(LoggedAsError(c.line), !c.ok);
        // One request each: a redirect is not followed.
        EXPECT_EQ(server_.Requests().size(), before + 1);
        // Only a parse failure sets LastUpdateError; download failures (404, 500, 302) leave it at
        // errNone.
        EXPECT_EQ(LastUpdateError.load(), c.window.value_or(TAutoUpdateError::errNone));
        const auto notices = Notices();
        ASSERT_EQ(notices.size(), std::size_t(c.window ? 1 : 0));
        if (c.window) {
            EXPECT_EQ(notices.back(), UpdateNoticeOf(*c.window));
        }
        // On success the manifest's raw body is kept as it was received.
        if (c.ok) {
            EXPECT_EQ(thread.ManifestText(), c.response.body);
        }
        // Notices are cleared so the next case counts its window from zero.
        ClearNotices();
    }
}

// No skip here: the transfer fails before any TLS is spoken, since ClosedPort gives a port nothing
// listens on. The code is -1, the version is zeroed from 1, and no window is shown or recorded.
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
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    // Two more servers with the test PKI's other certificates; the cases expect the logged reasons
    // to mention "certificate" and "name".
    TestHttpsServer untrusted(UpdatePki().untrusted);
    TestHttpsServer otherName(UpdatePki().otherName);
    const std::string body = Manifest("3.4.1.101");
    for (TestHttpsServer* server : {&untrusted, &otherName})
        server->Route(ManifestPath, {200, body});
    // The limit is 65536 bytes. /big is one byte over. /big-unannounced is the same body sent
    // without a length, so the limit must hold while receiving and not only from a header. /exact
    // is right at the limit and must pass.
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
    // DownloadToText takes the full URL, so one thread can serve every case whatever server it
    // names.
    TUpdateThread thread(ConfigFor(server_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // The text is seeded with content so the check proves a refused transfer empties it.
        std::string text = "left over";
        int code = 0;
        EXPECT_FALSE(thread.DownloadToText(c.url, text, code));
        EXPECT_EQ(code, -1);
        EXPECT_EQ(text, "");
        const auto lines = UpdateLines();
        // The reason must come after the "AutoUpdate: <url>: " prefix, not just anywhere in the
        // line.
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
    // The plain-http case named server_'s own port, yet server_ saw only these four paths, so that
    // address was never spoken to.
    EXPECT_EQ(server_.Requests(),
              (std::vector<std::string>{"/big", "/big-unannounced", ManifestPath, "/exact"}));
}

TEST_F(Download, ServerThatStallsIsGivenUp) {
    TestResponse stall{200, Manifest("3.4.1.101")};
    stall.stallAfter = 5;
    server_.Route(ManifestPath, stall);
    TUpdateConfig config = ConfigFor(server_);
    // With LowSpeedSeconds at 1, a transfer that stops moving must be given up well inside the 4
    // seconds checked below, and it is logged as code -1.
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
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    const std::string installer = ReadFile(InstallerFile);
    ASSERT_FALSE(installer.empty());
    const std::string signature = SignWith(ReleaseKey(), installer);
    // The same file rebuilt with other content (another install script, a recomputed trailer):
    // every byte it carries is believable except that the release key never signed it.
    std::string rebuilt = installer;
    // Flipping the lowest bit of the middle byte keeps the size and every other byte the same.
    rebuilt[rebuilt.size() / 2] ^= 1;
    // The signature is always fetched first, and when it cannot be fetched (404 or over-size) the
    // installer is never asked for. The version and signature checks run on the downloaded file,
    // so those cases request both paths.
    const struct {
        const char* name;
        TestResponse response;
        TestResponse signature;
        const char* expected;  // the manifest version
        bool ok;
        std::string line;  // the start of the error line
        std::optional<TAutoUpdateError> window;
        std::vector<std::string> requests;
    } cases[] = {
        {"matching",
         {200, installer},
         {200, signature},
         "3.4.1.101",
         true,
         "",
         std::nullopt,
         {SignaturePath, InstallerPath}},
        {"other version",
         {200, installer},
         {200, signature},
         "3.4.1.102",
         false,
         "AutoUpdate: Wrong installer version: 3.4.1.101.0",
         TAutoUpdateError::errCheckInstaller,
         {SignaturePath, InstallerPath}},
        {"no version record",
         {200, "#!/bin/sh\necho installed\n"},
         {200, SignWith(ReleaseKey(), "#!/bin/sh\necho installed\n")},
         "3.4.1.101",
         false,
         "AutoUpdate: Wrong installer version: 3.0.0.0.0",
         TAutoUpdateError::errCheckInstaller,
         {SignaturePath, InstallerPath}},
        {"not found",
         {404, "missing"},
         {200, signature},
         "3.4.1.101",
         false,
         "AutoUpdate: Error downloading installer: 404",
         TAutoUpdateError::errGetInstaller,
         {SignaturePath, InstallerPath}},
        {"too large",
         {200, installer + std::string(4096, '\0')},
         {200, signature},
         "3.4.1.101",
         false,
         "AutoUpdate: Error downloading installer: -1",
         TAutoUpdateError::errGetInstaller,
         {SignaturePath, InstallerPath}},
        {"no signature published",
         {200, installer},
         {404, "missing"},
         "3.4.1.101",
         false,
         "AutoUpdate: Error downloading installer signature: 404",
         TAutoUpdateError::errGetInstaller,
         {SignaturePath}},
        {"signature larger than any signature",
         {200, installer},
         {200, std::string(20000, 'x')},
         "3.4.1.101",
         false,
         "AutoUpdate: Error downloading installer signature: -1",
         TAutoUpdateError::errGetInstaller,
         {SignaturePath}},
        {"rebuilt installer under the original's signature",
         {200, rebuilt},
         {200, signature},
         "3.4.1.101",
         false,
         "AutoUpdate: Wrong installer signature: the signature does not match the file",
         TAutoUpdateError::errCheckInstaller,
         {SignaturePath, InstallerPath}},
        {"signed with another key",
         {200, installer},
         {200, SignWith(ReleaseKey(TestKeyKind::OtherP256), installer)},
         "3.4.1.101",
         false,
         "AutoUpdate: Wrong installer signature: the signature does not match the file",
         TAutoUpdateError::errCheckInstaller,
         {SignaturePath, InstallerPath}},
        {"signature of nothing",
         {200, installer},
         {200, ""},
         "3.4.1.101",
         false,
         "AutoUpdate: Wrong installer signature: the signature is empty",
         TAutoUpdateError::errCheckInstaller,
         {SignaturePath, InstallerPath}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // Removing the folder gives each case an empty start, so a successful download takes the
        // first name in the numbering.
        std::filesystem::remove_all(Folder());
        // A fresh server per case makes Requests() list only this case's requests, in order.
        TestHttpsServer server;
        server.Route(InstallerPath, c.response);
        server.Route(SignaturePath, c.signature);
        TUpdateConfig config = ConfigFor(server);
        // The cap is only 100 bytes above the real installer, so the "too large" body (4096 extra
        // bytes) goes over it while every other body stays under it.
        config.MaxInstallerBytes = installer.size() + 100;
        TUpdateThread thread(config);
        // The path is seeded with content so a failure is seen to clear it to "".
        std::string path = "left over";
        EXPECT_EQ(thread.DownloadInstaller(ParseVersion(c.expected), path), c.ok);
        EXPECT_EQ(server.Requests(), c.requests);
        if (c.ok) {
            EXPECT_EQ(path, InFolder("NelvoPluginSetupZRB00000.tmp"));
            EXPECT_EQ(ReadFile(path), installer);
            // The kept installer is readable, writable and executable by its owner only.
            EXPECT_TRUE(OwnerOnly(path, 0700)) << path;
            EXPECT_TRUE(Logged("AutoUpdate: installer downloaded: " + path));
            EXPECT_TRUE(Notices().empty());
        } else {
            EXPECT_EQ(path, "");
            // Nothing is left behind: neither a part of a download nor a rejected installer.
            EXPECT_EQ(FolderFiles(), std::vector<std::string>{});
            std::string line;
            // The last update line that starts with the case's prefix is taken, since a failure
            // may log other update lines too.
            for (const std::string& logged : UpdateLines())
                if (logged.rfind(c.line, 0) == 0) line = logged;
            EXPECT_FALSE(line.empty()) << c.line;
            EXPECT_TRUE(LoggedAsError(line));
            EXPECT_EQ(LastUpdateError.load(), *c.window);
        }
        // The folder itself stays owner-only in every case, whether the download passed or failed.
        EXPECT_TRUE(OwnerOnly(Folder(), 0700)) << Folder();
        LastUpdateError = TAutoUpdateError::errNone;
    }
}

// Name 00000 holds an earlier file, and 00001 holds a link to a file outside the folder (or a
// plain file where no links can be made). The download must skip both, take 00002, and leave both
// contents unchanged.
TEST_F(Download, InstallerNeverReplacesOrFollowsWhatIsThere) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    ServeInstaller(server_, ReadFile(InstallerFile));
    ASSERT_TRUE(std::filesystem::create_directory(Folder()));
    const std::string taken = InFolder("NelvoPluginSetupZRB00000.tmp");
    WriteFile(taken, "an earlier download");
    const std::string elsewhere = dir_ / "elsewhere";
    WriteFile(elsewhere, "not ours to write");
    // A planted link, where the system makes them (Wine does not): the name counts as taken.
    const bool linked = MakeLink(elsewhere, InFolder("NelvoPluginSetupZRB00001.tmp"), false);
    if (!linked) WriteFile(InFolder("NelvoPluginSetupZRB00001.tmp"), "another earlier download");

    TUpdateThread thread(ConfigFor(server_));
    std::string path;
    ASSERT_TRUE(thread.DownloadInstaller(ParseVersion("3.4.1.101"), path));
    EXPECT_EQ(path, InFolder("NelvoPluginSetupZRB00002.tmp"));
    EXPECT_EQ(ReadFile(taken), "an earlier download");
    EXPECT_EQ(ReadFile(elsewhere), "not ours to write");

    // Asked to write over a name that is taken, the download refuses before any transfer.
    const std::size_t requests = server_.Requests().size();
    // Called straight on a taken name, DownloadToFile throws EAutoUpdate. The unchanged request
    // count shows this happens before any transfer.
    for (const std::string& name : {taken, InFolder("NelvoPluginSetupZRB00001.tmp")}) {
        int code = 0;
        EXPECT_THROW(thread.DownloadToFile(server_.BaseURL() + InstallerPath, name, code),
                     EAutoUpdate)
            << name;
    }
    EXPECT_EQ(server_.Requests().size(), requests);
    EXPECT_EQ(ReadFile(taken), "an earlier download");
    EXPECT_EQ(ReadFile(elsewhere), "not ours to write");
}

// The download folder is made a link to another directory. DownloadInstaller throws, writes
// nothing into the target and sends no request, so the folder is checked before any transfer.
TEST_F(Download, DownloadFolderMustBeAPrivateFolderOfOurs) {
    ServeInstaller(server_, ReadFile(InstallerFile));
    const std::string target = dir_ / "target";
    std::filesystem::create_directory(target);
    if (!MakeLink(target, Folder(), true)) GTEST_SKIP() << "this system makes no links";
    TUpdateThread thread(ConfigFor(server_));
    std::string path;
    EXPECT_THROW(thread.DownloadInstaller(ParseVersion("3.4.1.101"), path), EAutoUpdate);
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_TRUE(server_.Requests().empty());
}

#ifdef _WIN32
// The environment variable the default download folder is derived from on each platform.
constexpr const char* kCacheVariable = "LOCALAPPDATA";
#else
constexpr const char* kCacheVariable = "XDG_CACHE_HOME";
#endif

TEST_F(Download, DefaultDownloadFolderIsInTheUsersCache) {
    NELVO_SKIP_WITHOUT_HTTPS_CLIENT();
    ServeInstaller(server_, ReadFile(InstallerFile));
    // The user's cache: under the local application data on Windows, XDG's on Linux.
    ScopedEnv cache(kCacheVariable, (dir_ / "cache").c_str());
    TUpdateConfig config = ConfigFor(server_);
    // With no folder configured, the thread derives it as <cache>/nelvo-update, as the expected
    // path below shows.
    config.DownloadFolder.clear();
    TUpdateThread thread(config);
    std::string path;
    ASSERT_TRUE(thread.DownloadInstaller(ParseVersion("3.4.1.101"), path));
    EXPECT_EQ(path, dir_ / "cache/nelvo-update/NelvoPluginSetupZRB00000.tmp");
    // A folder the thread creates itself is made owner-only as well.
    EXPECT_TRUE(OwnerOnly(dir_ / "cache/nelvo-update", 0700)) << dir_ / "cache/nelvo-update";
}

// The file is read in pieces: a change anywhere in it, the last piece too, fails the check.
TEST_F(Download, SignatureCoversTheWholeFile) {
    // The size, 600 KiB plus 17 bytes, ends off any round piece size. Byte i holds i*7 cut to a
    // byte, so no two nearby bytes are alike.
    std::string content(600 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string signature = SignWith(ReleaseKey(), content);
    const std::string path = dir_ / "setup";
    // The first, middle and last bytes are each changed in turn with the rest intact; every one
    // must fail the check.
    for (const std::size_t at : {std::size_t{0}, content.size() / 2, content.size() - 1}) {
        std::string changed = content;
        changed[at] ^= 0x20;
        WriteFile(path, changed);
        EXPECT_FALSE(VerifyInstallerSignature(ReleaseKey().publicPem, path, signature)) << at;
    }
    // An extra byte at the end fails too, so the file's length is covered as well.
    WriteFile(path, content + "x");
    EXPECT_FALSE(VerifyInstallerSignature(ReleaseKey().publicPem, path, signature));
    WriteFile(path, content);
    const TStatus good = VerifyInstallerSignature(ReleaseKey().publicPem, path, signature);
    EXPECT_TRUE(good) << good.Error();
    // A file that cannot be read is a failure whose error starts "cannot read ", not a pass.
    const TStatus missing =
        VerifyInstallerSignature(ReleaseKey().publicPem, dir_ / "missing", signature);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.Error().rfind("cannot read ", 0), 0u) << missing.Error();
}

// UpdateConfigProblem returns an empty string for a usable configuration. The scheme must be https
// in any letter case, the host must not be empty, and the manifest path must start with '/'. A
// port and a trailing slash are accepted.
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
        // A usable key is set so that only the server and path decide each case.
        config.PublicKeyPEM = ReleaseKey().publicPem;
        EXPECT_EQ(UpdateConfigProblem(config).empty(), c.usable) << c.server << c.manifestPath;
    }
}

// Without a release key that can check installers nothing is checked at all: an update that
// cannot tell the bank's installer from anyone's must not run one.
TEST(UpdateConfig, OnlyAUsableReleaseKeyTurnsTheUpdateOn) {
    // Only the start of each problem text is checked; an empty problem means the key must be
    // accepted with an empty result.
    const struct {
        std::string key;
        std::string problem;  // its start; empty: usable
    } cases[] = {
        {ReleaseKey().publicPem, ""},
        {"", "no public key to check installers with"},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "the public key to check installers with cannot be used: not a PEM public key"},
        // A private key is no public key: it must never be what the build embeds.
        {ReleaseKey().privatePem,
         "the public key to check installers with cannot be used: not a PEM public key"},
        {ReleaseKey(TestKeyKind::Rsa1024).publicPem,
         "the public key to check installers with cannot be used: an RSA key of 1024 bits"},
        {ReleaseKey(TestKeyKind::Ed25519).publicPem,
         "the public key to check installers with cannot be used: a key of the kind ED25519"},
    };
    for (const auto& c : cases) {
        TUpdateConfig config;
        // The server is valid, so only the key decides the outcome.
        config.ServerURL = "https://downloads.bank.example";
        config.PublicKeyPEM = c.key;
        const std::string problem = UpdateConfigProblem(config);
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
    // The build's own paths are the download server's.
    EXPECT_EQ(BuildUpdateConfig().ManifestPath, ManifestPath);
    EXPECT_EQ(BuildUpdateConfig().InstallerPath, InstallerPath);
}

}  // namespace
}  // namespace nelvo::test
