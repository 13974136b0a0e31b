// Windows implementation of the module, environment, machine and file facilities. Every text
// crosses the boundary as UTF-8 on our side and UTF-16 on the system's (the wide calls only: the
// ANSI ones would lose every name outside the user's code page).
#include <windows.h>

#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <system_error>

#include "platform/Platform.h"
#include "platform/win32/WinText.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform {

using win::Narrow;
using win::SystemPath;
using win::Widen;

namespace {

bool EqualsNoCase(const std::string& a, const char* b) {
    return ::CompareStringOrdinal(Widen(a).c_str(), -1, Widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::string ModuleFileName(HMODULE module) {
    const std::wstring path = win::ReadGrowing([module](wchar_t* buffer, DWORD size) {
        const DWORD n = ::GetModuleFileNameW(module, buffer, size);
        // A cut name is reported as the whole buffer; asking again with more room is the way.
        return n == size ? size : n;
    });
    return win::UserPath(path);
}

std::optional<std::string> KnownFolder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT rc = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::string> result;
    if (SUCCEEDED(rc) && path && *path) result = Narrow(path);
    ::CoTaskMemFree(path);
    return result;
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
    const std::wstring wide = Widen(name);
    ::SetLastError(ERROR_SUCCESS);
    std::wstring value(256, L'\0');
    DWORD n =
        ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n >= value.size()) {  // too small: n is the size needed, the terminator included
        value.resize(n);
        n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), n);
        if (n >= value.size()) return std::nullopt;
    }
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(n);
    return Narrow(value);
}

// The user's own temporary folder, as the system picks it (TMP, TEMP, the profile), without the
// trailing backslash the call adds, so that "%Temp%\name" reads as it does from the environment.
std::optional<std::string> TempFolder() {
    std::wstring path =
        win::ReadGrowing([](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); });
    if (path.empty()) return std::nullopt;
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return Narrow(path);
}

std::optional<std::string> FileAttributes(const std::string& path,
                                          WIN32_FILE_ATTRIBUTE_DATA& data) {
    if (path.empty()) return std::nullopt;
    if (!::GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return path;
}

bool IsAbsoluteFolder(const std::string& folder) {
    if (folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
        folder[1] == ':' && IsPathDelimiter(folder[2]))
        return true;
    return folder.size() >= 2 && IsPathDelimiter(folder[0]) && IsPathDelimiter(folder[1]);
}

bool HasExtension(const std::string& name) {
    const auto dot = name.find_last_of('.');
    const auto slash = name.find_last_of("\\/");
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// Seconds since 1601 in 100 ns steps, the file times' scale, to seconds since 1970.
constexpr std::uint64_t kEpochDifference100ns = 116444736000000000ull;

}  // namespace

void UseParentConsole() {
    // A program of the console subsystem has its console already; a redirected output (a pipe or
    // a file its starter gave it) stays where it goes.
    if (::GetConsoleWindow()) return;
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output && output != INVALID_HANDLE_VALUE && ::GetFileType(output) != FILE_TYPE_UNKNOWN)
        return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from no terminal
    std::FILE* ignored = nullptr;
    ::freopen_s(&ignored, "CONOUT$", "w", stdout);
    ::freopen_s(&ignored, "CONOUT$", "w", stderr);
}

bool IsPathDelimiter(char c) {
    return c == '\\' || c == '/';
}

std::string ExeFilePath() {
    return ModuleFileName(nullptr);
}

std::string ModuleFilePath(const void* addressInModule) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(addressInModule), &module))
        return {};
    return ModuleFileName(module);
}

std::string LoadedModulePath(const std::string& moduleName) {
    if (moduleName.empty()) return {};
    HMODULE module = ::GetModuleHandleW(Widen(moduleName).c_str());
    return module ? ModuleFileName(module) : std::string();
}

std::uintptr_t ProgramModuleHandle() {
    return reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
}

// The system's names are case-insensitive already. Temp and TMP are the system's choice of the
// user's temporary folder; AppData and LOCALAPPDATA, when a stripped environment lacks them, come
// from the known folders they normally point to.
std::optional<std::string> GetEnvironmentValue(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    if (EqualsNoCase(name, "Temp") || EqualsNoCase(name, "TMP")) return TempFolder();
    if (auto value = EnvironmentVariable(name)) return value;
    if (EqualsNoCase(name, "AppData")) return KnownFolder(FOLDERID_RoamingAppData);
    if (EqualsNoCase(name, "LOCALAPPDATA")) return KnownFolder(FOLDERID_LocalAppData);
    return std::nullopt;
}

