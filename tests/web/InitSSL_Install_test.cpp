// `--install-ca` against a stand-in certutil that records its calls, in a private HOME.
#include <sys/stat.h>

#include <filesystem>

#include "InitSSL_TestSupport.h"
#include "platform/Platform.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo::test {
namespace {

class SslInstallTest : public SslTest {
protected:
    SslInstallTest()
        : home_("HOME", (dir_ / "home").c_str()), path_("PATH", (dir_ / "bin").c_str()) {
        ::mkdir((dir_ / "bin").c_str(), 0700);
        ::mkdir((dir_ / "home").c_str(), 0700);
    }

    // A certutil that logs each call and copies the imported file; `failAdd` refuses imports.
    void FakeCertutil(bool failAdd) {
        const std::string script = dir_ / "bin/certutil";
        WriteFile(script,
                  "#!/bin/sh\n"
                  "echo \"$*\" >> '" +
                      (dir_ / "calls") +
                      "'\n"
                      "case \"$1\" in -A) while IFS= read -r l; do printf '%s\\n' \"$l\"; done < "
                      "\"$9\" > '" +
                      (dir_ / "imported") + "'; " + (failAdd ? "echo refused; exit 1" : "exit 0") +
                      ";; esac\n");
        ::chmod(script.c_str(), 0700);
    }

    std::string home() const { return dir_ / "home"; }

private:
    ScopedEnv home_;
    ScopedEnv path_;
};

TEST_F(SslInstallTest, ImportsTheCAIntoChromiumAndEveryFirefoxProfile) {
    FakeCertutil(false);
    const std::string profile = home() + "/.mozilla/firefox/abc.default";
    ASSERT_TRUE(platform::ForceDirectories(profile));
    WriteFile(profile + "/cert9.db", "");
    ASSERT_TRUE(platform::ForceDirectories(home() + "/.mozilla/firefox/no-db"));

    TCaRun run = RunCa(InstallCA());
    ASSERT_TRUE(run.ok) << run.said;
    const std::string chromium = "sql:" + home() + "/.pki/nssdb";
    const std::string nick = "-n Nelvo Plugin Host local CA";
    const std::string calls = ReadFile(dir_ / "calls");
    for (const std::string& expected :
         {"-N -d " + chromium + " --empty-password\n", "-L -d " + chromium + "\n",
          "-A -d " + chromium + " -t C,, " + nick + " -i ", "-A -d sql:" + profile + " -t C,, "})
        EXPECT_NE(calls.find(expected), std::string::npos) << expected << "\n" << calls;
    EXPECT_EQ(calls.find("no-db"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "imported"), ReadFile(SSLMaterialFile(TsslResource::sslCertCA)));
    EXPECT_TRUE(TempFiles().empty());  // the CA copy for certutil is gone
}

TEST_F(SslInstallTest, RefusedImportOrMissingCertutilIsReported) {
    FakeCertutil(true);
    TCaRun run = RunCa(InstallCA());
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.said.find("refused"), std::string::npos) << run.said;

    ::unlink((dir_ / "bin/certutil").c_str());
    run = RunCa(InstallCA());
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.said.find("libnss3-tools"), std::string::npos) << run.said;
}

// certutil gets the user's browser trust stores: a file of that name planted in the current
// folder, or one that is not executable, is never taken for it.
TEST_F(SslInstallTest, CertutilIsTakenFromAbsolutePathFoldersOnlyAndMustBeExecutable) {
    const std::string planted = dir_ / "planted";
    const std::string plain = dir_ / "plain";
    const std::string good = dir_ / "good";
    for (const std::string& folder : {planted, plain, good, good + "/dir"})
        ::mkdir(folder.c_str(), 0700);
    for (const std::string& file : {planted + "/certutil", good + "/certutil"}) {
        WriteFile(file, "#!/bin/sh\nexit 0\n");
        ::chmod(file.c_str(), 0700);
    }
    WriteFile(plain + "/certutil", "#!/bin/sh\nexit 0\n");  // not executable
    ::mkdir((good + "/dir/certutil").c_str(), 0700);        // a folder of that name

    const struct {
        const char* name;
        std::string path;
        std::string found;
    } cases[] = {
        {.name = "empty entry means the current folder", .path = ":" + plain, .found = ""},
        {.name = "relative entry", .path = ".:planted:" + plain, .found = ""},
        {.name = "not executable", .path = plain, .found = ""},
        {.name = "a folder of that name", .path = good + "/dir", .found = ""},
        {.name = "the first executable one",
         .path = plain + "::" + good + ":" + planted,
         .found = good + "/certutil"},
        {.name = "no PATH at all", .path = "", .found = ""},
    };
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(planted);
    for (const auto& c : cases)
        EXPECT_EQ(platform::FindExecutableOnPath("certutil", c.path), c.found) << c.name;

    // InstallCA itself: PATH holds no certutil, the current folder does.
    TCaRun run = RunCa(InstallCA());
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.said.find("libnss3-tools"), std::string::npos) << run.said;
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace nelvo::test
