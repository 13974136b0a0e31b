/*
 * Converts text between the host's UTF-8 and the UTF-16 the wide system calls take, turns a path
 * into its absolute form and then its long-path form, and turns a system error code into a
 * readable message. The calls build on each other: LongPath works on FullPath's result, FullPath
 * starts from Widen, and SystemErrorText ends with Narrow. Each conversion asks the system for the
 * length first and converts into a buffer of exactly that size.
 */
#include "platform/win32/Win32Text.h"

#include <climits>

namespace nelvo::platform::win32 {

std::wstring Widen(std::string_view utf8) {
    // Lengths above INT_MAX do not fit the int the system calls take, so they give an empty
    // result, the same as empty input.
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int size = static_cast<int>(utf8.size());
    // With a null buffer the call only returns the count needed. The length is passed explicitly,
    // so no terminating null is counted. A failure returns 0 and gives an empty string.
    const int count = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(count > 0 ? count : 0), L'\0');
    if (count > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), count);
    return out;
}

std::string Narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) return {};
    const int size = static_cast<int>(utf16.size());
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(count > 0 ? count : 0), '\0');
    if (count > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), count, nullptr, nullptr);
    return out;
}

std::wstring FullPath(const std::string& path) {
    const std::wstring wide = Widen(path);
    if (wide.empty()) return {};
    // Already in the prefixed form: the system takes it as written.
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    // The size query counts the terminating null. A large enough buffer makes the second call
    // return the characters copied without it, so used < size. For "a.txt" in C:\w the query gives
    // 11, the copy returns 10, and resize drops the null slot.
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; size > 0 && attempt < 3; ++attempt) {
        std::wstring full(size, L'\0');
        const DWORD used = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
        if (used == 0) break;
        if (used < size) {
            full.resize(used);
            return full;
        }
        size = used;  // the current folder changed in between: ask again
    }
    return {};
}

std::wstring LongPath(const std::string& path) {
    std::wstring full = FullPath(path);
    if (full.empty() || full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
        return full;
    // "\\server\share\x" becomes "\\?\UNC\server\share\x": the two leading backslashes are
    // replaced by the UNC form of the prefix.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string SystemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer itself, which is why the address of the pointer is passed in
    // its place; it is released with LocalFree. An unknown code gives length 0 and a null text,
    // which leads to the "System error N" text.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text ? text : L"", length);
    if (text) ::LocalFree(text);
    // Trailing line breaks, spaces and a final period go, so "…denied.\r\n" becomes "…denied" and
    // can be placed inside a longer sentence.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    if (message.empty()) return "System error " + std::to_string(code);
    return Narrow(message);
}

}  // namespace nelvo::platform::win32
