/*
 * Converts between the host's UTF-8 and the system's UTF-16 in two passes, first asking the length
 * and then filling the buffer. It also makes absolute paths full with GetFullPathNameW and gives
 * them the long-path prefix, strips that prefix from paths the system hands back, and fetches the
 * system's message texts. A failed conversion and empty input both give an empty string.
 */
#include "platform/win32/WinText.h"

namespace nelvo::platform::win {

std::wstring Widen(std::string_view text) {
    if (text.empty()) return {};
    // The byte count is passed instead of -1, so the view need not end in a null and the reported
    // length counts no terminator.
    const int size = static_cast<int>(text.size());
    // This first pass has no buffer and only measures: n is the number of UTF-16 units the text
    // needs.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string narrow(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
    return narrow;
}

namespace {

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// "C:\..." or "\\server\share\...": the two forms that can take the long-path prefix.
bool IsAbsolute(const std::wstring& path) {
    // Drive form needs a separator at index 2: "C:\x" is taken, while the drive-relative "C:x" is
    // not.
    if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) return true;
    // Two leading separators mean a UNC path; this also matches the "\\?\" and "\\.\" forms, which
    // SystemPath then passes through.
    return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

}  // namespace

std::wstring SystemPath(const std::string& path) {
    std::wstring wide = Widen(path);
    // Relative paths, paths that already carry the prefix and device paths ("\\.\") come back
    // widened but otherwise untouched.
    if (!IsAbsolute(wide) || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\"))
        return wide;
    // The prefix turns the system's own clean-up of the path off, so it is done here first.
    std::wstring full = ReadGrowing([&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
    });
    // When GetFullPathNameW fails, the unprefixed wide path is returned as it stands.
    if (full.empty()) return wide;
    // A UNC path takes the "\\?\UNC\" form in place of its two leading backslashes:
    // "\\srv\share\a" becomes "\\?\UNC\srv\share\a".
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string UserPath(std::wstring_view path) {
    // 8 and 4 are the lengths of "\\?\UNC\" and "\\?\". The UNC test comes first because that
    // prefix also starts with "\\?\", and this branch restores the two leading backslashes.
    if (path.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(path.substr(8));
    if (path.starts_with(L"\\\\?\\")) return Narrow(path.substr(4));
    return Narrow(path);
}

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // An unknown code gives a fallback text such as "system error 1234" rather than an empty
    // string.
    if (n == 0 || !text) return "system error " + std::to_string(code);
    std::wstring message(text, n);
    ::LocalFree(text);
    // Trailing CR, LF, spaces and periods are stripped in any order, so "Access is denied.\r\n"
    // becomes "Access is denied".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return Narrow(message);
}

}  // namespace nelvo::platform::win