std::string ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return {};
    return Narrow(std::wstring_view(name, size));
}

int CurrentProcessId() {
    return static_cast<int>(::GetCurrentProcessId());
}

std::uint64_t CurrentThreadId() {
    return ::GetCurrentThreadId();
}

void SleepMs(int milliseconds) {
    if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
}

namespace {

LocalTime FromSystemTime(const SYSTEMTIME& time) {
    return {time.wYear,   time.wMonth,  time.wDay,         time.wHour,
            time.wMinute, time.wSecond, time.wMilliseconds};
}

}  // namespace

LocalTime LocalTimeNow() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return FromSystemTime(now);
}

LocalTime LocalTimeOf(double secondsSinceEpoch) {
    const auto ticks = static_cast<std::uint64_t>(secondsSinceEpoch * 1e7) + kEpochDifference100ns;
    const FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME universal{}, local{};
    // The zone's rules of that date, daylight saving included, not those of today.
    if (!::FileTimeToSystemTime(&utc, &universal) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        return {};
    return FromSystemTime(local);
}

namespace {

std::int64_t TicksOf(const FILETIME& time) {
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                     time.dwLowDateTime);
}

int DayOfYear(const SYSTEMTIME& time) {
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = time.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDaysBefore[time.wMonth - 1] + time.wDay - 1 + (leap && time.wMonth > 2 ? 1 : 0);
}

}  // namespace

LocalCalendar LocalCalendarNow() {
    FILETIME utc{};
    ::GetSystemTimeAsFileTime(&utc);
    SYSTEMTIME universal{}, local{};
    FILETIME localTicks{};
    LocalCalendar calendar;
    if (!::FileTimeToSystemTime(&utc, &universal) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) ||
        !::SystemTimeToFileTime(&local, &localTicks))
        return calendar;
    std::tm& fields = calendar.fields;
    fields.tm_year = local.wYear - 1900;
    fields.tm_mon = local.wMonth - 1;
    fields.tm_mday = local.wDay;
    fields.tm_hour = local.wHour;
    fields.tm_min = local.wMinute;
    fields.tm_sec = local.wSecond;
    fields.tm_wday = local.wDayOfWeek;
    fields.tm_yday = DayOfYear(local);
    fields.tm_isdst = -1;
    // Both readings come from the same instant, so their difference is the zone's offset; the
    // milliseconds are dropped on both sides by the rounding to whole seconds.
    const std::int64_t difference = TicksOf(localTicks) - TicksOf(utc);
    calendar.utcOffsetSeconds =
        static_cast<long>((difference + (difference >= 0 ? 5'000'000 : -5'000'000)) / 10'000'000);
    return calendar;
}

namespace {

// The true version: GetVersionEx answers what the program's manifest declares it was tested on.
bool RealVersion(RTL_OSVERSIONINFOW& info) {
    using RtlGetVersionProc = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return false;
    const auto procedure = reinterpret_cast<RtlGetVersionProc>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    info = {};
    info.dwOSVersionInfoSize = sizeof info;
    return procedure && procedure(&info) == 0;
}

// A 64-bit program runs only on a 64-bit system; a 32-bit one asks whether it runs emulated.
bool SystemIs64Bit() {
    if constexpr (sizeof(void*) == 8) return true;
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return false;
    using Wow64Process2 = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    if (const auto second = reinterpret_cast<Wow64Process2>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process2")))) {
        USHORT process = 0, native = 0;
        if (second(::GetCurrentProcess(), &process, &native))
            return native == IMAGE_FILE_MACHINE_AMD64 || native == IMAGE_FILE_MACHINE_ARM64 ||
                   native == IMAGE_FILE_MACHINE_IA64;
    }
    using Wow64Process = BOOL(WINAPI*)(HANDLE, BOOL*);
    const auto first = reinterpret_cast<Wow64Process>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")));
    BOOL emulated = FALSE;
    return first && first(::GetCurrentProcess(), &emulated) && emulated;
}

}  // namespace

