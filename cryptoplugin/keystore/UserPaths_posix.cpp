/*
 * Finds this POSIX user's data folder under the home folder, taking HOME first and the password
 * database entry when HOME is unset or empty, and reads paths from environment variables as raw
 * bytes.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "keystore/KeyStore.h"
#include "keystore/UserPaths.h"

namespace nelvo::cryptoplugin {

namespace fs = std::filesystem;

namespace {

fs::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        return user->pw_dir;
    }
    throw KeyStoreError(KeyStoreError::Kind::Io, "cannot find the home folder for the key store");
}

}  // namespace

fs::path UserDataFolder() {
    return HomeFolder() / ".local" / "share";
}

std::optional<fs::path> PathFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so NAME= behaves like no variable at all.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

}  // namespace nelvo::cryptoplugin
