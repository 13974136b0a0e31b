// Owner-only files and folders on Windows: a protected DACL for this user (and SYSTEM, see
// WinSecurity.h) with the user as owner, given when the object is made, so there is no moment in
// which it carries the rights it would inherit from its folder.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "platform/WindowsCommandLine.h"
#include "platform/win32/WinSecurity.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsPathDelimiterChar(char c) {
    return c == '\\' || c == '/';
}

std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || IsPathDelimiterChar(folder.back())) return folder + name;
    return folder + "\\" + name;
}

// A new owner-only file that must not exist yet; a link of that name counts as existing.
HANDLE CreateNew(const std::string& path, DWORD access) {
    win::TPrivateSecurity security(win::TPrivateKind::File);
    if (!security.Attributes()) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(win::SystemPath(path).c_str(), access, FILE_SHARE_READ,
                         security.Attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool WriteAll(HANDLE file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        if (!::WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

// The entry itself, a link opened as the link.
HANDLE OpenEntry(const std::string& path, DWORD access) {
    return ::CreateFileW(win::SystemPath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string LastErrorText() {
    return win::ErrorText(::GetLastError());
}

DWORD MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7fffffff));
}

}  // namespace

TStatus MakePrivateFolder(const std::string& folder) {
    auto fail = [&](const char* what) {
        return TFailure{std::string(what) + " " + folder + ": " + LastErrorText()};
    };
    win::TPrivateSecurity security(win::TPrivateKind::Folder);
    if (!security.Attributes()) return fail("Cannot describe the rights of");
    if (!::CreateDirectoryW(win::SystemPath(folder).c_str(), security.Attributes()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail("Cannot create");
    const UniqueHandle entry(OpenEntry(folder, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
    if (!entry.Valid()) return fail("Cannot inspect");
    win::TEntryKind kind;
    if (!win::ReadEntryKind(entry.Get(), kind)) return fail("Cannot inspect");
    if (!kind.folder || kind.link ||
        !win::TObjectSecurity(entry.Get(), SE_FILE_OBJECT).OwnedByUser())
        return TFailure{"Not a private folder of this user: " + folder};
    if (win::TObjectSecurity(entry.Get(), SE_FILE_OBJECT).OthersHaveAccess() &&
        !win::MakePrivate(entry.Get(), win::TPrivateKind::Folder))
        return fail("Cannot protect");
    return {};
}

CreateResult CreatePrivateFile(const std::string& path, const std::string& text) {
    UniqueHandle file(CreateNew(path, GENERIC_WRITE));
    if (!file.Valid()) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateResult::Exists
                                                                           : CreateResult::Failed;
    }
    if (!WriteAll(file.Get(), text) || !file.Close()) return CreateResult::Failed;
    return CreateResult::Created;
}

// The rights are the same either way: the owner's full control includes running the file.
UniqueHandle OpenNewPrivateFile(const std::string& path, bool) {
    return UniqueHandle(CreateNew(path, GENERIC_WRITE));
}

// The local application data folder, %LOCALAPPDATA%: this user's and not roaming, as a cache
// should be. It must be a folder that no other account can write to.
TResult<std::string> UserCacheFolder() {
    const std::optional<std::string> folder = GetEnvironmentValue("LOCALAPPDATA");
    if (!folder || folder->size() < 3 || !(folder->at(1) == ':' || folder->rfind("\\\\", 0) == 0))
        return TFailure{"No local application data folder for the cache folder"};
    if (!::CreateDirectoryW(win::SystemPath(*folder).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
        return TFailure{"Cannot create " + *folder + ": " + LastErrorText()};
    // Followed if it is a link: a redirected profile folder is still the user's own.
    const UniqueHandle entry(::CreateFileW(win::SystemPath(*folder).c_str(),
                                           READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    win::TEntryKind kind;
    if (!entry.Valid() || !win::ReadEntryKind(entry.Get(), kind) || !kind.folder)
        return TFailure{"Not a cache folder of this user closed to others: " + *folder};
    const win::TObjectSecurity security(entry.Get(), SE_FILE_OBJECT);
    if (!security.OwnedByTrusted() || security.OthersMayWrite())
        return TFailure{"Not a cache folder of this user closed to others: " + *folder};
    return *folder;
}

bool WritePrivateFileAtomic(const std::string& path, const std::string& text) {
    const std::string staging = path + ".new";
    ::DeleteFileW(win::SystemPath(staging).c_str());  // left over by a run that died while writing
    UniqueHandle file(CreateNew(staging, GENERIC_WRITE));
    if (!file.Valid()) return false;
    if (!WriteAll(file.Get(), text) || !::FlushFileBuffers(file.Get()) || !file.Close())
        return false;
    const std::wstring from = win::SystemPath(staging), to = win::SystemPath(path);
    // A reader that opened the old file without delete sharing holds it for a moment.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = ::GetLastError();
        if (attempt == 10 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
            return false;
        ::Sleep(20);
    }
}

std::string MakeTempFolder(const std::string& base, const std::string& prefix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        RandomBytes(random, sizeof random);
        std::string name = prefix;
        for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
        const std::string folder = Joined(base, name);
        win::TPrivateSecurity security(win::TPrivateKind::Folder);
        if (!security.Attributes()) return {};
        if (::CreateDirectoryW(win::SystemPath(folder).c_str(), security.Attributes()))
            return folder;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

bool RemoveEmptyFolder(const std::string& folder) {
    return ::RemoveDirectoryW(win::SystemPath(folder).c_str());
}

FileLock::FileLock(const std::string& path) {
    win::TPrivateSecurity security(win::TPrivateKind::File);
    handle_.Reset(::CreateFileW(win::SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                kShareAll, security.Attributes(), OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!security.Attributes() || !handle_.Valid()) {
        error_ = "Cannot open lock file " + path + ": " + LastErrorText();
        handle_.Reset();
        return;
    }
    win::TEntryKind kind;
    if (!win::ReadEntryKind(handle_.Get(), kind) || kind.link) {
        error_ = "Cannot open lock file " + path + ": it is a link";
        handle_.Reset();
        return;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(handle_.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        error_ = "Cannot lock " + path + ": " + LastErrorText();
        handle_.Reset();
    }
}

// Let go before the handle closes: the system frees the locks of a closed handle only when it
// gets round to it.
FileLock::~FileLock() {
    OVERLAPPED whole{};
    if (handle_.Valid()) ::UnlockFileEx(handle_.Get(), 0, MAXDWORD, MAXDWORD, &whole);
}

bool IsPrivateEntry(const std::string& path, bool folder) {
    const UniqueHandle entry(OpenEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
    win::TEntryKind kind;
    if (!entry.Valid() || !win::ReadEntryKind(entry.Get(), kind)) return false;
    if (kind.link || kind.folder != folder) return false;
    const win::TObjectSecurity security(entry.Get(), SE_FILE_OBJECT);
    return security.OwnedByUser() && !security.OthersMayWrite();
}

bool EntryExists(const std::string& path) {
    // The attributes of a link itself: a dangling one exists too.
    return ::GetFileAttributesW(win::SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// A pipe for the program's output: our end overlapped, so that reading it has a time limit
// (anonymous pipes cannot be), the program's end inheritable. Named at random and created as the
// first instance, so that nobody else's pipe of that name is ever used.
bool MakeOutputPipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
    static std::atomic<unsigned> counter{0};
    win::TPrivateSecurity security(win::TPrivateKind::KernelObject);
    if (!security.Attributes()) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        RandomBytes(random, sizeof random);
        std::wstring name = L"\\\\.\\pipe\\nelvo-run-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter++) + L"-";
        for (unsigned char byte : random) name += std::to_wstring(byte);
        readEnd.Reset(::CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
            security.Attributes()));
        if (!readEnd.Valid()) continue;
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        writeEnd.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        return writeEnd.Valid();
    }
    return false;
}

// Reads the program's output until it closes its end or the deadline passes.
void CollectOutput(HANDLE readEnd, Clock::time_point deadline, std::string& output) {
    const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return;
    char buffer[4096];
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.Get();
        ::ResetEvent(event.Get());
        DWORD read = 0;
        if (!::ReadFile(readEnd, buffer, sizeof buffer, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return;  // ERROR_BROKEN_PIPE: every writer has closed its end
        if (::WaitForSingleObject(event.Get(), MsLeft(deadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(readEnd, &overlapped);
            if (::GetOverlappedResult(readEnd, &overlapped, &read, TRUE))
                output.append(buffer, read);
            return;
        }
        if (!::GetOverlappedResult(readEnd, &overlapped, &read, FALSE)) return;
        output.append(buffer, read);
    }
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int timeoutMs) {
    const std::optional<std::string> line = BuildWindowsCommandLine(program, args);
    if (!line) return {false, "Cannot write a command line for " + program};
    UniqueHandle readEnd, writeEnd;
    if (!MakeOutputPipe(readEnd, writeEnd)) return {false, LastErrorText()};
    // Nothing to read: a program that would ask fails at once instead of waiting for ever.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nothing(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nothing.Valid()) return {false, LastErrorText()};

    // Exactly these two handles go to the program: another thread's inheritable handles (the
    // pipe of a program it runs at the same moment) must not, or that pipe would never end.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    HANDLE handles[2] = {writeEnd.Get(), nothing.Get()};
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return {false, LastErrorText()};
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing.Get();
    startup.StartupInfo.hStdOutput = writeEnd.Get();
    startup.StartupInfo.hStdError = writeEnd.Get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    std::wstring commandLine = win::Widen(*line);
    const bool ok =
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    sizeof handles, nullptr, nullptr) &&
        ::CreateProcessW(
            win::Widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
            nullptr, &startup.StartupInfo, &started);
    const DWORD startError = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    // The program's copies are the only writers left: their end is our end of the output.
    writeEnd.Reset();
    nothing.Reset();
    if (!ok) return {false, win::ErrorText(startError)};
    const UniqueHandle process(started.hProcess);
    ::CloseHandle(started.hThread);

    RunResult result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    CollectOutput(readEnd.Get(), deadline, result.output);
    // A program that has ended while something it started still holds its output open has its
    // answer; one still running at the deadline is stopped.
    bool killed = false;
    if (::WaitForSingleObject(process.Get(), MsLeft(deadline)) == WAIT_TIMEOUT) {
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), 5000);
        killed = true;
    }
    DWORD code = 1;
    result.ok = !killed && ::GetExitCodeProcess(process.Get(), &code) && code == 0;
    if (killed)
        result.output += (result.output.empty() ? "" : "\n") + program + " did not end within " +
                         std::to_string(timeoutMs) + " ms and was stopped";
    return result;
}

// Windows has no SIGPIPE: a write to a dropped peer fails with an error anyway.
ScopedSigPipeBlock::ScopedSigPipeBlock() = default;
ScopedSigPipeBlock::~ScopedSigPipeBlock() = default;

}  // namespace nelvo::platform
