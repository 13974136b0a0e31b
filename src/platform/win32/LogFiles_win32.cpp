// Log files on Windows under the same rule as everywhere: the folder chain is walked one name at
// a time from the root, each folder held open without delete sharing, so that nobody can rename
// or replace it while we walk and open the file; a link (a junction or symbolic link, a reparse
// point that names another path) is followed only when it belongs to this user, SYSTEM or the
// Administrators; missing folders are created with owner-only rights; the folder that holds the
// file must be this user's and closed to other accounts' writes; the file itself must be this
// user's plain file, no link, with no second name, and a new one is owner-only.
#include <windows.h>

#include <vector>

#include "platform/LogFiles.h"
#include "platform/win32/WinSecurity.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

// The system itself gives up after about as many links in one path; so do we.
constexpr int kMaxDetours = 40;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders on the way may be read and written by others, never renamed or deleted.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

bool Fail(LogFileError& error, LogFileError::Kind kind, std::string text) {
    error.kind = kind;
    error.text = std::move(text);
    return false;
}

bool Refuse(LogFileError& error, std::string why) {
    return Fail(error, LogFileError::Kind::Refused, std::move(why));
}

bool FailWithSystemError(LogFileError& error, LogFileError::Kind kind) {
    return Fail(error, kind, win::ErrorText(::GetLastError()));
}

// The path made absolute against the current folder, "." and ".." resolved, "/" made "\\".
std::wstring FullPath(const std::string& path) {
    const std::wstring wide = win::Widen(path);
    if (wide.empty()) return {};
    return win::ReadGrowing([&wide](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
    });
}

std::wstring Prefixed(const std::wstring& full) {
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// "C:\a\b" -> root "C:\", names a, b; "\\server\share\a" -> root "\\server\share\", name a.
// False for what is not a path on a drive or share (a device such as "\\.\NUL").
bool SplitPath(std::wstring full, std::wstring& root, std::vector<std::wstring>& names) {
    if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        full = L"\\\\" + full.substr(8);
    } else if (full.rfind(L"\\\\?\\", 0) == 0) {
        full = full.substr(4);
    }
    std::size_t start = 0;
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        start = 3;
    } else if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\.\\", 0) != 0) {
        const std::size_t server = full.find(L'\\', 2);
        const std::size_t share =
            server == std::wstring::npos ? server : full.find(L'\\', server + 1);
        if (server == std::wstring::npos || share == std::wstring::npos) return false;
        start = share + 1;
    } else {
        return false;
    }
    root = full.substr(0, start);
    names.clear();
    for (std::size_t at = start; at < full.size();) {
        const std::size_t next = std::min(full.find(L'\\', at), full.size());
        if (next > at) names.push_back(full.substr(at, next - at));
        at = next + 1;
    }
    return true;
}

HANDLE OpenEntry(const std::wstring& path, bool followLink) {
    return ::CreateFileW(
        Prefixed(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareNoDelete, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr);
}

// Walks from the root to the folder, holding every folder (and every link's target) open, and
// answers with the folder's handle. The handles in held keep the chain as it was checked until
// the caller has opened the file.
bool OpenFolder(const std::wstring& root, const std::vector<std::wstring>& names, bool create,
                std::vector<UniqueHandle>& held, LogFileError& error) {
    held.emplace_back(OpenEntry(root, true));
    if (!held.back().Valid()) return FailWithSystemError(error, LogFileError::Kind::Folder);
    std::wstring here = root;
    int detours = 0;
    for (const std::wstring& name : names) {
        here += name;
        UniqueHandle entry(OpenEntry(here, false));
        while (!entry.Valid()) {
            const DWORD missing = ::GetLastError();
            if (!create || (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND))
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            win::TPrivateSecurity security(win::TPrivateKind::Folder);
            if (!security.Attributes() ||
                (!::CreateDirectoryW(Prefixed(here).c_str(), security.Attributes()) &&
                 ::GetLastError() != ERROR_ALREADY_EXISTS))
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            if (++detours > kMaxDetours) {
                ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            }
            entry.Reset(OpenEntry(here, false));  // look again at what is there now
        }
        win::TEntryKind info;
        if (!win::ReadEntryKind(entry.Get(), info))
            return FailWithSystemError(error, LogFileError::Kind::Folder);
        const std::string shown = win::Narrow(here);
        if (info.link) {
            if (!win::TObjectSecurity(entry.Get(), SE_FILE_OBJECT).OwnedByTrusted())
                return Refuse(error, "link " + Quoted(shown) + " belongs to another user");
            if (++detours > kMaxDetours) {
                ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
                return FailWithSystemError(error, LogFileError::Kind::Folder);
            }
            held.push_back(std::move(entry));
            entry.Reset(OpenEntry(here, true));  // the folder the link leads to
            if (!entry.Valid() || !win::ReadEntryKind(entry.Get(), info))
                return FailWithSystemError(error, LogFileError::Kind::Folder);
        }
        if (!info.folder) {
            ::SetLastError(ERROR_DIRECTORY);
            return FailWithSystemError(error, LogFileError::Kind::Folder);
        }
        here += L'\\';
        held.push_back(std::move(entry));
    }

    const win::TObjectSecurity security(held.back().Get(), SE_FILE_OBJECT);
    // The folder is named as the user wrote it, without the separator the walk appended; only a
    // drive's root keeps its own.
    const std::string shown =
        win::Narrow(here.size() > root.size() ? std::wstring_view(here).substr(0, here.size() - 1)
                                              : std::wstring_view(here));
    if (!security.Read()) return FailWithSystemError(error, LogFileError::Kind::Folder);
    if (!security.OwnedByUser())
        return Refuse(error, "folder " + Quoted(shown) + " belongs to another user");
    if (security.OthersMayWrite())
        return Refuse(error, "folder " + Quoted(shown) + " is writable by other users");
    return true;
}

bool CheckFile(HANDLE handle, const std::string& path, LogFileError& error) {
    win::TEntryKind info;
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!win::ReadEntryKind(handle, info) || !::GetFileInformationByHandle(handle, &facts))
        return FailWithSystemError(error, LogFileError::Kind::File);
    if (info.link) return Refuse(error, Quoted(path) + " is a symbolic link");
    if (info.folder || ::GetFileType(handle) != FILE_TYPE_DISK)
        return Refuse(error, Quoted(path) + " is not a regular file");
    if (!win::TObjectSecurity(handle, SE_FILE_OBJECT).OwnedByUser())
        return Refuse(error, Quoted(path) + " belongs to another user");
    if (facts.nNumberOfLinks > 1)
        return Refuse(error, Quoted(path) + " has another name (a hard link)");
    return true;
}

