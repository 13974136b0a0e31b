// Linux implementation of the module, environment, machine and file facilities.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/Platform.h"
#include "platform/PrivateFiles.h"

// The process environment, walked directly so that names can be matched without regard to case.
extern char** environ;

namespace nelvo::platform {

namespace {

// Compares after tolower on unsigned char values, which avoids passing negative chars to tolower;
// strings of different length never match.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// $HOME as it stands, for the folder mapping of the Windows names.
std::string EnvHome() {
    // An unset HOME gives an empty string, so the mapped folders become root paths such as
    // "/.config".
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// A variable that is set but empty counts as unset, so the XDG fallbacks still apply.
std::optional<std::string> NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
    return std::nullopt;
}

// Where the Windows folders the system names live on Linux.
std::optional<std::string> MappedFolder(const std::string& name) {
    // Example: AppData with XDG_CONFIG_HOME unset and HOME=/home/u gives /home/u/.config;
    // LOCALAPPDATA likewise gives /home/u/.local/share. Any other name has no mapping.
    if (EqualsNoCase(name, "AppData")) {
        if (auto v = NonEmptyEnv("XDG_CONFIG_HOME")) return v;
        return EnvHome() + "/.config";
    }
    if (EqualsNoCase(name, "LOCALAPPDATA")) {
        if (auto v = NonEmptyEnv("XDG_DATA_HOME")) return v;
        return EnvHome() + "/.local/share";
    }
    return std::nullopt;
}

// A folder %Temp% may be: a real folder (not a link) of this user that nobody else can write
// to. A missing one is made, owner-only, when its parent exists.
bool IsOwnTempFolder(const std::string& folder) {
    // Relative paths are refused, so the answer cannot depend on the working directory.
    if (folder.empty() || folder[0] != '/') return false;
    struct stat info {};
    // lstat rather than stat, so a symbolic link is judged as the link itself and then fails the
    // directory test.
    if (::lstat(folder.c_str(), &info) != 0) {
        // Only a missing folder is created, with mode 0700; any other lstat error, or a failed
        // mkdir, rejects it. The second lstat checks what actually sits at the path now.
        if (errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0) return false;
        if (::lstat(folder.c_str(), &info) != 0) return false;
    }
    // Accepted only as a directory owned by the effective user with no group or other write bits
    // (mask 022): mode 0755 passes, 0775 fails.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

std::optional<std::string> LookUpNoCase(const std::string& name) {
    // An exact-case match wins; otherwise the first entry, in environment order, whose name
    // matches without case is returned.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq && EqualsNoCase(std::string(*entry, static_cast<std::size_t>(eq - *entry)), name))
            return std::string(eq + 1);
    }
    return std::nullopt;
}

// The temporary folder of this user, as %Temp% is on Windows. The shared /tmp never: another
// account can create our folder names there first (and so switch our log off, or read what we
// write). In order: the variable asked for (TEMP, TMP) or TMPDIR when it names a folder of ours;
// $XDG_RUNTIME_DIR likewise; a folder of ours in the user's cache folder; at the last, a fresh
// owner-only folder in /tmp made once per process, whose name nobody can take first.
std::optional<std::string> UserTempFolder(const std::string& name) {
    // The requested name is tried first, then TMPDIR. Trailing slashes are stripped but a lone "/"
    // is kept, so "/home/u/tmp//" becomes "/home/u/tmp".
    for (const std::string& variable : {name, std::string("TMPDIR")}) {
        std::optional<std::string> value = LookUpNoCase(variable);
        if (!value) continue;
        while (value->size() > 1 && value->back() == '/') value->pop_back();
        if (IsOwnTempFolder(*value)) return value;
    }
    if (auto runtime = NonEmptyEnv("XDG_RUNTIME_DIR"); runtime && IsOwnTempFolder(*runtime))
        return runtime;
    // Third choice: a nelvo-temp subfolder of the user cache folder, used only when
    // MakePrivateFolder reports success.
    if (const TResult<std::string> cache = UserCacheFolder()) {
        const std::string folder = *cache + "/nelvo-temp";
        if (MakePrivateFolder(folder)) return folder;
    }
    // A function-local static, so mkdtemp runs at most once per process and concurrent first
    // callers share one folder; a failure is remembered too, as an empty name.
    static const std::string fresh = [] {
        // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so
        // pattern holds the real name afterwards.
        std::string pattern = "/tmp/nelvo-temp-XXXXXX";
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    if (fresh.empty()) return std::nullopt;
    return fresh;
}

std::string ReadLink(const std::string& path) {
    // readlink adds no terminator; a result that fills the 4096-byte buffer may be cut short, so
    // it is treated as failure along with errors and empty results.
    std::string buffer(4096, '\0');
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void UseParentConsole() {}

bool IsPathDelimiter(char c) {
    return c == '/';
}

// Empty when /proc/self/exe cannot be read or its target is 4096 bytes or longer.
std::string ExeFilePath() {
    return ReadLink("/proc/self/exe");
}

// dladdr names the loaded object holding the address; realpath makes it absolute, and the name as
// dladdr reported it is returned when that fails.
std::string ModuleFilePath(const void* addressInModule) {
    Dl_info info{};
    if (dladdr(addressInModule, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

std::string LoadedModulePath(const std::string& moduleName) {
    std::string wanted = moduleName;
    // A Windows-style name is mapped, so "libfoo.dll" becomes "libfoo.so"; the name must be longer
    // than four characters, so ".dll" alone is left as it is.
    if (wanted.size() > 4 && EqualsNoCase(wanted.substr(wanted.size() - 4), ".dll"))
        wanted = wanted.substr(0, wanted.size() - 4) + ".so";
    struct Search {
        std::string wanted;
        std::string found;
    } search{wanted, {}};
    // dl_iterate_phdr visits each loaded object; returning 1 stops the walk at the first match,
    // and objects without a name are skipped.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            const std::string path = info->dlpi_name;
            const std::string base = BaseName(path);
            // Versioned sonames ("libssl.so.3") match their plain name too.
            if (base == s->wanted || base.starts_with(s->wanted + ".")) {
                s->found = path;
                return 1;
            }
            return 0;
        },
        &search);
    if (search.found.empty()) return {};
    char resolved[PATH_MAX];
    return realpath(search.found.c_str(), resolved) ? std::string(resolved) : search.found;
}

std::uintptr_t ProgramModuleHandle() {
    // RTLD_NOLOAD returns a handle to the program itself without loading anything; the pointer is
    // handed back as an integer.
    return reinterpret_cast<std::uintptr_t>(dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD));
}

std::optional<std::string> GetEnvironmentValue(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // Temp and TMP, in any case, go through the folder checks instead of being read directly.
    // Other names: the environment value first, then a Windows folder mapping.
    if (EqualsNoCase(name, "Temp") || EqualsNoCase(name, "TMP")) return UserTempFolder(name);
    if (auto value = LookUpNoCase(name)) return value;
    return MappedFolder(name);
}

std::string ComputerName() {
    char name[256] = {};
    // One byte is held back and the buffer starts zeroed, so the name stays terminated even if
    // gethostname truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

int CurrentProcessId() {
    return static_cast<int>(getpid());
}

std::uint64_t CurrentThreadId() {
    // The kernel's id for the calling thread, through the raw system call; in the main thread it
    // equals the process id.
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

void SleepMs(int milliseconds) {
    // Zero and negative durations return at once.
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LocalTime LocalTimeOf(double secondsSinceEpoch) {
    // Truncates the fraction: 1.25 seconds gives seconds 1 and ms 250.
    const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
    tm local{};
    localtime_r(&seconds, &local);
    const int ms = static_cast<int>((secondsSinceEpoch - static_cast<double>(seconds)) * 1000);
    // tm counts years from 1900 and months from 0, hence the offsets.
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            ms};
}

LocalCalendar LocalCalendarNow() {
    const time_t now = time(nullptr);
    LocalCalendar calendar;
    localtime_r(&now, &calendar.fields);
    // tm_gmtoff is the offset east of UTC in seconds, including any daylight saving in force.
    calendar.utcOffsetSeconds = calendar.fields.tm_gmtoff;
    return calendar;
}

LocalTime LocalTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Only whole seconds are passed, so LocalTimeOf yields millisecond 0; it is then taken from
    // tv_nsec directly, with no floating-point rounding.
    LocalTime local = LocalTimeOf(static_cast<double>(now.tv_sec));
    local.millisecond = static_cast<int>(now.tv_nsec / 1000000);
    return local;
}

OsFacts ReadOsFacts() {
    OsFacts facts;
    utsname uts{};
    if (uname(&uts) == 0) {
        facts.kernelName = uts.sysname;
        facts.kernelRelease = uts.release;
        const std::string machine = uts.machine;
        // Treated as 64-bit when the machine name contains "64" (x86_64, aarch64) or is s390x,
        // which lacks it.
        facts.is64Bit = machine.find("64") != std::string::npos || machine == "s390x";
    }
    std::ifstream release("/etc/os-release");
    std::string line;
    // If several PRETTY_NAME lines appear, the last one wins; a missing file leaves the
    // distribution empty.
    while (std::getline(release, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string value = line.substr(12);
        // Strips matching single or double quotes: PRETTY_NAME="Example OS" gives Example OS,
        // while mismatched quotes are kept.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        facts.distribution = value;
    }
    return facts;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // Anything that is not a directory counts, devices and sockets included; stat follows symbolic
    // links.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    std::string current;
    std::size_t pos = 0;
    // Creates each prefix up to a slash, then the whole path. Example: "/a/b" tries "" (skipped),
    // "/a", then "/a/b". Mode 0777 is reduced by the umask; EEXIST is tolerated, and the final
    // check fails if some prefix is a file.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        current = path.substr(0, next);
        if (!current.empty() && !DirectoryExists(current)) {
            if (mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        pos = next + 1;
    }
    return DirectoryExists(path);
}

bool DeleteFileAt(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::optional<double> FileModificationTime(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds plus nanoseconds as a fraction: 10 s and 500000000 ns give 10.5.
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::string ErrorMessage(int errorCode) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    return strerror_r(errorCode, buffer, sizeof buffer);
}

std::string LastErrorMessage() {
    // errno has to be read before any other call changes it, so this must follow the failing call
    // directly.
    return ErrorMessage(errno);
}

std::string SearchFile(const std::string& fileName) {
    if (fileName.empty()) return {};
    // A candidate must be a readable non-directory.
    auto usable = [](const std::string& candidate) {
        return FileExists(candidate) && access(candidate.c_str(), R_OK) == 0;
    };
    // A name containing a slash is checked only where it points and made absolute by realpath.
    // Otherwise the search order is: the executable's folder, the working directory, then each
    // PATH entry.
    if (fileName.find('/') != std::string::npos) {
        char resolved[PATH_MAX];
        return usable(fileName) && realpath(fileName.c_str(), resolved) ? resolved : "";
    }
    std::vector<std::string> folders;
    const std::string exe = ExeFilePath();
    // An empty ExeFilePath makes this folder empty, so the first candidate becomes "/name" at the
    // root.
    folders.push_back(exe.substr(0, exe.find_last_of('/')));
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) folders.emplace_back(cwd);
    if (const char* path = std::getenv("PATH"))
        for (std::string& folder : SplitNonEmpty(path, ':')) folders.push_back(std::move(folder));
    for (const auto& folder : folders) {
        const std::string candidate = folder + "/" + fileName;
        if (usable(candidate)) return candidate;
    }
    return {};
}

std::string FindExecutableOnPath(const std::string& name, const std::string& pathList) {
    for (const std::string& folder : SplitNonEmpty(pathList, ':')) {
        // Relative PATH entries are skipped, so the result never depends on the working directory.
        if (folder[0] != '/') continue;
        const std::string candidate = folder + "/" + name;
        struct stat info {};
        // Must be a regular file the caller may execute; stat follows links, so a link to such a
        // file qualifies.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

void RandomBytes(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling and
    // retries on EINTR; any other error throws system_error.
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::vector<DirEntry> ListDirectory(const std::string& folder) {
    std::vector<DirEntry> entries;
    // closedir runs on every return path through the deleter; a folder that cannot be opened
    // yields an empty list.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return entries;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        bool isLink = entry->d_type == DT_LNK;
        // Some file systems leave d_type unknown; lstat then decides whether the entry is a link.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            isLink = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        }
        // Links and unknown entries are followed with stat, so a link to a directory is both isDir
        // and isLink, while a dangling link is not a directory.
        const bool isDir = entry->d_type == DT_DIR ||
                           ((isLink || entry->d_type == DT_UNKNOWN) && DirectoryExists(path));
        entries.push_back({name, isDir, isLink});
    }
    return entries;
}

}  // namespace nelvo::platform
