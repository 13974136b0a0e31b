// The system's own texts for the failures the tests provoke: Windows numbers and words them
// differently from POSIX.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <string>

#include "platform/Platform.h"

namespace nelvo::test {

// A folder opened as a file.
inline std::string FolderAsFileMessage() {
#ifdef _WIN32
    return platform::ErrorMessage(ERROR_ACCESS_DENIED);
#else
    return platform::ErrorMessage(EISDIR);
#endif
}

// A path that runs through a file as if it were a folder.
inline std::string FileAsFolderMessage() {
#ifdef _WIN32
    return platform::ErrorMessage(ERROR_DIRECTORY);
#else
    return platform::ErrorMessage(ENOTDIR);
#endif
}

}  // namespace nelvo::test
