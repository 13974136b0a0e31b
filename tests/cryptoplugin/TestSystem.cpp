/*
 * Gives the tests one interface over platform services, with a Windows and a POSIX body for each:
 * running a program with a changed environment and capturing its output, loading libraries,
 * environment variables, UTC time conversion, and checking or loosening access to files.
 * RunProgram copies the current environment, drops each variable named in the changes, appends the
 * changed values, starts the program with input from the null device and output and errors joined
 * in one pipe, reads the pipe to its end and only then waits for the exit code. OthersAccess
 * returns an empty string when only the current user can reach a path, and a description of each
 * other grant otherwise.
 */
#include "TestSystem.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <utility>

#ifndef _WIN32
extern char** environ;
#endif

namespace nelvo::cryptoplugin::test {

namespace fs = std::filesystem;

namespace {

// Labels failures with this file's prefix so messages show which layer failed.
void Require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test system: " + what);
}

std::string UniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    // A random number plus a process-wide counter, so two calls differ even if random_device
    // repeats.
    return std::to_string(std::random_device{}()) + "-" + std::to_string(++counter);
}

}  // namespace

fs::path NewTemporaryFolder(const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder = fs::temp_directory_path() / (prefix + "-" + UniqueSuffix());
        // create_directory returns false only when the name exists, so up to 100 fresh names are
        // tried; other errors throw from the call itself.
        if (fs::create_directory(folder)) {
            fs::permissions(folder, fs::perms::owner_all);
            return folder;
        }
    }
    throw std::runtime_error("test system: no temporary folder for " + prefix);
}

#ifdef _WIN32

namespace {

// UTF-8 to UTF-16 (the library's own narrow-to-wide conversion here goes through the C locale).
std::wstring Wide(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end())).wstring();
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring Quoted(const std::wstring& argument) {
    // An argument with no blank, tab, newline, vertical tab or quote passes as is; an empty one
    // still gets quotes so it isn't lost.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        for (; it != argument.end() && *it == L'\\'; ++it) ++backslashes;
        if (it == argument.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    return out + L"\"";
}

bool SameName(std::wstring_view entry, const std::wstring& name) {
    // Matches only the name before '=', case-insensitively as Windows treats variable names; the
    // '=' check keeps PATH from matching PATHEXT=...
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

std::wstring EnvironmentBlock(const Environment& changes) {
    std::wstring block;
    wchar_t* current = ::GetEnvironmentStringsW();
    // The block is a run of NUL-terminated name=value strings ended by an empty one; an entry is
    // kept unless a change names it.
    for (const wchar_t* entry = current; entry != nullptr && *entry != L'\0';) {
        const std::wstring_view text(entry);
        bool changed = false;
        for (const EnvironmentSetting& setting : changes)
            changed = changed || SameName(text, Wide(setting.name));
        if (!changed) block.append(text).push_back(L'\0');
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(current);
    for (const EnvironmentSetting& setting : changes)
        block.append(Wide(setting.name + "=" + setting.value)).push_back(L'\0');
    // Changed variables follow the kept ones, and this extra NUL ends the block.
    block.push_back(L'\0');
    return block;
}

struct OwnedHandle {
    HANDLE handle = nullptr;
    ~OwnedHandle() {
        // Windows calls return either null or INVALID_HANDLE_VALUE on failure, so neither is
        // closed.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

bool IsSid(PSID sid, const std::vector<unsigned char>& wanted) {
    return !wanted.empty() && ::EqualSid(sid, const_cast<unsigned char*>(wanted.data()));
}

std::vector<unsigned char> UserSid() {
    OwnedHandle token;
    Require(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.handle), "token");
    DWORD size = 0;
    ::GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
    // A uintptr_t buffer, rounded up, keeps TOKEN_USER aligned; the SID points into it, so it is
    // copied out before the buffer goes.
    std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);
    Require(::GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size), "user");
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
    return copy;
}

std::string SidText(PSID sid) {
    wchar_t* text = nullptr;
    // "?" keeps a diagnostic readable when a SID can't be turned into text.
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    const std::string result = fs::path(text).string();
    ::LocalFree(text);
    return result;
}

}  // namespace

ToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment) {
    // The absolute path is both the program to start and the first command-line word.
    const std::wstring file = fs::absolute(fs::path(program)).make_preferred().wstring();
    std::wstring commandLine = Quoted(file);
    for (const std::string& argument : arguments) commandLine += L" " + Quoted(Wide(argument));
    std::wstring block = EnvironmentBlock(environment);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    OwnedHandle reader, writer, input;
    Require(::CreatePipe(&reader.handle, &writer.handle, &inheritable, 0), "pipe");
    ::SetHandleInformation(reader.handle, HANDLE_FLAG_INHERIT, 0);
    input.handle = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.handle;
    startup.hStdOutput = writer.handle;
    startup.hStdError = writer.handle;
    PROCESS_INFORMATION started{};
    Require(::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                             &startup, &started),
            "cannot start " + program);
    OwnedHandle process{started.hProcess}, thread{started.hThread};
    ::CloseHandle(std::exchange(writer.handle, nullptr));  // the child's copy is the only one left

    std::string output;
    char buffer[4096];
    DWORD read = 0;
    // ReadFile fails once every copy of the write end is closed, which ends the loop; reading
    // before waiting keeps a child with much output from blocking on a full pipe.
    while (::ReadFile(reader.handle, buffer, sizeof buffer, &read, nullptr) && read > 0)
        output.append(buffer, read);
    ::WaitForSingleObject(process.handle, INFINITE);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.handle, &exitCode);
    // The exit code is reinterpreted as int, so codes of 2^31 and above show as negative.
    return {static_cast<int>(exitCode), output};
}

