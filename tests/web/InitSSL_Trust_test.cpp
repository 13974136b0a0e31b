// The browsers' trust in the local CA, read from NSS databases made with the real certutil in a
// private HOME, and `--remove-ca` against the same.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "InitSSL_TestSupport.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo::test {
namespace {

// The nickname AddCert imports under; Lists and the flag parser look for this exact text in
// certutil's listing.
constexpr const char* Nick = "Nelvo Plugin Host local CA";

// The folder of the system's certutil; empty when it is not installed.
std::string CertutilFolder() {
    // Searches the PATH the process started with: certutilFolder_ is declared first, so it is set
    // before path_ replaces PATH.
    const std::string found = platform::FindExecutableOnPath(
        "certutil", platform::GetEnvironmentValue("PATH").value_or(""));
    // certutil() appends the program name to this folder directly.
    return found.empty() ? std::string() : ExtractFilePath(found);
}

class CaTrustTest : public SslTest {
protected:
    // HOME becomes a private folder under dir_, and PATH shrinks to certutil's own folder, so the
    // code under test can find certutil there and nowhere else.
    CaTrustTest()
        : certutilFolder_(CertutilFolder()),
          home_("HOME", (dir_ / "home").c_str()),
          path_("PATH", certutilFolder_.c_str()) {
        ::mkdir((dir_ / "home").c_str(), 0700);
    }
    void SetUp() override {
        // The constructor has already run, so PATH is set to an empty value before the skip; the
        // ScopedEnv members restore it.
        if (certutilFolder_.empty()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        // texts_ holds the loaded material; OurCA reads the CA certificate from it.
        TResult<TsslTexts> loaded = LoadSSLResources();
        ASSERT_TRUE(loaded) << loaded.Error();
        texts_ = std::move(*loaded);
    }

    // Home() is the home folder itself; Home(".pki/nssdb") is "<dir_>/home/.pki/nssdb".
    std::string Home(const std::string& path = "") const {
        return dir_ / "home" + (path.empty() ? "" : "/" + path);
    }
    std::string Chromium() const { return Home(".pki/nssdb"); }
    std::string Firefox(const std::string& profile) const {
        return Home(".mozilla/firefox/" + profile);
    }
    std::string OurCA() const { return texts_[static_cast<int>(TsslResource::sslCertCA)]; }

    std::string certutil() const { return certutilFolder_ + "certutil"; }

    // An empty database, as a browser makes it.
    void MakeDb(const std::string& folder) {
        // The 0700 mode matters: the planted-profiles test makes a 0777 profile that must be
        // passed by. "sql:" selects the SQLite database format.
        ASSERT_TRUE(platform::ForceDirectories(folder));
        ::chmod(folder.c_str(), 0700);
        const auto made =
            platform::RunProgram(certutil(), {"-N", "-d", "sql:" + folder, "--empty-password"});
        ASSERT_TRUE(made.ok) << made.output;
    }
    // Every import goes through the same file, dir_/import.pem, overwritten each time. The trust
    // flags follow certutil's "SSL,S/MIME,JAR/XPI" order: "C,," trusts the CA for TLS only, ",C,C"
    // for everything but TLS.
    void AddCert(const std::string& folder, const std::string& pem, const std::string& trust) {
        const std::string file = dir_ / "import.pem";
        WriteFile(file, pem);
        const auto added = platform::RunProgram(
            certutil(), {"-A", "-d", "sql:" + folder, "-t", trust, "-n", Nick, "-i", file});
        ASSERT_TRUE(added.ok) << added.output;
    }
    bool Lists(const std::string& folder, const std::string& nickname) {
        // Only the output is searched and the exit status is ignored, so an unreadable database
        // reads as "not listed". The match is a substring, so a longer nickname containing this
        // one also counts.
        const auto listed = platform::RunProgram(certutil(), {"-L", "-d", "sql:" + folder});
        return listed.output.find(nickname) != std::string::npos;
    }
    // Every file under the home folder with its bytes and its modification time.
    std::map<std::string, std::string> Snapshot(const std::string& folder) {
        std::map<std::string, std::string> files;
        for (const platform::DirEntry& entry : platform::ListDirectory(folder)) {
            const std::string path = folder + "/" + entry.name;
            if (entry.isLink) {
                files[path] = "link";
            } else if (entry.isDirectory) {
                for (auto& [name, state] : Snapshot(path)) files[name] = state;
            } else {
                struct stat info {};
                ::stat(path.c_str(), &info);
                files[path] = ReadFile(path) + "@" + std::to_string(info.st_mtim.tv_sec) + "." +
                              std::to_string(info.st_mtim.tv_nsec);
            }
        }
        return files;
    }

    std::string certutilFolder_;
    ScopedEnv home_;
    ScopedEnv path_;
    TsslTexts texts_;
};

// Each case builds the browsers' folders in a fresh HOME; the look-up names the databases that do
// not trust this very CA as a TLS issuer, and changes none of them.
TEST_F(CaTrustTest, NamesEachDatabaseThatDoesNotTrustThisCA) {
    // Freshly generated material, so this is a different CA from OurCA(). Imported under our
    // nickname, it checks that trust is matched by certificate, not by name.
    const std::string olderCA = GenerateSSLMaterial()[static_cast<int>(TsslResource::sslCertCA)];
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> databases;  // relative to HOME
        std::vector<std::string> untrusted;
    };
    const std::string ff = ".mozilla/firefox/abc.default";
    const std::string chromium = ".pki/nssdb";
    // A Chromium-family folder such as .config/google-chrome counts Chromium's database as
    // expected even when none exists yet, and such a database is reported as untrusted.
    const Case cases[] = {
        {"no browser at all", [] {}, {}, {}},
        {"a Firefox folder without profiles",
         [&] { ASSERT_TRUE(platform::ForceDirectories(Home(".mozilla/firefox/empty"))); },
         {},
         {}},
        {"Chromium trusts our CA",
         [&] {
             MakeDb(Chromium());
             AddCert(Chromium(), OurCA(), "C,,");
         },
         {chromium},
         {}},
        {"Chromium's database without our CA", [&] { MakeDb(Chromium()); }, {chromium}, {chromium}},
        {"an older CA under our nickname",
         [&] {
             MakeDb(Chromium());
             AddCert(Chromium(), olderCA, "C,,");
         },
         {chromium},
         {chromium}},
        {"our CA without trust for TLS",
         [&] {
             MakeDb(Chromium());
             AddCert(Chromium(), OurCA(), ",C,C");
         },
         {chromium},
         {chromium}},
        {"a Chrome profile folder and no database yet",
         [&] { ASSERT_TRUE(platform::ForceDirectories(Home(".config/google-chrome/Default"))); },
         {chromium},
         {chromium}},
        {"Firefox trusts it, Chromium does not",
         [&] {
             MakeDb(Firefox("abc.default"));
             AddCert(Firefox("abc.default"), OurCA(), "CT,,");
             MakeDb(Chromium());
         },
         {chromium, ff},
         {chromium}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty HOME, so no case sees another's databases.
        std::filesystem::remove_all(Home());
        ::mkdir(Home().c_str(), 0700);
        c.arrange();
        const auto before = Snapshot(Home());

        const TCaTrustReport report = CheckCATrust();
        std::vector<std::string> databases, untrusted;
        // Expected paths keep their order, and the vectors are compared whole, so the report must
        // list Chromium before Firefox.
        for (const std::string& folder : c.databases) databases.push_back(Home(folder));
        for (const std::string& folder : c.untrusted) untrusted.push_back(Home(folder));
        EXPECT_EQ(report.Databases, databases);
        EXPECT_EQ(report.Untrusted, untrusted);
        EXPECT_FALSE(report.CertutilMissing);
        EXPECT_EQ(report.Warns(), !untrusted.empty());
        // Comparing snapshots proves CheckCATrust only reads: no file is written or touched.
        EXPECT_EQ(Snapshot(Home()), before) << "nothing made, nothing changed";
        EXPECT_FALSE(platform::EntryExists(Home(".pki")) && c.databases.empty());
    }
}

TEST_F(CaTrustTest, TheLinesNameTheDatabasesAndTheCommand) {
    // A browser's configuration folder alone makes Chromium's database count. No database exists,
    // so it is reported as not trusting the CA.
    ASSERT_TRUE(platform::ForceDirectories(Home(".config/chromium")));
    TCaTrustReport report = CheckCATrust();
    EXPECT_EQ(CATrustLogText(report), "Browsers do not trust the host's CA in: " + Chromium() +
                                          ". To trust it, run: nelvo-host --install-ca");
    // The status text breaks its lines with "\r\n".
    EXPECT_EQ(CATrustStatusText(report),
              "Браузеры не доверяют сертификату\r\nхост-приложения. Выполните:\r\nnelvo-host "
              "--install-ca");

    // Without certutil nothing can be read: said so, and the fix names the package as well.
    {
        // The scope puts PATH back to certutil's folder afterwards. The report made inside it
        // still names Chromium, which could not be checked.
        ScopedEnv noPath("PATH", "/nonexistent");
        report = CheckCATrust();
    }
    EXPECT_TRUE(report.CertutilMissing);
    EXPECT_EQ(report.Untrusted, std::vector<std::string>{Chromium()});
    EXPECT_NE(CATrustLogText(report).find("certutil not found"), std::string::npos);
    EXPECT_NE(CATrustLogText(report).find("libnss3-tools"), std::string::npos);
    EXPECT_NE(CATrustLogText(report).find(Chromium()), std::string::npos);
    // One command over two lines: the shell reads on after a line ending in "&&".
    EXPECT_NE(CATrustStatusText(report).find("libnss3-tools &&\r\nnelvo-host --install-ca"),
              std::string::npos);

    // With no browser there is nothing to say, certutil or not.
    std::filesystem::remove_all(Home(".config"));
    // This PATH stays until the test ends; with no browser folder left, the report is silent
    // anyway.
    ScopedEnv noPath("PATH", "/nonexistent");
    report = CheckCATrust();
    EXPECT_FALSE(report.Warns());
    EXPECT_EQ(CATrustLogText(report), "");
    EXPECT_EQ(CATrustStatusText(report), "");
}

// Whatever is planted among the profiles is neither read nor given to certutil: a link to a
// profile elsewhere, a database file that is a link, a profile of another account, a profile
// anyone may write to. Installing passes them by just the same.
TEST_F(CaTrustTest, PlantedProfilesAreNeverRead) {
    // A real database outside HOME, reached only through the "linked" symlink; Lists checks
    // afterwards that install left it alone.
    const std::string elsewhere = dir_ / "elsewhere";
    MakeDb(elsewhere);
    ASSERT_TRUE(platform::ForceDirectories(Home(".mozilla/firefox")));
    ASSERT_EQ(::symlink(elsewhere.c_str(), Firefox("linked").c_str()), 0);
    ASSERT_TRUE(platform::ForceDirectories(Firefox("dblink")));
    ASSERT_EQ(
        ::symlink((elsewhere + "/cert9.db").c_str(), (Firefox("dblink") + "/cert9.db").c_str()), 0);
    MakeDb(Firefox("shared"));
    ::chmod(Firefox("shared").c_str(), 0777);
    // pkcs11.txt becomes a link to a file under dir_, planted where the profile's module list is
    // read.
    MakeDb(Firefox("module"));  // its module list would have certutil load a library
    ::unlink((Firefox("module") + "/pkcs11.txt").c_str());
    ASSERT_EQ(::symlink((dir_ / "planted-pkcs11.txt").c_str(),
                        (Firefox("module") + "/pkcs11.txt").c_str()),
              0);
    // Handing a profile to another account needs root. Ownership goes back to root at the end of
    // the test.
    const bool root = ::geteuid() == 0;
    if (root) {
        MakeDb(Firefox("other"));
        ASSERT_EQ(::chown(Firefox("other").c_str(), 65534, 65534), 0);
    }

    // Every database the search finds is Unusable, so the report lists none and gives no warning.
    for (const ssl_detail::TNssDatabase& db : ssl_detail::FindNssDatabases(Home()))
        EXPECT_EQ(db.State, ssl_detail::TNssDatabase::Unusable) << db.Folder;
    const TCaTrustReport report = CheckCATrust();
    EXPECT_TRUE(report.Databases.empty());
    EXPECT_FALSE(report.Warns());

    // Install still succeeds, skipping the planted profiles and naming the linked one in its
    // message.
    TCaRun run = RunCa(InstallCA());
    EXPECT_TRUE(run.ok) << run.said;
    EXPECT_NE(run.said.find("Skipped " + Firefox("linked")), std::string::npos) << run.said;
    EXPECT_FALSE(Lists(elsewhere, Nick)) << "the linked database is untouched";
    EXPECT_FALSE(Lists(Firefox("shared"), Nick));
    if (root) ::chown(Firefox("other").c_str(), 0, 0);
}

// `--remove-ca` after `--install-ca`: our CA goes, nothing else does, and a second run finds
// nothing to do; a HOME without browsers is left as it is.
TEST_F(CaTrustTest, RemoveTakesOutWhatInstallPutIn) {
    // With no browsers, removal succeeds, says there was nothing to remove, and creates no
    // database.
    TCaRun run = RunCa(RemoveCA());
    EXPECT_TRUE(run.ok) << run.said;
    EXPECT_NE(run.said.find("nothing to remove"), std::string::npos) << run.said;
    EXPECT_FALSE(platform::EntryExists(Home(".pki"))) << "no database made";

    MakeDb(Firefox("abc.default"));
    // Install also creates Chromium's database, since the following certutil import into it
    // succeeds.
    run = RunCa(InstallCA());
    ASSERT_TRUE(run.ok) << run.said;
    {
        // A different CA under another nickname, which removal must leave in place.
        const std::string other = dir_ / "other.pem";
        WriteFile(other, GenerateSSLMaterial()[static_cast<int>(TsslResource::sslCertCA)]);
        ASSERT_TRUE(platform::RunProgram(certutil(), {"-A", "-d", "sql:" + Chromium(), "-t", "C,,",
                                                      "-n", "Someone else", "-i", other})
                        .ok);
    }
    EXPECT_FALSE(CheckCATrust().Warns());

    run = RunCa(RemoveCA());
    ASSERT_TRUE(run.ok) << run.said;
    EXPECT_NE(run.said.find("CA removed from " + Chromium()), std::string::npos) << run.said;
    EXPECT_NE(run.said.find("CA removed from " + Firefox("abc.default")), std::string::npos)
        << run.said;
    for (const std::string& db : {Chromium(), Firefox("abc.default")})
        EXPECT_FALSE(Lists(db, Nick)) << db;
    EXPECT_TRUE(Lists(Chromium(), "Someone else"));
    // Once our CA is gone, both databases report as not trusting it again.
    EXPECT_EQ(CheckCATrust().Untrusted.size(), 2u);

    // A second removal succeeds and names each database that had no CA.
    run = RunCa(RemoveCA());
    ASSERT_TRUE(run.ok) << run.said;
    EXPECT_NE(run.said.find("No CA in " + Chromium()), std::string::npos) << run.said;

    // A database certutil cannot read: the CA may still be in it.
    WriteFile(Chromium() + "/cert9.db", "not a database");
    // When the database cannot be read, removal reports failure, because it cannot tell whether
    // the CA is still there.
    run = RunCa(RemoveCA());
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.said.find("Cannot read " + Chromium()), std::string::npos) << run.said;
}

TEST(CaTrustFlagsTest, ReadsOurNicknamesFlagsFromTheListing) {
    // Mimics the header certutil -L prints before its rows.
    const std::string header =
        "\nCertificate Nickname                                         Trust Attributes\n"
        "                                                             SSL,S/MIME,JAR/XPI\n\n";
    // Trailing spaces after the flags are dropped ("C,,  " reads as "C,,"). The nickname must
    // match whole, so "… CA old" does not count. A missing row or an empty listing gives nullopt.
    const struct {
        const char* name;
        std::string listing;
        std::optional<std::string> flags;
    } cases[] = {
        {"ours", header + "Nelvo Plugin Host local CA                                   C,,  \n",
         "C,,"},
        {"among others",
         header + "Other CA                                                     CT,C,C\n"
                  "Nelvo Plugin Host local CA                                   CT,,\n",
         "CT,,"},
        {"a longer nickname that starts with ours",
         header + "Nelvo Plugin Host local CA old                               C,,\n",
         std::nullopt},
        {"not listed", header, std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Each case's name is printed on failure, so a failing case is easy to spot.
    for (const auto& c : cases) EXPECT_EQ(ssl_detail::CaTrustFlags(c.listing), c.flags) << c.name;
}

}  // namespace
}  // namespace nelvo::test
