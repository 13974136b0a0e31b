/*
 * Maps container names to folders under one root, and reads, creates, updates and removes them
 * through the atomic private-file helpers. Each operation validates the name before any disk
 * access, so a bad name fails as BadName. Disk work runs through GuardIo, so lower-level failures
 * surface as KeyStoreError of kind Io. Names and Load treat an absent store or file as empty
 * rather than as an error.
 */
#include "keystore/KeyStore.h"

#include <algorithm>
#include <cctype>

#include "keystore/PrivateFiles.h"
#include "keystore/UserPaths.h"

namespace nelvo::cryptoplugin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 200;

void CheckName(std::string_view name) {
    if (!IsValidContainerName(name)) {
        throw KeyStoreError(KeyStoreError::Kind::BadName,
                            "invalid container name \"" + std::string(name) + "\"");
    }
}

// Turns I/O and filesystem exceptions into KeyStoreError of kind Io and returns the action's
// result. A KeyStoreError thrown inside the action, such as Missing, passes through unchanged.
template <typename Action>
auto GuardIo(Action&& action) {
    try {
        return action();
    } catch (const KeyStoreIoError& error) {
        throw KeyStoreError(KeyStoreError::Kind::Io, error.what());
    } catch (const fs::filesystem_error& error) {
        throw KeyStoreError(KeyStoreError::Kind::Io, error.what());
    }
}

}  // namespace

#ifdef _WIN32
namespace {

// Windows folders cannot carry every name: ':' would open an alternate stream of the store, the
// others are wildcards or redirections, a trailing dot or blank is dropped (two names, one
// folder), and device names lead to a device whatever extension follows them.
bool WindowsCanHold(std::string_view name) {
    if (name.find_first_of(":*?\"<>|") != std::string_view::npos) return false;
    // name is never empty here, because IsValidContainerName rejects empty names before calling
    // this.
    if (name.back() == '.' || name.back() == ' ') return false;
    // The stem is the part before the first dot, with trailing blanks removed and upper-cased. So
    // "nul .pem" gives "NUL" and is rejected.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == device) return false;
    // COM and LPT count as devices only with one digit: "com1.x" is rejected, while "COM10" is
    // kept.
    return !(stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
             stem[3] >= '0' && stem[3] <= '9');
}

}  // namespace
#endif

bool IsValidContainerName(std::string_view name) {
    // The limit counts bytes, not characters. The leading-dot rule leaves hidden names free for
    // the store's own temporary entries.
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
#ifdef _WIN32
    if (!WindowsCanHold(name)) return false;
#endif
    // Rejects separators and control bytes 0x00 to 0x1F and 0x7F; bytes above 0x7F, as in UTF-8
    // names, are kept.
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

KeyStore::KeyStore(fs::path root) : root_(std::move(root)) {}

KeyStore KeyStore::FromEnvironment() {
    fs::path root;
    if (std::optional<fs::path> chosen = PathFromEnvironment("NELVO_KEYSTORE")) {
        root = std::move(*chosen);
    } else {
        root = UserDataFolder() / "NelvoPlugin" / "keys";
    }
    // "keys/" and "keys" are one store; folders placed beside it must see the same parent.
    root = GuardIo([&] { return fs::absolute(root).lexically_normal(); });
    // lexically_normal keeps a trailing separator as an empty filename. "/data/keys/" becomes
    // "/data/keys" here, while a bare root such as "/" is left as is.
    if (!root.has_filename() && root.has_parent_path() && root != root.root_path())
        root = root.parent_path();
    return KeyStore(root);
}

fs::path KeyStore::ContainerPath(std::string_view name) const {
    CheckName(name);
    return root_ / Utf8Path(name);
}

std::vector<std::string> KeyStore::Names() const {
    return GuardIo([&] {
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator entries(root_, error);
        // A root that cannot be opened, for example one not yet created, yields no names instead
        // of an error.
        if (error) return names;  // no store yet
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            // Plain files and hidden temporary folders are skipped. is_directory with an error
            // code answers false on failure instead of throwing.
            if (IsValidContainerName(name) && entry.is_directory(error)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    });
}

std::optional<ContainerFiles> KeyStore::Load(std::string_view name) const {
    const fs::path folder = ContainerPath(name);
    // A folder without key.pem counts as no container. The request and certificate files are
    // optional and read as empty text.
    return GuardIo([&]() -> std::optional<ContainerFiles> {
        std::optional<std::string> key = ReadWholeFile(folder / kKeyFile);
        if (!key) return std::nullopt;
        ContainerFiles files{std::string(name), std::move(*key), {}, {}};
        files.requestPem = ReadWholeFile(folder / kRequestFile).value_or("");
        files.certificatePem = ReadWholeFile(folder / kCertificateFile).value_or("");
        return files;
    });
}

void KeyStore::Create(const ContainerFiles& files) const {
    const fs::path folder = ContainerPath(files.name);
    std::vector<NamedText> texts{{std::string(kKeyFile), files.keyPem}};
    // Empty request or certificate text writes no file, matching how Load reads a missing file as
    // empty.
    if (!files.requestPem.empty()) texts.push_back({std::string(kRequestFile), files.requestPem});
    if (!files.certificatePem.empty()) {
        texts.push_back({std::string(kCertificateFile), files.certificatePem});
    }
    const bool created = GuardIo([&] {
        // The root is created private first, so the new container lands in a store only this user
        // can enter.
        EnsurePrivateDirectory(root_);
        return CreatePrivateFolderAtomically(folder, texts);
    });
    // A false result means the name is already taken; the existing container is left untouched.
    if (!created) {
        throw KeyStoreError(KeyStoreError::Kind::Exists,
                            "container \"" + files.name + "\" already exists");
    }
}

void KeyStore::SetCertificate(std::string_view name, std::string_view certificatePem) const {
    const fs::path folder = ContainerPath(name);
    GuardIo([&] {
        // Only an existing container takes a certificate. The write replaces certificate.pem by
        // rename, so readers see the old file or the new one.
        if (!fs::is_directory(folder)) {
            throw KeyStoreError(KeyStoreError::Kind::Missing,
                                "no container \"" + std::string(name) + "\"");
        }
        WritePrivateFileAtomically(folder / kCertificateFile, certificatePem);
        return 0;
    });
}

bool KeyStore::Remove(std::string_view name) const {
    const fs::path folder = ContainerPath(name);
    // Returns false when no such container existed.
    return GuardIo([&] { return RemovePrivateFolderAtomically(folder); });
}

}  // namespace nelvo::cryptoplugin
