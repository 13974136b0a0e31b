// Processes through a Toolhelp snapshot and the image name the system keeps for each, and
// memory regions through VirtualQuery, whose protection values are the ones the callers' checks
// were written for.
#include <windows.h>

#include <tlhelp32.h>

#include <memory>

#include "platform/NativeHandles.h"
#include "platform/Platform.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

std::vector<ProcessEntry> ProcessSnapshot() {
    std::vector<ProcessEntry> processes;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return processes;
    const UniqueHandle owned(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry))
        processes.push_back({static_cast<int>(entry.th32ProcessID)});
    return processes;
}

std::string ProcessImagePath(int pid) {
    if (pid <= 0) return {};
    // The least right that tells the image name: it is granted for other accounts' processes
    // too, where reading their memory for the module list is not.
    const UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process.Valid()) return {};
    const std::wstring path = win::ReadGrowing([&process](wchar_t* buffer, DWORD size) -> DWORD {
        DWORD length = size;
        if (::QueryFullProcessImageNameW(process.Get(), 0, buffer, &length)) return length;
        return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? size : 0;
    });
    return win::UserPath(path);
}

std::optional<MemoryRegion> QueryMemoryRegion(std::uintptr_t address) {
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0)
        return std::nullopt;
    if (info.State == MEM_FREE) return std::nullopt;
    // A reserved region has no protection of its own yet: nothing in it may be touched.
    const std::uint32_t protection = info.State == MEM_COMMIT ? info.Protect : PAGE_NOACCESS;
    return MemoryRegion{reinterpret_cast<std::uintptr_t>(info.BaseAddress), info.RegionSize,
                        protection};
}

static_assert(MemNoAccess == PAGE_NOACCESS && MemReadOnly == PAGE_READONLY &&
              MemReadWrite == PAGE_READWRITE && MemWriteCopy == PAGE_WRITECOPY &&
              MemExecute == PAGE_EXECUTE && MemExecuteRead == PAGE_EXECUTE_READ &&
              MemExecuteReadWrite == PAGE_EXECUTE_READWRITE &&
              MemExecuteWriteCopy == PAGE_EXECUTE_WRITECOPY && MemGuard == PAGE_GUARD);

}  // namespace nelvo::platform