std::wstring LibraryPath(const std::string& file) {
    // Loading and lookup share this absolute, backslash form, so IsLibraryLoaded finds what
    // LoadLibraryFile loaded.
    return fs::absolute(fs::path(file)).make_preferred().wstring();
}

void* LoadLibraryFile(const std::string& file, std::string& error) {
    HMODULE library = ::LoadLibraryW(LibraryPath(file).c_str());
    if (library == nullptr) error = "LoadLibraryW: error " + std::to_string(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeLibraryFile(void* library) {
    ::FreeLibrary(static_cast<HMODULE>(library));
}

bool IsLibraryLoaded(const std::string& file) {
    // GetModuleHandleW adds no reference, so nothing needs freeing.
    return ::GetModuleHandleW(LibraryPath(file).c_str()) != nullptr;
}

unsigned long ProcessId() {
    return ::GetCurrentProcessId();
}

std::time_t UtcTime(std::tm parts) {
    // _mkgmtime reads parts as UTC, unlike mktime's local time.
    return ::_mkgmtime(&parts);
}

std::string ThisProgram() {
    std::wstring file(MAX_PATH, L'\0');
    for (;;) {
        // A full buffer is truncated and reported as its size, so length equal to size means retry
        // with twice the room: 260, 520, 1040 and so on.
        const DWORD length =
            ::GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size()));
        Require(length != 0, "own file name");
        if (length < file.size()) {
            file.resize(length);
            return fs::path(file).string();
        }
        file.resize(file.size() * 2);
    }
}

// Through the C runtime, whose copy of the environment getenv() reads, which also sets the
// process's own block that GetEnvironmentVariableW and new processes read.
void SetEnvironment(const char* name, const std::optional<std::string>& value) {
    // An unset value becomes an empty string, which _wputenv_s treats as removing the variable.
    Require(::_wputenv_s(Wide(name).c_str(), value ? Wide(*value).c_str() : L"") == 0, name);
}

std::optional<std::string> GetEnvironment(const char* name) {
    const wchar_t* value = ::_wgetenv(Wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    return fs::path(value).string();
}

// Under Wine every file also names SYSTEM, whose privileges pass over any access list anyway.
std::string OthersAccess(const fs::path& path, bool) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // An unreadable security descriptor is reported like any other finding, as non-empty text.
    if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return "no access list readable";
    // Looked up once per process; the current user is the one account that isn't counted as
    // others.
    static const std::vector<unsigned char> user = UserSid();
    std::string others;
    if (!IsSid(owner, user)) others += "owner " + SidText(owner) + "; ";
    // A null access list grants everyone full access.
    if (dacl == nullptr) others += "no access list: everyone; ";
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        ::GetAce(dacl, i, &entry);
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Only plain allow entries are examined; every other entry type is skipped.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        // SYSTEM grants are left out, so an empty result means only this user and SYSTEM are
        // allowed in.
        if (!IsSid(sid, user) && !::IsWellKnownSid(sid, WinLocalSystemSid))
            others += "granted to " + SidText(sid) + "; ";
    }
    ::LocalFree(descriptor);
    return others;
}