OsFacts ReadOsFacts() {
    OsFacts facts;
    facts.kernelName = "Windows";
    RTL_OSVERSIONINFOW info{};
    if (RealVersion(info)) {
        facts.windows = WindowsVersion{
            static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion),
            static_cast<int>(info.dwBuildNumber), Narrow(info.szCSDVersion)};
        facts.kernelRelease = std::to_string(info.dwMajorVersion) + "." +
                              std::to_string(info.dwMinorVersion) + "." +
                              std::to_string(info.dwBuildNumber);
    }
    facts.is64Bit = SystemIs64Bit();
    return facts;
}

bool FileExists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return FileAttributes(path, data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return FileAttributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    // Every prefix that ends before a delimiter, the drive ("C:") and the server ("\\host") too:
    // their creation fails and changes nothing.
    for (std::size_t i = 1; i < path.size(); ++i)
        if (IsPathDelimiter(path[i]) && !IsPathDelimiter(path[i - 1]))
            ::CreateDirectoryW(SystemPath(path.substr(0, i)).c_str(), nullptr);
    ::CreateDirectoryW(SystemPath(path).c_str(), nullptr);
    return DirectoryExists(path);
}

bool DeleteFileAt(const std::string& path) {
    return !path.empty() && ::DeleteFileW(SystemPath(path).c_str());
}

bool RenameFile(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return false;
    return ::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING);
}

std::optional<double> FileModificationTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!FileAttributes(path, data)) return std::nullopt;
    const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    return static_cast<double>(static_cast<std::int64_t>(ticks - kEpochDifference100ns)) / 1e7;
}

// The codes here are the system's (GetLastError), not the C runtime's errno: every call of this
// layer that fails is a system call.
std::string ErrorMessage(int errorCode) {
    return win::ErrorText(static_cast<DWORD>(errorCode));
}

std::string LastErrorMessage() {
    return ErrorMessage(static_cast<int>(::GetLastError()));
}

std::string SearchFile(const std::string& fileName) {
    if (fileName.empty()) return {};
    const std::wstring name = Widen(fileName);
    // The system's order: program folder, current folder, system folders, PATH.
    const std::wstring found = win::ReadGrowing([&name](wchar_t* buffer, DWORD size) {
        return ::SearchPathW(nullptr, name.c_str(), nullptr, size, buffer, nullptr);
    });
    return win::UserPath(found);
}

std::string FindExecutableOnPath(const std::string& name, const std::string& pathList) {
    if (name.empty()) return {};
    // A bare name means the program file: "certutil" is "certutil.exe".
    const std::string file = HasExtension(name) ? name : name + ".exe";
    for (std::string folder : SplitNonEmpty(pathList, ';')) {
        // PATH entries may be quoted when they hold the separator.
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        if (!IsAbsoluteFolder(folder)) continue;
        if (!IsPathDelimiter(folder.back())) folder += PathDelim;
        if (FileExists(folder + file)) return folder + file;
    }
    return {};
}

void RandomBytes(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count, 1u << 30));
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            throw std::system_error(static_cast<int>(status), std::system_category(),
                                    "BCryptGenRandom");
        bytes += chunk;
        count -= chunk;
    }
}

UserId CurrentUserId() {
    return win::CurrentUserSid();
}

std::string HomeFolder() {
    if (auto profile = EnvironmentVariable("USERPROFILE"); profile && IsAbsoluteFolder(*profile))
        return *profile;
    return KnownFolder(FOLDERID_Profile).value_or(std::string());
}

std::vector<DirEntry> ListDirectory(const std::string& folder) {
    std::vector<DirEntry> entries;
    if (folder.empty()) return entries;
    std::string pattern = folder;
    if (!IsPathDelimiter(pattern.back())) pattern += PathDelim;
    pattern += '*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(SystemPath(pattern).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // Symbolic links and junctions stand for another name; other reparse points (cloud
        // placeholders, deduplicated files) are the files themselves.
        const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                            IsReparseTagNameSurrogate(found.dwReserved0);
        entries.push_back(
            {Narrow(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, isLink});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return entries;
}

}  // namespace nelvo::platform
