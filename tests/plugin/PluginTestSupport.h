// Helpers of the plugin tests: the host log as a list of lines, and the scripted plugin.
#pragma once

#include "platform/Platform.h"
#include "support/LogCapture.h"
#include "support/plugin/ScriptedPluginAccess.h"

namespace nelvo::test {

// Whether the plugin's library is mapped into this process.
inline bool PluginMapped() {
    return !platform::LoadedModulePath("npNelvoPluginZRB.so").empty();
}

}  // namespace nelvo::test
