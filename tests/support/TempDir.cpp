/*
 * Filesystem and environment fixtures for tests. TempDir makes a uniquely named folder under the
 * system temporary folder and removes the whole tree when destroyed. MakeLink makes symbolic links
 * and, on Windows, confirms that one really appeared. WriteFile and ReadFile move whole files as
 * raw bytes through UTF-8 paths. ScopedEnv saves each variable it changes and restores it on
 * destruction, through SetVariable on both platforms.
 */
#include "support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/PrivateFiles.h"

#ifdef _WIN32
#include "platform/win32/WinText.h"
#include "support/WinRemoveTree.h"
#else
#include <unistd.h>
#endif

namespace nelvo::test {

namespace {

#ifdef _WIN32
// Both the C library's copy of the environment (getenv) and the system's own (what the
// platform layer and child processes read) must see the change.
void SetVariable(const std::string& name, const char* value) {
    const std::wstring wideName = platform::win::Widen(name);
    // An unset passes _wputenv_s an empty value, which it treats as removal, and
    // SetEnvironmentVariableW a null pointer, which deletes the variable.
    const std::wstring wideValue = value ? platform::win::Widen(value) : std::wstring();
    ::_wputenv_s(wideName.c_str(), wideValue.c_str());
    ::SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr);
}
#else
void SetVariable(const std::string& name, const char* value) {
    // Overwrite flag 1 replaces an existing value.
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}
#endif

}  // namespace

bool MakeLink(const std::string& target, const std::string& link, bool folder) {
#ifdef _WIN32
    // Unprivileged links need developer mode on Windows; Wine makes them for anyone.
    const DWORD flags =
        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    const std::wstring name = platform::win::Widen(link);
    if (!::CreateSymbolicLinkW(name.c_str(), platform::win::Widen(target).c_str(), flags))
        return false;
    // Wine answers success without making anything: only a reparse point found there counts.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    (void)folder;
    // POSIX links need no hint about the target's kind, so folder is ignored.
    return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

TempDir::TempDir() {
    path_ =
        platform::MakeTempFolder(std::filesystem::temp_directory_path().string(), "nelvo-test-");
    // An empty result means failure; raising here keeps any test from running without its folder.
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
#ifdef _WIN32
    RemoveTree(platform::win::SystemPath(path_));
#else
    std::error_code ec;
    // Owner read, write and execute are added to the top folder first, so remove_all can enter it
    // even after a test took them away. Errors land in ec and are ignored, since a destructor must
    // not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
#endif
}

std::string TempDir::operator/(const std::string& name) const {
#ifdef _WIN32
    std::string joined = path_ + "\\" + name;
    // Replacing starts after path_, so only the name's slashes change: path_ "C:\T\x" and name
    // "a/b" give "C:\T\x\a\b".
    std::replace(joined.begin() + static_cast<std::ptrdiff_t>(path_.size()), joined.end(), '/',
                 '\\');
    return joined;
#else
    return path_ + "/" + name;
#endif
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // u8path reads the path as UTF-8, so non-ASCII names reach the system intact on Windows too.
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
    // The stream is checked only after writing, so a failed open and a failed write both raise.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields no characters, so the result is empty.
    text << in.rdbuf();
    return text.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) {
    std::vector<std::string> names{std::move(name)};
#ifdef _WIN32
    // TMP gets the same value as TEMP or TMPDIR and is saved and restored like them.
    if (names[0] == "TEMP" || names[0] == "TMPDIR") names.emplace_back("TMP");
#endif
    for (const std::string& each : names) {
        Saved saved;
        saved.name = each;
        // An absent variable is recorded as had=false, so restoring unsets it instead of setting
        // it empty.
        if (const char* old = std::getenv(each.c_str())) {
            saved.had = true;
            saved.old = old;
        }
        saved_.push_back(std::move(saved));
        SetVariable(each, value);
    }
}

ScopedEnv::~ScopedEnv() {
    // Each saved variable gets back its old value, or is unset when it had none.
    for (const Saved& saved : saved_)
        SetVariable(saved.name, saved.had ? saved.old.c_str() : nullptr);
}

}  // namespace nelvo::test
