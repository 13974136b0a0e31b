// Files only their owner may read: the stored material and the temporary copies. The system
// work is the platform layer's; failures here become ESSLError with the reason.
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo::ssl_detail {

namespace {

// Reads the platform's last error text when it throws, so call it straight after the failing
// system call.
[[noreturn]] void FailOn(const std::string& what, const std::string& path) {
    throw ESSLError(what + " " + path + ": " + platform::LastErrorMessage());
}

}  // namespace

// Only the last folder is made private; its parents come from ForceDirectories. A path without a
// folder part skips that step. A failure of the private step carries the platform's own reason.
void MakePrivateFolder(const std::string& folder) {
    const std::string parent = ExtractFileDir(folder);
    if (!parent.empty() && !platform::ForceDirectories(parent))
        FailOn("Cannot create folder", parent);
    if (const TStatus made = platform::MakePrivateFolder(folder); !made)
        throw ESSLError(made.Error());
}

bool CreatePrivateFile(const std::string& path, const std::string& text) {
    switch (platform::CreatePrivateFile(path, text)) {
        case platform::CreateResult::Created:
            return true;
        // A taken name is not an error: the caller tries the next one (NewTempFile counts on
        // this).
        case platform::CreateResult::Exists:
            return false;
        case platform::CreateResult::Failed:
            break;
    }
    // Reached only on Failed; FailOn never returns, so no value is needed.
    FailOn("Cannot create", path);
}

void WritePrivateFileAtomic(const std::string& path, const std::string& text) {
    if (!platform::WritePrivateFileAtomic(path, text)) FailOn("Cannot write", path);
}

std::string MakePrivateTempFolder() {
    const std::string base = ExpandConfigVars("%Temp%");
    // Its result is ignored: a failure here shows up as the empty name below.
    platform::ForceDirectories(base);
    std::string folder = platform::MakeTempFolder(base, "nelvo-tls-");
    if (folder.empty()) FailOn("Cannot create a temporary folder in", base);
    return folder;
}

bool RemoveEmptyFolder(const std::string& folder) {
    return platform::RemoveEmptyFolder(folder);
}

TFileLock::TFileLock(const std::string& path) : lock_(path) {
    // Throws when the lock is not taken, so a constructed object holds it.
    if (!lock_.Locked()) throw ESSLError(lock_.Error());
}

}  // namespace nelvo::ssl_detail
