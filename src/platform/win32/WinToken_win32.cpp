/*
 * Reads the user SID of a process: the process's token is opened for query, TokenUser is read into
 * an aligned buffer, and the SID is turned into text. Every failure along the way gives nullopt.
 * The pid overload opens the process first, and CurrentUserSid keeps the answer for this process.
 */
#include "platform/win32/WinToken.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/NativeHandles.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform::win {

namespace {

std::optional<std::string> TokenUserSid(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first call only measures and leaves size set; zero means the token could not be read at
    // all.
    if (size == 0) return std::nullopt;
    // TOKEN_USER holds a pointer into the same buffer, so the buffer must be aligned for it.
    std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    // ConvertSidToStringSidW allocates the text with LocalAlloc, which is why LocalFree follows.
    if (!::ConvertSidToStringSidW(user->User.Sid, &text) || !text) return std::nullopt;
    std::string sid = Narrow(text);
    ::LocalFree(text);
    return sid;
}

}  // namespace

std::optional<std::string> ProcessUserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    // Owns the token, so it is closed on every return path below.
    const UniqueHandle owned(token);
    return TokenUserSid(token);
}

std::optional<std::string> ProcessUserSid(DWORD pid) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.Valid()) return std::nullopt;
    return ProcessUserSid(process.Get());
}

const std::string& CurrentUserSid() {
    // A failed read caches an empty string for the whole life of the process. The function-local
    // static is initialized once, even when the first callers arrive together.
    static const std::string sid = ProcessUserSid(::GetCurrentProcess()).value_or(std::string());
    return sid;
}

}  // namespace nelvo::platform::win
