// The update through the real program: a test copy of the program whose download server, CA and
// release key are the test's (nelvo-host-update-e2e), a download server of the test's own, and a
// stand-in installer of the next version that runs until the test lets it end. What is proved:
// only an installer the release key signed runs; the pages are served while the manifest and the
// installer are fetched; they are refused (423) exactly while the installer runs, and served again
// after it ended, whether it succeeded or failed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"
#include "support/E2eUpdateServer.h"
#include "support/TestOpenSsl.h"

namespace e2e {
namespace {

const std::string kManifestPath = "/win-download/NelvoPluginUpdateManifest.json";
const std::string kInstallerPath = "/win-download/NelvoPluginSetupZRB.exe";
const std::string kSignaturePath = kInstallerPath + ".sig";

// What `openssl dgst -sha256 -sign key` makes of the bytes.
std::string Sign(EVP_PKEY* key, const std::string& bytes) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::string signature;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context, nullptr, &size, data, bytes.size()) == 1;
    signature.resize(size);
    ok = ok && EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                              data, bytes.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("cannot sign the test installer");
    signature.resize(size);
    return signature;
}

int ApiStatus(const RunningHost& host) {
    const RawReply raw =
        Exchange(host.HttpPort(), TrustedGet("/api/v1/version"), Scaled(std::chrono::seconds(5)));
    const auto reply = ParseReply(raw.bytes);
    return reply ? reply->status : -1;
}

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        if (WindowsHost())
            GTEST_SKIP() << "the update's test build and stand-in installer are Linux programs; "
                            "the Windows update comes with the Windows installer";
    }

    Update() : releaseKey_(nelvo::test::NewEcKey()) {
        installer_ = ReadFile(NELVO_UPDATE_E2E_INSTALLER);
        server_.Serve(kManifestPath, std::string(R"({"minimalNelvoPluginVersion":")") +
                                         NELVO_UPDATE_E2E_NEXT_VERSION + "\"}");
    }

    // Options that start the test copy of the program against the server, trusting the server's
    // CA and the release key; the stand-in installer runs until Release() and ends with exitCode.
    RunningHost::Options Options(const std::string& exitCode) {
        RunningHost::Options options;
        options.prepare = [this, exitCode](Sandbox& box) {
            box.UseProgram(NELVO_UPDATE_E2E_PROGRAM);
            WriteFile(box.Root() + "/update-ca.pem", server_.CaPem());
            WriteFile(box.Root() + "/release-key.pub.pem",
                      nelvo::test::PublicKeyPem(releaseKey_.get()));
            box.SetEnv("NELVO_E2E_UPDATE_SERVER", server_.BaseURL());
            box.SetEnv("NELVO_E2E_UPDATE_CA_FILE", box.Root() + "/update-ca.pem");
            box.SetEnv("NELVO_E2E_UPDATE_PUBLIC_KEY", box.Root() + "/release-key.pub.pem");
            box.SetEnv("NELVO_TEST_INSTALLER_HOLD", box.Root() + "/installer-may-end");
            box.SetEnv("NELVO_TEST_INSTALLER_EXIT", exitCode);
        };
        return options;
    }
    static std::string Downloads(RunningHost& host) {
        return host.Box().Home() + "/.cache/nelvo-update";
    }
    // The stand-in writes this when it runs.
    static std::string RanMarker(RunningHost& host) {
        return Downloads(host) + "/NelvoPluginSetupZRB00000.tmp.args";
    }
    bool Requested(const std::string& path) const {
        for (const std::string& requested : server_.Requests())
            if (requested == path) return true;
        return false;
    }

    UpdateServer server_;
    nelvo::test::PKeyPtr releaseKey_;
    std::string installer_;
};

TEST_F(Update, SignedInstallerRunsWithTheApiLockedOnlyWhileItRuns) {
    const struct {
        const char* exitCode;
        const char* line;
    } cases[] = {
        {"0", "AutoUpdate: installer finished"},
        {"3", "AutoUpdate: Installer failed: exit code 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        server_.Serve(kInstallerPath, installer_);
        server_.Serve(kSignaturePath, Sign(releaseKey_.get(), installer_));
        server_.Hold(kInstallerPath);
        RunningHost host(Options(c.exitCode));
        ASSERT_TRUE(WaitFor([&] { return Requested(kInstallerPath); }, Scaled(20s)))
            << host.Describe();
        // The installer is being fetched: the pages are served.
        EXPECT_EQ(ApiStatus(host), 200);
        server_.Release();
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(RanMarker(host)); }, Scaled(20s)))
            << host.Describe();
        // It runs: every request is refused.
        EXPECT_EQ(ApiStatus(host), 423);
        EXPECT_EQ(ApiStatus(host), 423);
        WriteFile(host.Box().Root() + "/installer-may-end", "");
        // Its end, success or failure, unlocks.
        EXPECT_TRUE(WaitFor([&] { return ApiStatus(host) == 200; }, Scaled(10s)))
            << host.Describe();
        EXPECT_TRUE(WaitForMessage(host.Box().LogDir(), c.line, Scaled(5s))) << host.Describe();
    }
}

TEST_F(Update, InstallerTheReleaseKeyDidNotSignIsNotRun) {
    // The announced version, rebuilt: every byte believable but one, and the real signature.
    std::string rebuilt = installer_;
    rebuilt[rebuilt.size() / 2] ^= 1;
    const nelvo::test::PKeyPtr otherKey = nelvo::test::NewEcKey();
    const struct {
        const char* name;
        std::string installer;
        std::string signature;
    } cases[] = {
        {"rebuilt under the release's signature", rebuilt, Sign(releaseKey_.get(), installer_)},
        {"signed with another key", installer_, Sign(otherKey.get(), installer_)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Serve(kInstallerPath, c.installer);
        server_.Serve(kSignaturePath, c.signature);
        RunningHost host(Options("0"));
        ASSERT_TRUE(WaitForMessage(host.Box().LogDir(),
                                   "AutoUpdate: Wrong installer signature: the signature does "
                                   "not match the file",
                                   Scaled(20s)))
            << host.Describe();
        EXPECT_FALSE(std::filesystem::exists(RanMarker(host)));
        // Nothing of it is kept, and the pages are served.
        EXPECT_TRUE(std::filesystem::is_empty(Downloads(host)));
        EXPECT_EQ(ApiStatus(host), 200);
        EXPECT_EQ(
            CountMessages(ReadLogRecords(host.Box().LogDir()), "AutoUpdate: installer started"), 0);
    }
}

}  // namespace
}  // namespace e2e
