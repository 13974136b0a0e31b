/*
 * Finds the Windows local application data folder through the shell's known-folder call, creating
 * it if it is missing, and reads environment variables through the wide API into paths.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "keystore/KeyStore.h"
#include "keystore/UserPaths.h"

namespace nelvo::cryptoplugin {

namespace fs = std::filesystem;

fs::path UserDataFolder() {
    wchar_t* folder = nullptr;
    const HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
    fs::path path;
    if (SUCCEEDED(result) && folder != nullptr) path = folder;
    ::CoTaskMemFree(folder);
    if (path.empty()) {
        throw KeyStoreError(KeyStoreError::Kind::Io,
                            "cannot find the local application data folder for the key store");
    }
    return path;
}

std::optional<fs::path> PathFromEnvironment(const char* name) {
    // Each byte is widened on its own, so the name must be ASCII.
    const std::wstring wideName(name, name + std::char_traits<char>::length(name));
    std::wstring value(MAX_PATH, L'\0');
    // GetEnvironmentVariableW returns the characters copied when the buffer was big enough, else
    // the size needed with the terminator; a 300-character value first returns 301 against the
    // 260-slot buffer, the buffer grows to 301, and the second call returns 300.
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) return std::nullopt;  // unset or empty
        if (length < value.size()) {
            value.resize(length);
            return fs::path(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}

}  // namespace nelvo::cryptoplugin
