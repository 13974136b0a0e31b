#include "keytool/AuthorityStore.h"

#include <algorithm>
#include <stdexcept>

#include "keystore/PrivateFiles.h"
#include "keystore/UserPaths.h"

namespace nelvo::cryptoplugin::keytool {

namespace fs = std::filesystem;

namespace {

// The path as the system will resolve it, links included, also for parts that do not exist yet.
fs::path Resolved(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error) resolved = fs::absolute(path).lexically_normal();
    if (!resolved.has_filename() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

// Whether `inner` is `outer` or lies below it, compared part by part.
bool Within(const fs::path& inner, const fs::path& outer) {
    const auto [stop, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return stop == outer.end();
}

#ifdef _WIN32
constexpr const char* kMakePrivateHint = "(its security settings must name this user alone)";
#else
constexpr const char* kMakePrivateHint = "(chmod 700)";
#endif

// A folder someone else made, or may write, could hold a planted authority or swap ours.
void CheckOwnership(const fs::path& folder) {
    switch (InspectPrivateFolder(folder)) {
        case FolderState::Absent:  // made private by the first write
        case FolderState::Private:
            return;
        case FolderState::NotAFolder:
            throw std::runtime_error("the authority store " + folder.string() + " is not a folder");
        case FolderState::OpenToOthers:
            throw std::runtime_error("the authority store " + folder.string() +
                                     " must belong to this user and be writable by nobody else " +
                                     kMakePrivateHint);
    }
}

}  // namespace

KeyStore OpenAuthorityStore(const KeyStore& keys) {
    fs::path folder;
    if (std::optional<fs::path> chosen = PathFromEnvironment("NELVO_AUTHORITY_STORE")) {
        folder = std::move(*chosen);
    } else {
        folder = keys.Root().parent_path() / "authorities";
    }
    folder = fs::absolute(folder).lexically_normal();
    if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
    const fs::path resolvedFolder = Resolved(folder);
    const fs::path resolvedKeys = Resolved(keys.Root());
    if (Within(resolvedFolder, resolvedKeys) || Within(resolvedKeys, resolvedFolder)) {
        throw std::runtime_error("the authority store " + folder.string() +
                                 " must lie outside the key store " + keys.Root().string() +
                                 " (set NELVO_AUTHORITY_STORE to a folder beside it)");
    }
    CheckOwnership(folder);
    return KeyStore(folder);
}

}  // namespace nelvo::cryptoplugin::keytool
