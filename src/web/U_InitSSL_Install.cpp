// `--install-ca` and `--remove-ca`: the CA goes into, and out of, the NSS databases the user's
// browsers read (Chromium's shared one and each Firefox profile's), through certutil of
// libnss3-tools.

#include <optional>
#include <vector>

#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo {

namespace ssl_detail {

namespace {

// Where browsers of the Chromium family keep their settings; each of them reads the shared
// database in ~/.pki/nssdb.
constexpr const char* ChromiumConfigFolders[] = {"chromium",
                                                 "google-chrome",
                                                 "google-chrome-beta",
                                                 "google-chrome-unstable",
                                                 "microsoft-edge",
                                                 "BraveSoftware/Brave-Browser",
                                                 "vivaldi"};

// The database files certutil opens in a folder; pkcs11.txt names modules it would load.
constexpr const char* NssFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};

}  // namespace

TNssDatabase::TState NssDatabaseState(const std::string& folder) {
    if (!platform::EntryExists(folder)) return TNssDatabase::Missing;
    if (!platform::IsPrivateEntry(folder, true)) return TNssDatabase::Unusable;
    for (const char* name : NssFiles) {
        const std::string file = PathJoin({folder, name});
        if (platform::EntryExists(file) && !platform::IsPrivateEntry(file, false))
            return TNssDatabase::Unusable;
    }
    return platform::EntryExists(PathJoin({folder, "cert9.db"})) ? TNssDatabase::Present
                                                                 : TNssDatabase::Missing;
}

namespace {

bool ChromiumUsed(const std::string& home, const std::string& nssdb) {
    if (platform::EntryExists(nssdb)) return true;
    std::vector<std::string> configs = {PathJoin({home, ".config"})};
    const std::string xdg = platform::GetEnvironmentValue("XDG_CONFIG_HOME").value_or("");
    if (!xdg.empty() && xdg[0] == '/') configs.push_back(xdg);
    for (const std::string& config : configs)
        for (const char* browser : ChromiumConfigFolders)
            if (platform::DirectoryExists(PathJoin({config, browser}))) return true;
    return false;
}

}  // namespace

std::vector<TNssDatabase> FindNssDatabases(const std::string& home) {
    std::vector<TNssDatabase> found;
    const std::string chromium = PathJoin({home, ".pki", "nssdb"});
    if (ChromiumUsed(home, chromium)) found.push_back({chromium, NssDatabaseState(chromium)});
    for (const std::string& base :
         {PathJoin({home, ".mozilla", "firefox"}),
          PathJoin({home, "snap", "firefox", "common", ".mozilla", "firefox"})}) {
        for (const platform::DirEntry& entry : platform::ListDirectory(base)) {
            const std::string profile = PathJoin({base, entry.name});
            // A profile without a database is none of ours; a link among the profiles is
            // reported, never followed.
            if (entry.isLink)
                found.push_back({profile, TNssDatabase::Unusable});
            else if (entry.isDirectory && platform::EntryExists(PathJoin({profile, "cert9.db"})))
                found.push_back({profile, NssDatabaseState(profile)});
        }
    }
    return found;
}

// Only the system's PATH, never the program's or the current folder: certutil is given the
// user's browser trust stores.
std::string FindCertutil() {
    return platform::FindExecutableOnPath("certutil",
                                          platform::GetEnvironmentValue("PATH").value_or(""));
}

}  // namespace ssl_detail

