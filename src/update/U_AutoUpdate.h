// Auto-update: the state that the local API shares with the update checks, the notice a
// refused request shows, and the owner of the update thread.
//
// While an installer runs, UpdateInProgress is set and every admitted API request is refused
// with 423 and ShowUpdateWindow; the manifest check and the download leave the API answering. The
// update thread writes both flags, any number of connection threads read them: they are atomics,
// never guarded by a lock.
//
//   if (UpdateInProgress) { status = 423; ShowUpdateWindow(); return false; }
//
// The program holds a TScopedAutoUpdate for its whole run and calls StartAutoUpdate once the host
// has started; the scope's end stops the update thread and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tools/QxSysTools.h"

namespace nelvo {

enum class TAutoUpdateError : std::uint8_t {
    errNone,
    errGetManifest,
    errParseManifest,
    errGetInstaller,
    errCheckInstaller,
    errRunInstaller,
};

// The text shown to the user for an error.
std::string AutoUpdateErrorText(TAutoUpdateError error);

// Set from just before an installer is started until it has ended (or could not be started).
extern std::atomic<bool> UpdateInProgress;
// The last error an update check reported; never reset within a run.
extern std::atomic<TAutoUpdateError> LastUpdateError;

enum class TUpdateDialogType { dtInformation, dtError };

// One message window with a single OK button.
struct TUpdateNotice {
    std::string Caption;
    std::string Text;
    TUpdateDialogType DialogType = TUpdateDialogType::dtInformation;
    bool operator==(const TUpdateNotice&) const = default;
};

// The window for the given last error: the wait text while there is none, the error otherwise.
TUpdateNotice UpdateNoticeOf(TAutoUpdateError lastError);

// Shows the window for LastUpdateError and returns when the user has closed it. Called from
// connection threads and update threads, several at a time. While another notice is open it
// shows nothing and returns at once: a refused request is answered without stacking boxes.
void ShowUpdateWindow();

// Installs what shows a notice to the user and waits until it is closed (the desktop shell's
// cross-thread message box); an empty function removes it. Without one the notice is written
// to the host log instead.
using TUpdateNoticeHook = std::function<void(const TUpdateNotice&)>;
void SetUpdateNoticeHook(TUpdateNoticeHook hook);

// Logs "AutoUpdate: " + text as an error; unless silent, the error becomes LastUpdateError and
// its window is shown (the calling thread waits until it is closed). When a notice is open the
// error window follows once it is closed: the error must reach the user.
void ReportUpdateError(const std::string& text, TAutoUpdateError error, bool silent);

// A dotted version text as one number that compares like the version: four 16-bit parts, the
// first in the highest bits. A part that is not a decimal number counts as 0, a larger one keeps
// its low 16 bits, missing parts are 0 and parts after the fourth are ignored.
std::uint64_t ParseVersion(const std::string& text);

// --- the update thread's configuration --------------------------------------------------------

using TUpdateClock = std::function<std::chrono::steady_clock::time_point()>;

struct TUpdateConfig {
    // The download server: "https://host[:port]". Empty: there is none and nothing is checked.
    std::string ServerURL;
    std::string ManifestPath = "/win-download/NelvoPluginUpdateManifest.json";
    std::string InstallerPath = "/win-download/NelvoPluginSetupZRB.exe";
    // Certificates to trust for the server (PEM); empty: the system's trust store.
    std::string CAFile;
    // The release key's public key (PEM): an installer runs only when its signature, published
    // beside it as InstallerPath + SignatureSuffix, verifies against it. Empty: nothing is checked.
    std::string PublicKeyPEM;
    std::string SignatureSuffix = ".sig";
    // Where installers are downloaded to, made owner-only; empty: "nelvo-update" in the user's
    // cache folder.
    std::string DownloadFolder;
    // The file whose version is the running version; empty: the running program file.
    std::string ProgramFile;
    // A check starts no sooner than this after the start of the previous one; between checks the
    // schedule is looked at every PollInterval.
    std::chrono::milliseconds CheckInterval = std::chrono::hours(1);
    std::chrono::milliseconds PollInterval = std::chrono::milliseconds(100);
    TUpdateClock Now;  // empty: the steady clock
    // Limits of one transfer: its size, the time to connect, the whole time, and the time it may
    // stay below LowSpeedBytes a second before it is given up.
    std::size_t MaxManifestBytes = 64 * 1024;
    std::size_t MaxSignatureBytes = 16 * 1024;
    std::uint64_t MaxInstallerBytes = std::uint64_t{512} * 1024 * 1024;
    long ConnectTimeoutSeconds = 30;
    long ManifestTimeoutSeconds = 120;
    long InstallerTimeoutSeconds = 3600;
    long LowSpeedBytes = 1024;
    long LowSpeedSeconds = 60;
};

// What the build was configured with (NELVO_UPDATE_SERVER, NELVO_UPDATE_MANIFEST_PATH,
// NELVO_UPDATE_INSTALLER_PATH, NELVO_UPDATE_CA_FILE, NELVO_UPDATE_PUBLIC_KEY).
TUpdateConfig BuildUpdateConfig();

// Why no update check can run with the configuration; empty when one can.
std::string UpdateConfigProblem(const TUpdateConfig& config);

// --- the owner of the update thread ------------------------------------------------------------

class TUpdateThread;

// While it lives, StartAutoUpdate may start the one update thread of the run, which the scope
// owns; its end asks the thread to stop (a transfer under way is given up) and waits for it.
class TScopedAutoUpdate {
public:
    explicit TScopedAutoUpdate(TUpdateConfig config = BuildUpdateConfig());
    ~TScopedAutoUpdate();
    TScopedAutoUpdate(const TScopedAutoUpdate&) = delete;
    TScopedAutoUpdate& operator=(const TScopedAutoUpdate&) = delete;

    // Starts the update thread; does nothing when one was started already in this scope (an
    // installer must never run twice) or when the configuration allows no checks, which is
    // logged the first time.
    void Start();
    // Whether an update thread was started.
    bool Started() const;

private:
    mutable std::mutex Lock_;
    TUpdateConfig Config_;
    std::unique_ptr<TUpdateThread> Thread_;
    bool Announced_ = false;
    TScopedAutoUpdate* Previous_ = nullptr;
};

// Starts the update thread of the installed scope (see TScopedAutoUpdate::Start). Called at the
// end of every start sequence of the host; without a scope it logs that and starts nothing.
void StartAutoUpdate();

}  // namespace nelvo
