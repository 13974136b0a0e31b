// One update check of the real update thread against a download server of its own, for the
// per-user installer's end-to-end test (tests/package/installer_test.sh):
//   update_test_drive PROGRAM INSTALLER SIGNATURE PUBLIC-KEY MANIFEST-VERSION DOWNLOAD-FOLDER
// The server offers the manifest with that version, the installer file and, beside it, the
// SIGNATURE file; the thread checks it against PUBLIC-KEY (PEM) and takes PROGRAM's version
// record as the running version. The installer runs with this program's environment (the test's
// HOME). Exit 0 once the installer the thread started has finished successfully, 1 when the check
// ended otherwise (a refused signature, a failed installer) or took longer than two minutes. An
// empty DOWNLOAD-FOLDER means the program's own (in the user's cache folder). The update's log
// lines go to standard output.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "update/U_AutoUpdate.h"
#include "update/U_AutoUpdate_Thread.h"
#include "update/UpdateTestServer.h"

int main(int argc, char** argv) {
    using namespace nelvo;
    using namespace nelvo::test;
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: update_test_drive PROGRAM INSTALLER SIGNATURE PUBLIC-KEY "
                     "MANIFEST-VERSION DOWNLOAD-FOLDER\n");
        return 2;
    }
    ScopedLogLines log;
    TestHttpsServer server;
    const std::string manifestPath = "/win-download/NelvoPluginUpdateManifest.json";
    const std::string installerPath = "/win-download/NelvoPluginSetupZRB.exe";
    server.Route(manifestPath,
                 {200, std::string(R"({"minimalNelvoPluginVersion":")") + argv[5] + "\"}"});
    server.Route(installerPath, {200, ReadFile(argv[2])});
    server.Route(installerPath + ".sig", {200, ReadFile(argv[3])});

    TUpdateConfig config;
    config.ServerURL = server.BaseURL();
    config.CAFile = UpdatePki().caFile;
    config.PublicKeyPEM = ReadFile(argv[4]);
    config.ProgramFile = argv[1];
    config.DownloadFolder = argv[6];
    config.PollInterval = std::chrono::milliseconds(10);
    TUpdateThread thread(config);
    thread.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    enum { waiting, finished, failed } outcome = waiting;
    while (outcome == waiting && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const LogLine& line : log.Lines()) {
            if (line.message == "AutoUpdate: installer finished") outcome = finished;
            // Every error of a check ends it; the next would come an hour later.
            if (line.message.rfind("AutoUpdate", 0) == 0 && line.error) outcome = failed;
        }
    }
    thread.Stop();
    for (const LogLine& line : log.Lines())
        if (line.message.rfind("AutoUpdate", 0) == 0) std::printf("%s\n", line.message.c_str());
    return outcome == finished ? 0 : 1;
}
