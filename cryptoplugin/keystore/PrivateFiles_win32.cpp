// The key store's files on Windows. Every file and folder is made with its security descriptor
// already in place (owner this user, a protected access list that names this user alone), so
// there is no moment in which it carries the rights it would inherit from the folder above.
// Writes go to a hidden name beside the final one, are flushed, and are moved into place.
#include <windows.h>

#include <aclapi.h>

#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "keystore/PrivateFiles.h"

namespace nelvo::cryptoplugin {

namespace fs = std::filesystem;

namespace {

std::string ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.pop_back();
    if (message.empty()) return "error " + std::to_string(error);
    return fs::path(message).string();  // the library's UTF-16 to UTF-8
}

[[noreturn]] void Fail(const std::string& what, const fs::path& path, DWORD error) {
    throw KeyStoreIoError(what + " " + path.string() + ": " + ErrorText(error));
}

// The form the wide calls take: absolute, with "\\?\" in front so that a long container name
// under a deep profile folder is not cut at 260 characters.
std::wstring SystemPath(const fs::path& path) {
    fs::path full = fs::absolute(path).lexically_normal();
    full.make_preferred();
    std::wstring text = full.wstring();
    if (text.rfind(L"\\\\?\\", 0) == 0) return text;
    if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
    if (text.size() >= 2 && text[1] == L':') return L"\\\\?\\" + text;
    return text;
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    bool Close() { return !Valid() || ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)); }

private:
    HANDLE handle_;
};

std::vector<unsigned char> CurrentUserSid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    // TOKEN_USER points into its own buffer, which must be aligned for that pointer.
    std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);
    if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

const std::vector<unsigned char>& UserSid() {
    static const std::vector<unsigned char> sid = CurrentUserSid();
    return sid;
}

bool IsUser(PSID sid) {
    const std::vector<unsigned char>& user = UserSid();
    return sid != nullptr && !user.empty() && ::IsValidSid(sid) &&
           ::EqualSid(sid, const_cast<unsigned char*>(user.data()));
}

// This user, or an account whose privileges pass over any access list (SYSTEM, the
// Administrators): a grant to those opens nothing that was closed. Folders that Windows makes
// through inheritance name both, and Wine names SYSTEM on every file.
bool MayWriteAnyway(PSID sid) {
    return IsUser(sid) ||
           (::IsValidSid(sid) && (::IsWellKnownSid(sid, WinLocalSystemSid) ||
                                  ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)));
}

