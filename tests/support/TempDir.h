// Test fixtures shared by every test folder.
#pragma once

#include <string>
#include <vector>

namespace nelvo::test {

// A fresh private folder under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of a name inside the folder, joined with the system's own separator (a "/" inside the
    // name becomes "\\" on Windows, where the product writes its paths so).
    std::string operator/(const std::string& name) const;

private:
    std::string path_;
};

// Makes a symbolic link (on Windows a reparse point; folder says what it stands for there).
bool MakeLink(const std::string& target, const std::string& link, bool folder);

// Writes bytes to a file, creating or truncating it.
void WriteFile(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);

// Sets an environment variable for the lifetime of the object, then restores it. On Windows a
// temporary folder named by TEMP or TMPDIR is set as TMP as well: the system takes its temporary
// folder from TMP first.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    struct Saved {
        std::string name;
        bool had = false;
        std::string old;
    };
    std::vector<Saved> saved_;
};

}  // namespace nelvo::test
