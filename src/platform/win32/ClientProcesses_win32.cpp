// The outside clients' processes through a Toolhelp snapshot (this user's only: another account
// could start a program of that name from a folder of its choosing), their files with a size
// limit, and the ANSI code page of their files through the system's own converters.
#include <windows.h>

#include <tlhelp32.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "platform/ClientProcesses.h"
#include "platform/NativeHandles.h"
#include "platform/Platform.h"
#include "platform/win32/WinText.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform {

namespace {

std::string ImagePathOf(HANDLE process) {
    const std::wstring path = win::ReadGrowing([process](wchar_t* buffer, DWORD size) -> DWORD {
        DWORD length = size;
        if (::QueryFullProcessImageNameW(process, 0, buffer, &length)) return length;
        return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? size : 0;
    });
    return win::UserPath(path);
}

}  // namespace

// The process file system of Linux has no counterpart: the root is not used. Arguments and the
// Wine prefix are what a Wine process on Linux needs to be found; a native process is found by
// its image path alone, so they stay empty.
std::vector<ProcessFacts> ReadProcesses(const std::string&) {
    std::vector<ProcessFacts> processes;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return processes;
    const UniqueHandle ownedSnapshot(snapshot);
    const std::string& self = win::CurrentUserSid();
    if (self.empty()) return processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0) continue;
        const UniqueHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        // A process that ended meanwhile, or one we may not even ask about, is not ours.
        if (!process.Valid()) continue;
        if (win::ProcessUserSid(process.Get()) != self) continue;
        ProcessFacts facts;
        facts.pid = static_cast<int>(entry.th32ProcessID);
        facts.uid = CurrentUserId();
        facts.imagePath = ImagePathOf(process.Get());
        processes.push_back(std::move(facts));
    }
    return processes;
}

ReadLimitedResult ReadFileLimited(const std::string& path, std::size_t maxBytes,
                                  std::string& text) {
    text.clear();
    // Other programs keep their files open, for writing too: we read beside them.
    HANDLE file = ::CreateFileW(win::SystemPath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? ReadLimitedResult::NotFound
                   : ReadLimitedResult::Failed;
    }
    const UniqueHandle owned(file);
    // A pipe or a device under the name would not end, or not be a file's text.
    if (::GetFileType(file) != FILE_TYPE_DISK) return ReadLimitedResult::Failed;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) return ReadLimitedResult::Failed;
    if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return ReadLimitedResult::TooLarge;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            text.clear();
            return ReadLimitedResult::Failed;
        }
        if (got == 0) return ReadLimitedResult::Ok;
        // The file may grow while it is read.
        if (text.size() + got > maxBytes) {
            text.clear();
            return ReadLimitedResult::TooLarge;
        }
        text.append(buffer, got);
    }
}

namespace {

constexpr UINT kCp1251 = 1251;

// "CP1251", "WINDOWS-1251" and the like: the number of the code page; 0 when the name is none.
UINT CodePageNamed(const char* name) {
    std::string upper = name ? name : "";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "UTF-8" || upper == "UTF8") return CP_UTF8;
    std::string digits;
    for (const char* prefix : {"CP", "WINDOWS-"})
        if (upper.starts_with(prefix)) digits = upper.substr(std::string_view(prefix).size());
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const UINT number = static_cast<UINT>(std::atoi(digits.c_str()));
    return ::IsValidCodePage(number) ? number : 0;
}

// One character (one or two UTF-16 units) in the code page; nothing when it has no place there.
// No best fit: "ä" must not come out as "a".
std::optional<std::string> OneCharacter(UINT codePage, const wchar_t* units, int count) {
    char out[8];
    BOOL defaulted = FALSE;
    const bool exact = codePage != CP_UTF8;
    const int n = ::WideCharToMultiByte(codePage, exact ? WC_NO_BEST_FIT_CHARS : 0, units, count,
                                        out, sizeof out, nullptr, exact ? &defaulted : nullptr);
    if (n <= 0 || defaulted) return std::nullopt;
    return std::string(out, static_cast<std::size_t>(n));
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    std::wstring wide(bytes.size(), L'\0');
    if (::MultiByteToWideChar(kCp1251, 0, bytes.data(), size, wide.data(), size) != size)
        return std::string(bytes);
    // A single-byte code page: character i is byte i. The byte the code page leaves undefined
    // becomes the replacement character, as it does on every system.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0x98) wide[i] = 0xFFFD;
    return win::Narrow(wide);
}

std::optional<std::string> Utf8ToCodePage(std::string_view text, const char* codePage) {
    const UINT number = CodePageNamed(codePage);
    if (number == 0) return std::nullopt;
    // Bytes that are not UTF-8 arrive as U+FFFD, which no ANSI code page holds: left out too.
    const std::wstring wide = win::Widen(text);
    std::string out;
    for (std::size_t i = 0; i < wide.size();) {
        const bool pair =
            i + 1 < wide.size() && IS_HIGH_SURROGATE(wide[i]) && IS_LOW_SURROGATE(wide[i + 1]);
        const int count = pair ? 2 : 1;
        if (wide[i] != 0xFFFD)
            if (auto character = OneCharacter(number, wide.data() + i, count)) out += *character;
        i += static_cast<std::size_t>(count);
    }
    return out;
}

std::optional<std::string> Utf8ToCp1251(std::string_view text) {
    return Utf8ToCodePage(text, "CP1251");
}

}  // namespace nelvo::platform