// Owner this user, and a protected DACL with one entry: this user, full control. A folder's
// entry is inherited by what is made inside it.
class UserOnlySecurity {
public:
    explicit UserOnlySecurity(bool folder) {
        const std::vector<unsigned char>& user = UserSid();
        if (user.empty()) return;
        PSID sid = const_cast<unsigned char*>(user.data());
        const DWORD size =
            (sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) + 3) & ~3u;
        acl_.assign(size, 0);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        if (!::InitializeAcl(acl, size, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ok_ = true;
    }
    UserOnlySecurity(const UserOnlySecurity&) = delete;
    UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* Attributes(const fs::path& forPath) {
        if (!ok_) Fail("cannot describe the access rights of", forPath, ::GetLastError());
        return &attributes_;
    }

private:
    bool ok_ = false;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool IsTaken(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// A hidden name beside the final one; a leading dot keeps it out of the store's listings, as on
// Linux.
fs::path TemporaryName(const fs::path& path) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    RAND_bytes(random, sizeof random);  // a name that loses the draw is simply drawn again
    std::string suffix;
    for (unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
    return path.parent_path() / fs::path(u8"." + path.filename().u8string() + u8".tmp-" +
                                         std::u8string(suffix.begin(), suffix.end()));
}

// A reader that opened a file without delete sharing holds its name for a moment.
template <typename Move>
bool MoveRetrying(Move&& move) {
    for (int attempt = 0;; ++attempt) {
        if (move()) return true;
        const DWORD error = ::GetLastError();
        if (attempt == 25 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
            return false;
        ::Sleep(20);
        ::SetLastError(error);
    }
}

// A new file private to this user; invalid, with the last error set, when it cannot be made.
HANDLE CreatePrivateFile(const fs::path& file) {
    UserOnlySecurity security(false);
    return ::CreateFileW(SystemPath(file).c_str(), GENERIC_WRITE, 0, security.Attributes(file),
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void WriteAndClose(Handle& handle, std::string_view text, const fs::path& file) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!::WriteFile(handle.Get(), text.data(), chunk, &written, nullptr) || written == 0)
            Fail("cannot write", file, ::GetLastError());
        text.remove_prefix(written);
    }
    if (!::FlushFileBuffers(handle.Get())) Fail("cannot flush", file, ::GetLastError());
    if (!handle.Close()) Fail("cannot close", file, ::GetLastError());
}

void WriteNewFile(const fs::path& file, std::string_view text) {
    Handle handle(CreatePrivateFile(file));
    if (!handle.Valid()) Fail("cannot create", file, ::GetLastError());
    WriteAndClose(handle, text, file);
}

// A new hidden folder beside `folder`, private to this user.
fs::path MakeTemporaryFolder(const fs::path& folder) {
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate = TemporaryName(folder);
        UserOnlySecurity security(true);
        if (::CreateDirectoryW(SystemPath(candidate).c_str(), security.Attributes(candidate)))
            return candidate;
        const DWORD error = ::GetLastError();
        if (!IsTaken(error) || attempt == 100)
            Fail("cannot create a temporary folder for", folder, error);
    }
}

struct TemporaryEntry {
    fs::path path;
    bool keep = false;
    ~TemporaryEntry() {
        std::error_code ignored;
        if (!keep && !path.empty()) fs::remove_all(path, ignored);
    }
};

}  // namespace

void EnsurePrivateDirectory(const fs::path& folder) {
    if (folder.empty()) return;
    const std::wstring path = SystemPath(folder);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            Fail("not a folder:", folder, ERROR_DIRECTORY);
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder && folder.has_relative_path()) {
        EnsurePrivateDirectory(folder.parent_path());
    }
    UserOnlySecurity security(true);
    if (!::CreateDirectoryW(path.c_str(), security.Attributes(folder)) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
        Fail("cannot create", folder, ::GetLastError());
}

void WritePrivateFileAtomically(const fs::path& file, std::string_view text) {
    TemporaryEntry temporary;
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate = TemporaryName(file);
        Handle handle(CreatePrivateFile(candidate));
        if (handle.Valid()) {
            temporary.path = candidate;
            WriteAndClose(handle, text, candidate);
            break;
        }
        const DWORD error = ::GetLastError();
        if (!IsTaken(error) || attempt == 100)
            Fail("cannot create a temporary file for", file, error);
    }
    const std::wstring from = SystemPath(temporary.path), to = SystemPath(file);
    if (!MoveRetrying([&] {
            return ::MoveFileExW(from.c_str(), to.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }))
        Fail("cannot rename into", file, ::GetLastError());
    temporary.keep = true;
}

bool CreatePrivateFolderAtomically(const fs::path& folder, const std::vector<NamedText>& files) {
    TemporaryEntry temporary{MakeTemporaryFolder(folder)};
    for (const NamedText& file : files) {
        const fs::path path =
            temporary.path / fs::path(std::u8string(file.name.begin(), file.name.end()));
        WriteNewFile(path, file.text);
    }
    // Without MOVEFILE_REPLACE_EXISTING the move refuses any entry of that name, which is what
    // keeps two writers of the same container name from overwriting each other.
    const std::wstring from = SystemPath(temporary.path), to = SystemPath(folder);
    if (!MoveRetrying(
            [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH); })) {
        const DWORD error = ::GetLastError();
        if (IsTaken(error)) return false;
        Fail("cannot rename into", folder, error);
    }
    temporary.keep = true;
    return true;
}

bool RemovePrivateFolderAtomically(const fs::path& folder) {
    const std::wstring from = SystemPath(folder);
    for (int attempt = 0;; ++attempt) {
        TemporaryEntry temporary{TemporaryName(folder)};
        const std::wstring to = SystemPath(temporary.path);
        if (MoveRetrying(
                [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH); }))
            return true;  // the folder, under its temporary name now, goes with `temporary`
        const DWORD error = ::GetLastError();
        temporary.path.clear();  // whatever holds that name is not ours
        if (IsMissing(error)) return false;
        if (!IsTaken(error) || attempt == 100) Fail("cannot remove", folder, error);
    }
}

FolderState InspectPrivateFolder(const fs::path& folder) {
    const std::wstring path = SystemPath(folder);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FolderState::Absent;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FolderState::NotAFolder;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return FolderState::OpenToOthers;   // what cannot be read cannot be trusted
    bool othersMayWrite = dacl == nullptr;  // no DACL grants everyone everything
    constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                         DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                         GENERIC_ALL;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* grant = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            if ((grant->Mask & kWriteRights) != 0 && !MayWriteAnyway(&grant->SidStart))
                othersMayWrite = true;
        } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
            othersMayWrite = true;  // a kind of grant whose trustee we do not read
        }
    }
    const bool ownedByUser = IsUser(owner);
    ::LocalFree(descriptor);
    return ownedByUser && !othersMayWrite ? FolderState::Private : FolderState::OpenToOthers;
}

}  // namespace nelvo::cryptoplugin
