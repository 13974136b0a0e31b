// Where the key store lives unless told otherwise, and paths given through the environment, in
// the form each system keeps them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nelvo::cryptoplugin {

// The folder under which this user's application data lives: ~/.local/share on Linux, the local
// (not roaming) application data folder on Windows, where keys must never follow the user to
// another machine.
std::filesystem::path UserDataFolder();

// The path an environment variable names; nothing when it is unset or empty. On Windows the
// variable is read in UTF-16, so a folder name in any script arrives intact.
std::optional<std::filesystem::path> PathFromEnvironment(const char* name);

// A path from UTF-8 text. On Windows the library reads a plain narrow string in the C locale,
// byte by byte, so a name outside ASCII must be handed over as UTF-8 explicitly.
inline std::filesystem::path Utf8Path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace nelvo::cryptoplugin
