/*
 * Builds the binary SIDs and ACLs behind the private security descriptors, reads the owner and
 * DACL of open objects to judge who else may write to or reach them, and tells folders and
 * name-surrogate links apart. UserSid is made once from the text SID and is the shared value every
 * comparison uses. When it is empty, private descriptors cannot be built and IsUser is false.
 * TPrivateSecurity's attributes point into its own members, so it must outlive their use;
 * MakePrivate builds one and applies its DACL to an open handle.
 */
#include "platform/win32/WinSecurity.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/WinText.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform::win {

namespace {

// Empty for a null or invalid SID. The copy is sized by GetLengthSid, so it owns exactly the SID's
// bytes.
TSid CopyOf(PSID sid) {
    if (!sid || !::IsValidSid(sid)) return {};
    TSid copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

// Starts with the largest SID size and shrinks to the size the call reports.
TSid WellKnown(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    TSid sid(size);
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// An empty SID maps to null; IsUser checks for an empty user SID before comparing.
PSID AsSid(const TSid& sid) {
    return sid.empty() ? nullptr : const_cast<unsigned char*>(sid.data());
}

// The rights that let an account change what the object holds or which object the name means.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Calls back for every allowing entry that applies to the object itself, with its SID (null for
// entry kinds whose SID we do not read: those count as someone else).
template <typename F>
void ForEachGrant(PACL dacl, F&& each) {
    // Inherit-only entries are skipped because they apply to children, not to this object. An
    // entry GetAce cannot read is skipped too.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                auto* grant = static_cast<ACCESS_ALLOWED_ACE*>(entry);
                each(static_cast<PSID>(&grant->SidStart), grant->Mask);
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                // The SID inside object entries sits at an offset that depends on their flags, so
                // null is passed, and the callers count it as an unknown account.
                each(nullptr, static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry)->Mask);
                break;
            default:
                break;  // denials only take rights away
        }
    }
}

}  // namespace

const TSid& UserSid() {
    // Initialized once, on first call, through a function-local static. A failure leaves it empty
    // for the life of the process and is not retried.
    static const TSid sid = [] {
        PSID binary = nullptr;
        // The converted SID is allocated by the system, so it is copied into memory of our own and
        // then freed.
        if (!::ConvertStringSidToSidW(Widen(CurrentUserSid()).c_str(), &binary)) return TSid();
        TSid copy = CopyOf(binary);
        ::LocalFree(binary);
        return copy;
    }();
    return sid;
}

bool IsUser(PSID sid) {
    const TSid& user = UserSid();
    return sid && !user.empty() && ::IsValidSid(sid) && ::EqualSid(sid, AsSid(user));
}

bool IsTrustedAccount(PSID sid) {
    return IsUser(sid) || (sid && ::IsValidSid(sid) &&
                           (::IsWellKnownSid(sid, WinLocalSystemSid) ||
                            ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)));
}

// Any failing step returns with ok_ still false, so Attributes and Dacl give null.
TPrivateSecurity::TPrivateSecurity(TPrivateKind kind) {
    const TSid& user = UserSid();
    if (user.empty()) return;
    const bool withSystem = kind != TPrivateKind::KernelObject;
    if (withSystem) {
        system_ = WellKnown(WinLocalSystemSid);
        if (system_.empty()) return;
    }
    // ACCESS_ALLOWED_ACE ends with the SID's first DWORD, so an entry is the struct minus that
    // DWORD plus the SID. For a 28-byte user SID and the 12-byte SYSTEM SID: 8 + (8+28) + (8+12) =
    // 64 bytes.
    const DWORD entryBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    DWORD size = sizeof(ACL) + entryBase + static_cast<DWORD>(user.size());
    if (withSystem) size += entryBase + static_cast<DWORD>(system_.size());
    // Rounded up to a multiple of 4 because an ACL must be DWORD-aligned in size.
    size = (size + 3) & ~3u;
    acl_.assign(size, 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    // A folder's entries are passed on to the files and subfolders created in it.
    const DWORD inherit =
        kind == TPrivateKind::Folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    const DWORD rights = kind == TPrivateKind::KernelObject ? GENERIC_ALL : FILE_ALL_ACCESS;
    if (!::InitializeAcl(acl, size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, rights, AsSid(user)) ||
        (withSystem &&
         !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, rights, AsSid(system_))))
        return;
    // The owner is named explicitly: an elevated token would otherwise make Administrators the
    // owner, and the owner checks would refuse our own file.
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, AsSid(user), FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    // Handles made with these attributes are not inherited by child processes.
    attributes_.bInheritHandle = FALSE;
    ok_ = true;
}

TObjectSecurity::TObjectSecurity(HANDLE handle, SE_OBJECT_TYPE type) {
    // owner_ and dacl_ point into descriptor_ and are freed with it in the destructor. On failure
    // descriptor_ is null and Read() is false.
    if (::GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner_, nullptr, &dacl_, nullptr, &descriptor_) != ERROR_SUCCESS)
        descriptor_ = nullptr;
}

TObjectSecurity::~TObjectSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
}

bool TObjectSecurity::OthersMayWrite() const {
    // An unread descriptor or a null DACL (which grants everyone everything) counts as writable by
    // others.
    if (!Read() || !dacl_) return true;
    bool others = false;
    ForEachGrant(dacl_, [&](PSID sid, ACCESS_MASK mask) {
        // A grant carrying any write right to an untrusted account, or to the unknown SID of an
        // object entry, makes the answer true. For example, Everyone with FILE_APPEND_DATA does.
        if ((mask & kWriteRights) != 0 && !(sid && IsTrustedAccount(sid))) others = true;
    });
    return others;
}

bool TObjectSecurity::OthersHaveAccess() const {
    if (!Read() || !dacl_) return true;
    bool others = false;
    ForEachGrant(dacl_, [&](PSID sid, ACCESS_MASK mask) {
        // Stricter than OthersMayWrite: any nonzero grant counts, and Administrators count as
        // others here.
        if (mask != 0 && !(sid && (IsUser(sid) || ::IsWellKnownSid(sid, WinLocalSystemSid))))
            others = true;
    });
    return others;
}

bool ReadEntryKind(HANDLE handle, TEntryKind& kind) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return false;
    kind.folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only name-surrogate tags, such as symbolic links and junctions, mark a link. Other reparse
    // points are treated as the entry itself.
    kind.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                IsReparseTagNameSurrogate(tag.ReparseTag);
    return true;
}

bool MakePrivate(HANDLE handle, TPrivateKind kind) {
    TPrivateSecurity security(kind);
    if (!security.Dacl()) return false;
    // Only the DACL is replaced and the owner is left as it is. The protected flag stops entries
    // from being inherited from the parent folder.
    const DWORD error = ::SetSecurityInfo(
        handle, kind == TPrivateKind::KernelObject ? SE_KERNEL_OBJECT : SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
        security.Dacl(), nullptr);
    // SetSecurityInfo returns its error instead of setting the last error, so it is copied there
    // for callers that read GetLastError.
    if (error != ERROR_SUCCESS) ::SetLastError(error);
    return error == ERROR_SUCCESS;
}

}  // namespace nelvo::platform::win