namespace {

using ssl_detail::CaNickname;
using ssl_detail::TNssDatabase;
using TRunResult = platform::RunResult;

TRunResult Run(const std::string& program, const std::vector<std::string>& args) {
    return platform::RunProgram(program, args);
}

// The CA in a private temporary file for certutil to read; removed with the object.
class TCaFile {
public:
    explicit TCaFile(const std::string& pem)
        : folder_(ssl_detail::MakePrivateTempFolder()), path_(PathJoin({folder_, "ca.pem"})) {
        ssl_detail::CreatePrivateFile(path_, pem);
    }
    ~TCaFile() {
        platform::DeleteFileAt(path_);
        ssl_detail::RemoveEmptyFolder(folder_);
    }
    TCaFile(const TCaFile&) = delete;
    TCaFile& operator=(const TCaFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// certutil and the home folder both, or false with the reason.
struct TNssTools {
    std::string Certutil;
    std::string Home;
};

TResult<TNssTools> FindTools() {
    TNssTools tools{ssl_detail::FindCertutil(), platform::GetEnvironmentValue("HOME").value_or("")};
    if (tools.Certutil.empty())
        return TFailure{"certutil not found; install the package libnss3-tools"};
    if (tools.Home.empty()) return TFailure{"HOME is not set"};
    return tools;
}

std::string Skipped(const std::string& folder) {
    return "Skipped " + folder + ": not a private folder and database of this user\n";
}

// Whether the database lists our nickname; none when it cannot be read.
std::optional<bool> HoldsCA(const std::string& certutil, const std::string& db) {
    const TRunResult listed = Run(certutil, {"-L", "-d", db});
    if (!listed.ok) return std::nullopt;
    return ssl_detail::CaTrustFlags(listed.output).has_value();
}

}  // namespace

TResult<std::string> InstallCA() {
    const TResult<TsslTexts> texts = LoadSSLResources();
    if (!texts) return TFailure{texts.Error()};
    const TResult<TNssTools> tools = FindTools();
    if (!tools) return TFailure{tools.Error()};
    const std::string& certutil = tools->Certutil;
    const std::string& home = tools->Home;
    try {
        TCaFile ca((*texts)[static_cast<int>(TsslResource::sslCertCA)]);
        std::string log;
        bool allOk = true;
        std::vector<TNssDatabase> databases = ssl_detail::FindNssDatabases(home);
        // Chromium makes its database only on its first certificate import: one is made for it
        // even when Chromium has not run yet.
        const std::string chromium = PathJoin({home, ".pki", "nssdb"});
        if (databases.empty() || databases.front().Folder != chromium)
            databases.insert(databases.begin(), {chromium, ssl_detail::NssDatabaseState(chromium)});
        for (const TNssDatabase& database : databases) {
            const std::string& folder = database.Folder;
            const std::string db = "sql:" + folder;
            if (database.State == TNssDatabase::Unusable) {
                log += Skipped(folder);
                continue;
            }
            if (database.State == TNssDatabase::Missing) {
                platform::ForceDirectories(folder);
                const TRunResult made = Run(certutil, {"-N", "-d", db, "--empty-password"});
                if (!made.ok) log += "Cannot create " + folder + ": " + Trim(made.output) + "\n";
            }
            // Older CAs of ours, each copy (bounded: certutil deletes one per call).
            for (int i = 0; i < 16 && HoldsCA(certutil, db).value_or(false); ++i)
                if (!Run(certutil, {"-D", "-d", db, "-n", CaNickname}).ok) break;
            const TRunResult added =
                Run(certutil, {"-A", "-d", db, "-t", "C,,", "-n", CaNickname, "-i", ca.Path()});
            allOk = allOk && added.ok;
            log += (added.ok ? "CA installed into " : "Cannot install the CA into ") + folder +
                   (added.ok ? "" : ": " + Trim(added.output)) + "\n";
        }
        if (!allOk) return TFailure{Trim(log)};
        return Trim(log);
    } catch (const std::exception& e) {
        return TFailure{e.what()};
    }
}

TResult<std::string> RemoveCA() {
    const std::string home = platform::GetEnvironmentValue("HOME").value_or("");
    if (home.empty()) return TFailure{"HOME is not set"};
    std::vector<TNssDatabase> present;
    std::string log;
    for (const TNssDatabase& database : ssl_detail::FindNssDatabases(home)) {
        if (database.State == TNssDatabase::Present) present.push_back(database);
        if (database.State == TNssDatabase::Unusable) log += Skipped(database.Folder);
    }
    if (present.empty())
        return Trim(log + "No browser certificate database found: nothing to remove");
    const std::string certutil = ssl_detail::FindCertutil();
    if (certutil.empty()) return TFailure{"certutil not found; install the package libnss3-tools"};
    bool allOk = true;
    for (const TNssDatabase& database : present) {
        const std::string db = "sql:" + database.Folder;
        int removed = 0;
        std::string failure;
        std::optional<bool> holds = HoldsCA(certutil, db);
        for (int i = 0; i < 16 && holds.value_or(false); ++i) {
            const TRunResult deleted = Run(certutil, {"-D", "-d", db, "-n", CaNickname});
            if (!deleted.ok) {
                failure = Trim(deleted.output);
                break;
            }
            ++removed;
            holds = HoldsCA(certutil, db);
        }
        if (!holds) {
            allOk = false;
            log += "Cannot read " + database.Folder + "\n";
        } else if (*holds) {
            allOk = false;
            log += "Cannot remove the CA from " + database.Folder +
                   (failure.empty() ? "" : ": " + failure) + "\n";
        } else {
            log += (removed ? "CA removed from " : "No CA in ") + database.Folder + "\n";
        }
    }
    if (!allOk) return TFailure{Trim(log)};
    return Trim(log);
}

}  // namespace nelvo
