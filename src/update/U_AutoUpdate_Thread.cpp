// The update thread's body and its steps, and the scope that owns the thread.
#include "update/U_AutoUpdate_Thread.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "log/U_LogFile.h"
#include "platform/DetachedProcess.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "tools/QxSysTools.h"
#include "update/U_AutoUpdate_Signature.h"

namespace nelvo {

namespace {

// The name of the download folder in the user's cache folder.
constexpr const char* DownloadFolderName = "nelvo-update";

}  // namespace

const TMemberTable& TUpdateManifest::Table() {
    static const TMemberTable table = TjsonPersistent::Table().Extend(
        {Field("minimalNelvoPluginVersion", &TUpdateManifest::minimalNelvoPluginVersion)});
    return table;
}

std::optional<std::string> ReadUpdateManifest(std::string_view text) {
    TUpdateManifest manifest;
    try {
        manifest.LoadFromJSON(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(manifest.minimalNelvoPluginVersion);
}

TUpdateThread::TUpdateThread(TUpdateConfig config) : Config_(std::move(config)) {}

TUpdateThread::~TUpdateThread() {
    Stop();
}

void TUpdateThread::Start() {
    if (Thread_.joinable() || Finished_) return;
    Thread_ = std::thread([this] { Execute(); });
}

void TUpdateThread::Stop() {
    {
        std::lock_guard guard(StopLock_);
        Stop_ = true;
    }
    StopWake_.notify_all();
    if (Thread_.joinable()) Thread_.join();
}

std::chrono::steady_clock::time_point TUpdateThread::Now() const {
    return Config_.Now ? Config_.Now() : std::chrono::steady_clock::now();
}

void TUpdateThread::Pause() {
    std::unique_lock lock(StopLock_);
    StopWake_.wait_for(lock, Config_.PollInterval, [this] { return Stop_.load(); });
}

std::string TUpdateThread::BaseURL() const {
    std::string base = Config_.ServerURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string TUpdateThread::DownloadFolder() const {
    std::string folder = Config_.DownloadFolder;
    if (folder.empty()) {
        const TResult<std::string> cache = platform::UserCacheFolder();
        if (!cache) throw EAutoUpdate("No folder for the installer: " + cache.Error());
        folder = *cache + "/" + DownloadFolderName;
    }
    if (const TStatus made = platform::MakePrivateFolder(folder); !made)
        throw EAutoUpdate("No folder for the installer: " + made.Error());
    return folder;
}

// The body. The schedule counts from the start of the previous check on the steady clock, so a
// change of the wall clock neither skips nor repeats a check. A check that fails for a reason of
// our own is logged and counts as done: the next one follows on schedule. The API is locked only
// while an installer runs (RunInstaller), so the manifest and the download, which take as long
// as the network wants, never hold the pages up.
void TUpdateThread::Execute() {
    HostLoger->Log(nullptr, "AutoUpdate Started!", llBackground);
    const std::string program =
        Config_.ProgramFile.empty() ? GetExeFileName() : Config_.ProgramFile;
    CurrentVersion_ = ParseVersion(GetFileVersion(program));
    std::optional<std::chrono::steady_clock::time_point> lastCheck;
    bool done = false;
    while (!StopRequested() && !done) {
        const auto now = Now();
        if (lastCheck && now - *lastCheck < Config_.CheckInterval) {
            Pause();
            continue;
        }
        HostLoger->Log(nullptr, "AutoUpdate checking ...", llBackground);
        lastCheck = now;
        try {
            done = RunCheck();
        } catch (const TStopped&) {
        } catch (const std::exception& e) {
            HostLoger->LogException(nullptr, "AutoUpdate", e);
        } catch (...) {
            HostLoger->Log(nullptr, "AutoUpdate: Exception of an unknown kind", llError);
        }
    }
    Finished_ = true;
}

bool TUpdateThread::RunCheck() {
    std::uint64_t version = 0;
    if (!CheckManifest(version) || CurrentVersion_ >= version) return false;
    std::string path;
    if (!DownloadInstaller(version, path)) return false;
    return RunInstaller(path);
}

bool TUpdateThread::CheckManifest(std::uint64_t& version) {
    version = 0;
    int code = 0;
    if (!DownloadToText(ManifestURL(), ManifestText_, code)) {
        ReportUpdateError("Error downloading manifest: " + std::to_string(code),
                          TAutoUpdateError::errGetManifest, true);
        return false;
    }
    const std::optional<std::string> versionText = ReadUpdateManifest(ManifestText_);
    if (!versionText) {
        ReportUpdateError("Error parsing manifest: " + ManifestText_,
                          TAutoUpdateError::errParseManifest, false);
        return false;
    }
    HostLoger->Log(nullptr, "AutoUpdate: manifest version: " + *versionText, llBackground);
    version = ParseVersion(*versionText);
    return true;
}

bool TUpdateThread::DownloadInstaller(std::uint64_t expectedVersion, std::string& path) {
    path.clear();
    const std::string folder = DownloadFolder();
    std::string file;
    for (int counter = 0; counter <= 99999 && file.empty(); ++counter) {
        const std::string candidate =
            fmt::format("{}/NelvoPluginSetupZRB{:05}.tmp", folder, counter);
        if (!platform::FileExists(candidate) && !platform::DirectoryExists(candidate))
            file = candidate;
    }
    if (file.empty()) throw EAutoUpdate("No free installer file name in " + folder);
    // The small signature first: a server that publishes none costs no installer download.
    int code = 0;
    std::string signature;
    if (!DownloadToText(SignatureURL(), Config_.MaxSignatureBytes, signature, code)) {
        ReportUpdateError("Error downloading installer signature: " + std::to_string(code),
                          TAutoUpdateError::errGetInstaller, false);
        return false;
    }
    if (!DownloadToFile(InstallerURL(), file, code)) {
        ReportUpdateError("Error downloading installer: " + std::to_string(code),
                          TAutoUpdateError::errGetInstaller, false);
        return false;
    }
    // Checked before anything reads the file's content: until then it is anyone's bytes.
    if (const TStatus verified = VerifyInstallerSignature(Config_.PublicKeyPEM, file, signature);
        !verified) {
        platform::DeleteFileAt(file);
        ReportUpdateError("Wrong installer signature: " + verified.Error(),
                          TAutoUpdateError::errCheckInstaller, false);
        return false;
    }
    std::string version = GetFileVersion(file);
    if (!version.starts_with("3.")) version = "3." + version;
    if (ParseVersion(version) != expectedVersion) {
        // Kept, every hourly check would leave another installer-sized file behind.
        platform::DeleteFileAt(file);
        ReportUpdateError("Wrong installer version: " + version,
                          TAutoUpdateError::errCheckInstaller, false);
        return false;
    }
    HostLoger->Log(nullptr, "AutoUpdate: installer downloaded: " + file, llBackground);
    path = file;
    return true;
}

namespace {

// The API's lock while an installer runs: taken before it starts, dropped on every way out.
class TInstallerLock {
public:
    TInstallerLock() { UpdateInProgress = true; }
    ~TInstallerLock() { Release(); }
    TInstallerLock(const TInstallerLock&) = delete;
    TInstallerLock& operator=(const TInstallerLock&) = delete;
    void Release() { UpdateInProgress = false; }
};

}  // namespace

bool TUpdateThread::RunInstaller(const std::string& path) {
    TInstallerLock lock;
    const TResult<platform::TStartedProgram> child =
        platform::StartInstaller(path, {"--mode", "unattended", "--unattendedmodeui", "none"});
    if (!child) {
        lock.Release();
        HostLoger->Log(nullptr, "AutoUpdate: the installer could not be started: " + child.Error(),
                       llWarning);
        ReportUpdateError("Error executing installer!", TAutoUpdateError::errRunInstaller, false);
        return false;
    }
    HostLoger->Log(nullptr, "AutoUpdate: installer started: " + child->command, llProgress);
    std::optional<platform::TChildEnd> end;
    while (!(end = platform::ChildEnded(child->pid))) {
        if (StopRequested()) {
            // The program ends (the installer itself may have asked it to): the installer goes on.
            HostLoger->Log(nullptr, "AutoUpdate: the installer goes on after the program",
                           llBackground);
            throw TStopped();
        }
        Pause();
    }
    lock.Release();
    if (end->Succeeded()) {
        HostLoger->Log(nullptr, "AutoUpdate: installer finished", llProgress);
        return true;
    }
    ReportUpdateError("Installer failed: " + end->how, TAutoUpdateError::errRunInstaller, false);
    return false;
}

// --- the owner ---------------------------------------------------------------------------------

namespace {

// The installed scope. StartAutoUpdate holds the lock while it starts the thread, so a scope
// that is ending never has a thread started on it afterwards.
std::mutex ScopeLock;
TScopedAutoUpdate* InstalledScope = nullptr;

}  // namespace

std::string UpdateConfigProblem(const TUpdateConfig& config) {
    if (config.ServerURL.empty()) return "no download server configured";
    if (!SameText(config.ServerURL.substr(0, 8), "https://") || config.ServerURL.size() == 8)
        return "the download server is not an https:// address: " + config.ServerURL;
    for (const std::string* path : {&config.ManifestPath, &config.InstallerPath})
        if (path->empty() || path->front() != '/')
            return "a download path does not start with \"/\": " + *path;
    if (config.PublicKeyPEM.empty())
        return "no public key to check installers with (NELVO_UPDATE_PUBLIC_KEY)";
    if (const std::string problem = UpdateKeyProblem(config.PublicKeyPEM); !problem.empty())
        return "the public key to check installers with cannot be used: " + problem;
    return {};
}

TScopedAutoUpdate::TScopedAutoUpdate(TUpdateConfig config) : Config_(std::move(config)) {
    std::lock_guard guard(ScopeLock);
    Previous_ = std::exchange(InstalledScope, this);
}

TScopedAutoUpdate::~TScopedAutoUpdate() {
    {
        std::lock_guard guard(ScopeLock);
        InstalledScope = Previous_;
    }
    std::unique_ptr<TUpdateThread> thread;
    {
        std::lock_guard guard(Lock_);
        thread = std::move(Thread_);
    }
    thread.reset();  // stops and waits, outside both locks: the thread may log meanwhile
}

void TScopedAutoUpdate::Start() {
    std::lock_guard guard(Lock_);
    if (Thread_) return;
    if (const std::string problem = UpdateConfigProblem(Config_); !problem.empty()) {
        if (!std::exchange(Announced_, true))
            HostLoger->Log(nullptr, "AutoUpdate is off: " + problem,
                           Config_.ServerURL.empty() ? llProgress : llError);
        return;
    }
    HostLoger->Log(nullptr, "AutoUpdate starting ...", llBackground);
    try {
        auto thread = std::make_unique<TUpdateThread>(Config_);
        thread->Start();
        Thread_ = std::move(thread);
    } catch (const std::exception& e) {
        HostLoger->LogException(nullptr, "AutoUpdate", e);
    }
}

bool TScopedAutoUpdate::Started() const {
    std::lock_guard guard(Lock_);
    return Thread_ != nullptr;
}

void StartAutoUpdate() {
    std::lock_guard guard(ScopeLock);
    if (!InstalledScope) {
        HostLoger->Log(nullptr, "AutoUpdate not started: nothing owns an update thread", llError);
        return;
    }
    InstalledScope->Start();
}

}  // namespace nelvo
