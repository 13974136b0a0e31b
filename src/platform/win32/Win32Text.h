// What the Windows files of the platform layer share about texts: the host's strings are UTF-8,
// the system's wide calls take UTF-16, and paths may be longer than the old 260 characters.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace nelvo::platform::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become the replacement character.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The path made absolute (relative to the current folder, "." and ".." resolved, "/" turned into
// "\") with the "\\?\" prefix that lifts the length limit of the wide calls. A device path
// ("\\.\NUL", which the system makes of a name such as "C:\x\NUL") keeps its form, so the callers
// that open only files can see it is none. Empty when the path is empty or cannot be resolved.
std::wstring LongPath(const std::string& path);
// The same without the prefix: what the user wrote, resolved, for messages and splitting.
std::wstring FullPath(const std::string& path);

// The system's message for an error code, without the line break it ends with.
std::string SystemErrorText(DWORD code);

}  // namespace nelvo::platform::win32
