// Helpers of the plugin tests: the host log as a list of lines, and the scripted plugin.
#pragma once

#include "platform/Platform.h"
#include "support/LogCapture.h"
#include "support/plugin/ScriptedPluginAccess.h"

namespace nelvo::test {

// Whether the plugin's library is mapped into this process.
inline bool PluginMapped() {
    return !platform::LoadedModulePath(kPluginFileName).empty();
}

// What the loader says of a library that is nowhere to be found, the first place looked being
// firstLooked (a folder).
inline std::string MissingLibraryDetail(const std::string& firstLooked) {
    const std::string file = firstLooked + platform::PathDelim + kPluginFileName;
#ifdef _WIN32
    return "(126) " + file + ": " + platform::ErrorMessage(126);  // ERROR_MOD_NOT_FOUND
#else
    return "(2) " + file + ": cannot open shared object file: No such file or directory";
#endif
}

}  // namespace nelvo::test