bool OpenInto(const std::string& path, File::Mode mode, File& file, LogFileError& error) {
    const std::size_t slash = path.find_last_of("\\/");
    error.folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (mode == File::Mode::Read || name.empty()) {
        ::SetLastError(mode == File::Mode::Read ? ERROR_INVALID_PARAMETER : ERROR_DIRECTORY);
        return FailWithSystemError(error, LogFileError::Kind::File);
    }
    std::wstring root;
    std::vector<std::wstring> names;
    const std::wstring full = FullPath(path);
    if (full.empty()) return FailWithSystemError(error, LogFileError::Kind::File);
    if (!SplitPath(full, root, names) || names.empty())
        return Refuse(error, Quoted(path) + " is not a regular file");
    const std::wstring fileName = names.back();
    names.pop_back();

    const bool existingOnly = mode == File::Mode::Write;
    std::vector<UniqueHandle> held;
    if (!OpenFolder(root, names, !existingOnly, held, error)) {
        // Without folder creation a missing folder means the file itself is gone.
        if (existingOnly && error.kind == LogFileError::Kind::Folder)
            error.kind = LogFileError::Kind::File;
        return false;
    }

    std::wstring target = root;
    for (const std::wstring& folder : names) target += folder + L'\\';
    target += fileName;
    const DWORD access = mode == File::Mode::Append
                             ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE
                             : GENERIC_WRITE | READ_CONTROL;
    win::TPrivateSecurity security(win::TPrivateKind::File);
    if (!security.Attributes()) return FailWithSystemError(error, LogFileError::Kind::File);
    // Others may read and write the log while it is open; a link is opened as itself, not
    // followed, so that the checks below see it.
    UniqueHandle handle(
        ::CreateFileW(Prefixed(target).c_str(), access, kShareAll, security.Attributes(),
                      existingOnly ? OPEN_EXISTING : OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.Valid()) return FailWithSystemError(error, LogFileError::Kind::File);
    if (!CheckFile(handle.Get(), path, error)) return false;
    // Emptied only now: truncating before the checks would empty a file that is not ours.
    if (mode == File::Mode::Create) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(handle.Get(), FileEndOfFileInfo, &end, sizeof end))
            return FailWithSystemError(error, LogFileError::Kind::File);
    }
    file.Adopt(handle.Release());
    return true;
}

}  // namespace

TResult<File, LogFileError> OpenLogFile(const std::string& path, File::Mode mode) {
    File file;
    LogFileError error;
    if (!OpenInto(path, mode, file, error)) return TFailure{std::move(error)};
    return file;
}

bool IsEmptyLogFile(const std::string& path, std::string_view mark) {
    const std::wstring name = win::SystemPath(path);
    // A device name is no file: the opening refuses it and says so.
    if (name.empty() || name.rfind(L"\\\\.\\", 0) == 0) return true;
    // The entry itself, a link or a folder included, never what a link leads to.
    const UniqueHandle entry(
        ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.Valid()) {
        // Nothing visible under the name: the opening will create it or say why it cannot.
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    win::TEntryKind info;
    if (!win::ReadEntryKind(entry.Get(), info)) return false;
    if (info.link || info.folder || ::GetFileType(entry.Get()) != FILE_TYPE_DISK) return true;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(entry.Get(), &size)) return false;
    if (size.QuadPart == 0) return true;
    if (mark.empty() || static_cast<std::uint64_t>(size.QuadPart) != mark.size()) return false;
    std::string head(mark.size(), '\0');
    DWORD read = 0;
    return ::ReadFile(entry.Get(), head.data(), static_cast<DWORD>(head.size()), &read, nullptr) &&
           read == mark.size() && head == mark;
}

}  // namespace nelvo::platform