// Gives Everyone read and write on the folder, not inherited by files inside; the new list built
// below holds just that entry.
void OpenToOthers(const fs::path& folder) {
    fs::create_directories(folder);
    EXPLICIT_ACCESSW grant{};
    grant.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = NO_INHERITANCE;
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> everyone(size);
    Require(::CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size), "Everyone");
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone.data());
    PACL dacl = nullptr;
    Require(::SetEntriesInAclW(1, &grant, nullptr, &dacl) == ERROR_SUCCESS, "access list");
    std::wstring path = folder.wstring();
    const DWORD result = ::SetNamedSecurityInfoW(
        path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(dacl);
    Require(result == ERROR_SUCCESS, "opening " + folder.string());
}

#else

ToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment) {
    std::vector<std::string> variables;
    // A variable is dropped when a change has exactly its name before '=': a change to HOME drops
    // HOME=... but not HOMEDIR=...; unlike on Windows, names are case-sensitive.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        bool changed = false;
        for (const EnvironmentSetting& setting : environment)
            changed = changed || text.rfind(setting.name + "=", 0) == 0;
        if (!changed) variables.push_back(text);
    }
    for (const EnvironmentSetting& setting : environment)
        variables.push_back(setting.name + "=" + setting.value);
    std::vector<char*> envp;
    // envp and argv point into variables and words, so those vectors must not change after this.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe[2];
    // O_CLOEXEC keeps both ends out of the child except through the dup2 actions, so after the
    // close below the child holds the only write end and read sees end of file when it exits.
    Require(::pipe2(pipe, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    pid_t pid = 0;
    // posix_spawn doesn't search PATH, so program must name the file by path.
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The read end is closed before Require throws, so a failed start leaks no descriptor.
    if (spawned != 0) ::close(pipe[0]);
    Require(spawned == 0, "cannot start " + program);

    std::string output;
    char buffer[4096];
    // Interrupted reads are retried; any other error ends the loop with what was read so far.
    for (ssize_t read; (read = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (read > 0)
            output.append(buffer, static_cast<std::size_t>(read));
        else if (errno != EINTR)
            break;
    }
    ::close(pipe[0]);
    int status = 0;
    // Retried on EINTR; a child ended by a signal reports -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void* LoadLibraryFile(const std::string& file, std::string& error) {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so they are reached only
    // through LibrarySymbol.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) error = std::string("dlopen: ") + ::dlerror();
    return library;
}

void* LibrarySymbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

void FreeLibraryFile(void* library) {
    ::dlclose(library);
}

bool IsLibraryLoaded(const std::string& file) {
    // RTLD_NOLOAD only finds a library already loaded, never loads one; a hit adds a reference,
    // which dlclose drops again.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(::getpid());
}

std::time_t UtcTime(std::tm parts) {
    return ::timegm(&parts);
}

std::string ThisProgram() {
    // /proc/self/exe links to the running executable on Linux.
    return fs::read_symlink("/proc/self/exe").string();
}

void SetEnvironment(const char* name, const std::optional<std::string>& value) {
    Require((value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name)) == 0, name);
}

std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string OthersAccess(const fs::path& path, bool folder) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "no such entry";
    // Setuid, setgid and sticky bits are kept in the mask, so any of them also makes the entry not
    // private.
    const unsigned mode = info.st_mode & 07777u;
    const unsigned wanted = folder ? 0700u : 0600u;
    // Private means owned by the effective user with exactly 0700 for a folder or 0600 for a file;
    // a file at 0644 owned by uid 1000 gives "owner 1000, mode 0644".
    if (info.st_uid == ::geteuid() && mode == wanted) return {};
    char text[64];
    std::snprintf(text, sizeof text, "owner %u, mode %04o", static_cast<unsigned>(info.st_uid),
                  mode);
    return text;
}

void OpenToOthers(const fs::path& folder) {
    fs::create_directories(folder);
    // With group access added the folder is 0770, no longer the 0700 that OthersAccess accepts.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
}

#endif

}  // namespace nelvo::cryptoplugin::test
