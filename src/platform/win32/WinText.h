// What the Windows files of the platform layer share: the UTF-8 <-> UTF-16 boundary (the host's
// texts are UTF-8, the system's wide calls take UTF-16), paths in the form that is not cut at 260
// characters, and the system's error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace nelvo::platform::win {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

// A path as the wide file calls take it: an absolute path made full (".." resolved, "/" turned
// into "\") and given the "\\?\" prefix, which lifts the 260-character limit; a relative path
// stays as it is, relative to the current folder.
std::wstring SystemPath(const std::string& path);
// A path the system gave back, without the "\\?\" (or "\\?\UNC\") prefix.
std::string UserPath(std::wstring_view path);

// The system's message text for an error code, without the trailing line break.
std::string ErrorText(DWORD code);

// Fills a buffer by a call that answers how many characters it wrote, growing it while the
// answer says the buffer was too small (the answer is then the size needed, or the whole buffer).
template <class Fill>
std::wstring ReadGrowing(Fill fill, DWORD start = MAX_PATH) {
    std::wstring buffer(start, L'\0');
    for (int round = 0; round < 8; ++round) {
        const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n > buffer.size() ? n : buffer.size() * 2);
    }
    return {};
}

}  // namespace nelvo::platform::win
