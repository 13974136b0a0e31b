// What the Windows tests of the platform layer share: a scratch folder of their own and a look at
// an object's owner and rights as the system reports them.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "../support/WinRemoveTree.h"
#include "platform/Platform.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform::test {

// A fresh folder under the user's temporary folder, removed with everything in it at the end.
class WinTempDir {
public:
    WinTempDir() {
        wchar_t base[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, base);
        unsigned char random[6];
        RandomBytes(random, sizeof random);
        std::string name = "nelvo-test-";
        for (unsigned char byte : random) name += std::to_string(byte % 10);
        path_ = win::Narrow(base) + name;
        ::CreateDirectoryW(win::Widen(path_).c_str(), nullptr);
    }
    ~WinTempDir() { nelvo::test::RemoveTree(win::Widen(path_)); }
    WinTempDir(const WinTempDir&) = delete;
    WinTempDir& operator=(const WinTempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// Wine's ntdll exports its version, which Windows never does. Wine keeps rights as the Unix mode
// of the file, so what it reports of them is an approximation.
inline bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

inline std::string SidString(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = win::Narrow(text);
    ::LocalFree(text);
    return out;
}

// The owner, whether the DACL is protected, and the SID and rights of each entry that applies
// to the object itself.
struct TRights {
    bool read = false;
    std::string owner;
    bool isProtected = false;
    bool hasDacl = false;
    std::vector<std::pair<std::string, ACCESS_MASK>> grants;
};

inline TRights RightsOf(const std::string& path, SE_OBJECT_TYPE type = SE_FILE_OBJECT) {
    TRights rights;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = win::Widen(path);
    if (::GetNamedSecurityInfoW(name.data(), type,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return rights;
    rights.read = true;
    rights.owner = SidString(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    rights.isProtected = (control & SE_DACL_PROTECTED) != 0;
    rights.hasDacl = dacl != nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* grant = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        rights.grants.emplace_back(SidString(&grant->SidStart), grant->Mask);
    }
    ::LocalFree(descriptor);
    return rights;
}

// Gives Everyone full control of a file or folder on top of what it has, as a careless tool or
// a shared folder would.
inline bool OpenToEveryone(const std::string& path) {
    std::wstring name = win::Widen(path);
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &old, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    EXPLICIT_ACCESSW everyone{};
    wchar_t world[] = L"S-1-1-0";
    PSID worldSid = nullptr;
    ::ConvertStringSidToSidW(world, &worldSid);
    everyone.grfAccessPermissions = GENERIC_ALL;
    everyone.grfAccessMode = GRANT_ACCESS;
    everyone.grfInheritance = NO_INHERITANCE;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    everyone.Trustee.ptstrName = static_cast<LPWSTR>(worldSid);
    PACL updated = nullptr;
    bool ok = ::SetEntriesInAclW(1, &everyone, old, &updated) == ERROR_SUCCESS &&
              ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, updated, nullptr) == ERROR_SUCCESS;
    ::LocalFree(updated);
    ::LocalFree(worldSid);
    ::LocalFree(descriptor);
    return ok;
}

}  // namespace nelvo::platform::test
