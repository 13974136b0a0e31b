// The update thread: the manifest check, the installer download with its version check, and the
// unattended installer run, on a schedule of its own.
//
//   TUpdateThread thread(config);
//   thread.Start();   // checks at once, then once per CheckInterval
//   ...
//   thread.Stop();    // or its end: gives a transfer under way up and waits
//
// The steps are public so that each can be driven on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json/U_PluginJSON.h"
#include "update/U_AutoUpdate.h"

namespace nelvo {

// The update manifest the download server publishes.
class TUpdateManifest : public TjsonPersistent {
public:
    std::string minimalNelvoPluginVersion;
    static const TMemberTable& Table();
    const TMemberTable& Members() const override { return Table(); }
};

// The version a manifest text names; none when it is no manifest (not JSON, not an object, a
// member value of the wrong kind). A manifest without the version member gives the empty text.
std::optional<std::string> ReadUpdateManifest(std::string_view text);

// An update step that could not be carried out for a reason of our own side (the download folder
// cannot be made, the installer cannot be written): not one of the reported update errors.
class EAutoUpdate : public Exception {
public:
    using Exception::Exception;
};

class TUpdateThread {
public:
    explicit TUpdateThread(TUpdateConfig config);
    ~TUpdateThread();  // Stop()
    TUpdateThread(const TUpdateThread&) = delete;
    TUpdateThread& operator=(const TUpdateThread&) = delete;

    // Runs the thread body on a thread of its own; once only.
    void Start();
    // Asks the body to end, gives a transfer under way up, and waits for the thread.
    void Stop();
    bool StopRequested() const { return Stop_.load(); }
    // The body has ended (an installer was started, or it was asked to stop).
    bool Finished() const { return Finished_.load(); }

    // --- the steps of a check ---------------------------------------------------------------

    // Downloads and reads the manifest; its version as a number (0 without the member). False,
    // reported, when it cannot be downloaded or read.
    bool CheckManifest(std::uint64_t& version);
    // Downloads the installer's signature and the installer into a new file of the download
    // folder, and checks that the signature verifies against the release key and that the file
    // carries the expected version; its path. False, reported, when either cannot be downloaded,
    // the signature does not verify or the version differs (the file is then removed). Raises
    // EAutoUpdate when the file cannot be made or written.
    bool DownloadInstaller(std::uint64_t expectedVersion, std::string& path);
    // Runs the installer unattended through the command interpreter and waits for its end, with
    // the API locked meanwhile (UpdateInProgress); every end unlocks it. True when the installer
    // ended successfully; false, reported, when it could not be started or failed. When the
    // thread is asked to stop meanwhile, the installer is left running and the check ends.
    bool RunInstaller(const std::string& path);

    // One GET of the URL, redirects not followed. code: the HTTP status, or -1 when the transfer
    // failed (no answer, TLS refused, too large, too slow). True for a status from 100 to 299,
    // whose body is then the text, or the file's content. The file is created new (never over an
    // existing one) and owner-only, and removed again when the download fails.
    bool DownloadToText(const std::string& url, std::string& text, int& code);
    bool DownloadToFile(const std::string& url, const std::string& path, int& code);

    std::string ManifestURL() const { return BaseURL() + Config_.ManifestPath; }
    std::string InstallerURL() const { return BaseURL() + Config_.InstallerPath; }
    std::string SignatureURL() const { return InstallerURL() + Config_.SignatureSuffix; }
    // The text of the last downloaded manifest.
    const std::string& ManifestText() const { return ManifestText_; }
    // The version of the program file, read when the body starts.
    std::uint64_t CurrentVersion() const { return CurrentVersion_.load(); }

private:
    // Thrown when the thread was asked to stop during a transfer: the check ends without a
    // report, since nothing went wrong.
    struct TStopped {};
    using TSink = std::function<std::string(std::string_view)>;  // an error text, or empty

    void Execute();
    // One whole check; true when an installer was started.
    bool RunCheck();
    bool Download(const std::string& url, std::uint64_t maxBytes, long timeoutSeconds,
                  const TSink& sink, int& code);
    bool DownloadToText(const std::string& url, std::size_t maxBytes, std::string& text, int& code);
    std::string BaseURL() const;
    std::string DownloadFolder() const;
    std::chrono::steady_clock::time_point Now() const;
    // Waits for the poll interval or a stop request, whichever comes first.
    void Pause();

    const TUpdateConfig Config_;
    std::string ManifestText_;
    std::atomic<std::uint64_t> CurrentVersion_{0};
    std::atomic<bool> Stop_{false};
    std::atomic<bool> Finished_{false};
    std::mutex StopLock_;
    std::condition_variable StopWake_;
    std::thread Thread_;
};

}  // namespace nelvo
