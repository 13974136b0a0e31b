// What the tests need from the system, in one form for Linux and Windows: running a program and
// collecting its output, the environment, temporary folders and who may use a file.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nelvo::cryptoplugin::test {

struct ToolRun {
    int exitCode;
    std::string output;  // standard output and error
};

struct EnvironmentSetting {
    std::string name;
    std::string value;
};
using Environment = std::vector<EnvironmentSetting>;

// Runs a program with these arguments (no shell between: each one arrives as it is) and the
// test's environment changed by `environment`; waits for it and collects what it writes.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment = {});

// A library loaded from its file as a host loads it; null with `error` set when it cannot be.
void* LoadLibraryFile(const std::string& file, std::string& error);
void* LibrarySymbol(void* library, const char* name);
void FreeLibraryFile(void* library);
// Whether the file is mapped into this process, without loading it.
bool IsLibraryLoaded(const std::string& file);

unsigned long ProcessId();

// The moment a broken-down time in UTC names.
std::time_t UtcTime(std::tm parts);

// The file of the running test program.
std::string ThisProgram();

// Sets a variable of this process (texts in UTF-8); nothing unsets it.
void SetEnvironment(const char* name, const std::optional<std::string>& value);
std::optional<std::string> GetEnvironment(const char* name);

// A new, empty folder of this user in the system's temporary folder.
std::filesystem::path NewTemporaryFolder(const std::string& prefix);

// Empty when only this user may use the entry (on Linux: mode 0700 for a folder, 0600 for a
// file); else what else may.
std::string OthersAccess(const std::filesystem::path& path, bool folder);

// Lets other users write to the folder (on Linux: its group).
void OpenToOthers(const std::filesystem::path& folder);

}  // namespace nelvo::cryptoplugin::test
