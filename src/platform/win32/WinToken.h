// Whose a process is on Windows: the user SID of its access token, as text ("S-1-5-21-...").
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace nelvo::platform::win {

// The user SID of the process's token as text; nothing when the token cannot be read (a process
// of another account or of the system, opened without the right to ask).
std::optional<std::string> ProcessUserSid(HANDLE process);
// The same for the process of this id, opened for the least query right.
std::optional<std::string> ProcessUserSid(DWORD pid);
// This process's user, read once: it does not change while the process lives.
const std::string& CurrentUserSid();

}  // namespace nelvo::platform::win
