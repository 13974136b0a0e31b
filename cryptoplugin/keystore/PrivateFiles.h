// Files that hold keys: folders and files that only the user who made them can read or write
// (on Linux mode 0700 and 0600; on Windows a protected access list that names this user alone),
// and writes that either land whole or not at all. A crash in the middle of a write leaves at
// most a hidden temporary entry behind, never a half-written file under its real name.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::cryptoplugin {

class KeyStoreIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NamedText {
    std::string name;
    std::string text;
};

// Creates the folder and any missing parents, each private to this user.
void EnsurePrivateDirectory(const std::filesystem::path& folder);

// Writes a private file next to its final name, flushes it to the disk and renames it into place.
void WritePrivateFileAtomically(const std::filesystem::path& file, std::string_view text);

// Builds a new folder with these files in a hidden temporary folder beside it and renames it
// into place. False when a folder of that name already holds something: nothing is replaced.
bool CreatePrivateFolderAtomically(const std::filesystem::path& folder,
                                   const std::vector<NamedText>& files);

// Takes a folder away whole: renamed to a hidden temporary name beside it first, so readers see
// it or nothing, then deleted. False when there was no such folder (another writer took it).
bool RemovePrivateFolderAtomically(const std::filesystem::path& folder);

enum class FolderState { Absent, NotAFolder, OpenToOthers, Private };
// Whether a folder someone may have made before us is this user's and writable by nobody else.
FolderState InspectPrivateFolder(const std::filesystem::path& folder);

// The whole file, or nothing when it does not exist. A file that exists but cannot be read
// is an error.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

}  // namespace nelvo::cryptoplugin
