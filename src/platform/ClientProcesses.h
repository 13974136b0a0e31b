// What the host learns about other programs of the workstation and their files: the running
// processes with their owner, program file, arguments and (for the user's own processes) the Wine
// prefix they run in; reading a file that another program wrote, with a size limit; and turning
// Windows-1251 text into UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace nelvo::platform {

struct ProcessFacts {
    int pid = 0;
    UserId uid{};           // owner of the process
    std::string imagePath;  // the program file; empty when it cannot be read
    // The command line, one argument each; a Wine process names its Windows program here.
    std::vector<std::string> arguments;
    // WINEPREFIX from the process's environment; read only for processes of this user (nobody
    // else's environment is ours to read).
    std::optional<std::string> winePrefix;
};

// Processes in the order the system lists them. procRoot is the process file system ("/proc");
// tests point it at a folder laid out like it. A process that ends while it is read is left out.
std::vector<ProcessFacts> ReadProcesses(const std::string& procRoot = "/proc");

enum class ReadLimitedResult { Ok, NotFound, TooLarge, Failed };
// Reads a whole regular file of at most maxBytes bytes into text.
ReadLimitedResult ReadFileLimited(const std::string& path, std::size_t maxBytes, std::string& text);

// Windows-1251 bytes as UTF-8 text; the one byte the code page leaves undefined (0x98) becomes
// U+FFFD.
std::string Cp1251ToUtf8(std::string_view bytes);
// UTF-8 text as Windows-1251 bytes; characters the code page cannot represent, and bytes that
// are not UTF-8, are left out. None when the conversion cannot start: an empty text would read
// as a text that had nothing in it.
std::optional<std::string> Utf8ToCp1251(std::string_view text);
// The same into any code page the system's converter knows by name.
std::optional<std::string> Utf8ToCodePage(std::string_view text, const char* codePage);

}  // namespace nelvo::platform
