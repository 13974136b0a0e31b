// Who owns what on Windows: the owner and rights of files, folders and kernel objects, and the
// security descriptors that keep files, folders, the instance mutex and its pipe to this user
// alone. The user's SID as text comes from WinToken.h; here it is the binary form the ACLs take.
//
// Private objects get a protected DACL (nothing inherited from the folder above) with the user as
// owner. Files and folders also grant SYSTEM: it can read any file through its privileges anyway,
// so leaving it out protects nothing, while naming it keeps the services that work on the user's
// behalf (backup, the search indexer, roaming the profile) working on our files. No other account,
// Administrators included, gets a right. The mutex and the pipe grant the user alone: only our own
// processes in this session ever open them.
#pragma once

#include <windows.h>

#include <accctrl.h>  // needs windows.h first

#include <string>
#include <vector>

namespace nelvo::platform::win {

// A SID held in memory of our own; empty when it could not be read.
using TSid = std::vector<unsigned char>;

// The user of this process (CurrentUserSid) in binary form, made once.
const TSid& UserSid();

bool IsUser(PSID sid);
// This user, SYSTEM or the Administrators group: accounts that may write to what we trust.
bool IsTrustedAccount(PSID sid);

enum class TPrivateKind { File, Folder, KernelObject };

// The security attributes of a new private object: owner this user, a protected DACL for this
// user (and SYSTEM for files and folders; inherited by a folder's new entries).
class TPrivateSecurity {
public:
    explicit TPrivateSecurity(TPrivateKind kind);
    TPrivateSecurity(const TPrivateSecurity&) = delete;
    TPrivateSecurity& operator=(const TPrivateSecurity&) = delete;

    // Null when the descriptor could not be built (the object must then not be created).
    SECURITY_ATTRIBUTES* Attributes() { return ok_ ? &attributes_ : nullptr; }
    PACL Dacl() { return ok_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

private:
    bool ok_ = false;
    std::vector<unsigned char> acl_;
    TSid system_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Owner and DACL of an open object, read once.
class TObjectSecurity {
public:
    TObjectSecurity(HANDLE handle, SE_OBJECT_TYPE type);
    ~TObjectSecurity();
    TObjectSecurity(const TObjectSecurity&) = delete;
    TObjectSecurity& operator=(const TObjectSecurity&) = delete;

    bool Read() const { return descriptor_ != nullptr; }
    bool OwnedByUser() const { return Read() && IsUser(owner_); }
    bool OwnedByTrusted() const { return Read() && IsTrustedAccount(owner_); }
    // An account other than this user, SYSTEM and Administrators may write to, rename or delete
    // the object, or change its rights. A missing DACL grants everyone everything.
    bool OthersMayWrite() const;
    // Any account other than this user and SYSTEM has any right.
    bool OthersHaveAccess() const;

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    PSID owner_ = nullptr;
    PACL dacl_ = nullptr;
};

// What an open name stands for, read from the entry itself (opened with
// FILE_FLAG_OPEN_REPARSE_POINT, a link is the link).
struct TEntryKind {
    bool folder = false;
    // A reparse point that names another path (a symbolic link or junction). Other reparse
    // points, such as a cloud file's placeholder, are the file itself.
    bool link = false;
};
bool ReadEntryKind(HANDLE handle, TEntryKind& kind);

// Replaces the DACL of an open file or folder by the private one; false with the last error set.
bool MakePrivate(HANDLE handle, TPrivateKind kind);

}  // namespace nelvo::platform::win
