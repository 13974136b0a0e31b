// A child with a clean start on Windows: its own process group (a console control event meant
// for ours does not reach it), no console window, none of our handles, and the command line
// written by the rules its runtime splits it with. Its process handle is kept until its end is
// collected, so that its id cannot be taken by another process meanwhile.
#include <windows.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/DetachedProcess.h"
#include "platform/NativeHandles.h"
#include "platform/Platform.h"
#include "platform/WindowsCommandLine.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

struct TChildren {
    std::mutex lock;
    std::map<int, UniqueHandle> processes;
};

TChildren& Children() {
    static TChildren children;
    return children;
}

bool IsAbsolutePath(const std::string& path) {
    if (path.size() >= 3 && path[1] == ':' && IsPathDelimiter(path[2])) return true;
    return path.size() >= 2 && IsPathDelimiter(path[0]) && IsPathDelimiter(path[1]);
}

BOOL Create(const std::wstring& program, std::wstring& line, DWORD flags,
            PROCESS_INFORMATION& info) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                            nullptr, &startup, &info);
}

std::string Describe(DWORD code) {
    // Codes from 0xC0000000 up are the system's exception statuses: the program crashed.
    if (code >= 0xC0000000u) {
        char text[32];
        std::snprintf(text, sizeof text, "status 0x%08lX", static_cast<unsigned long>(code));
        return text;
    }
    return "exit code " + std::to_string(code);
}

}  // namespace

TResult<int> StartChild(const std::string& program, const std::vector<std::string>& args) {
    if (!IsAbsolutePath(program)) return TFailure{"not an absolute program path: " + program};
    const std::optional<std::string> line = BuildWindowsCommandLine(program, args);
    if (!line) return TFailure{"not a program path Windows can start: " + program};
    const std::wstring wideProgram = win::SystemPath(program);
    std::wstring wideLine = win::Widen(*line);
    constexpr DWORD kFlags =
        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION info{};
    // Out of our job as well when the job allows it: the installer may end us and must go on.
    BOOL started = Create(wideProgram, wideLine, kFlags | CREATE_BREAKAWAY_FROM_JOB, info);
    if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
        started = Create(wideProgram, wideLine, kFlags, info);
    if (!started) return TFailure{"cannot run " + program + ": " + LastErrorMessage()};
    ::CloseHandle(info.hThread);
    const int pid = static_cast<int>(info.dwProcessId);
    TChildren& children = Children();
    const std::lock_guard guard(children.lock);
    children.processes[pid] = UniqueHandle(info.hProcess);
    return pid;
}

TResult<TStartedProgram> StartInstaller(const std::string& path,
                                        const std::vector<std::string>& args) {
    TResult<int> child = StartChild(path, args);
    if (!child) return TFailure{child.Error()};
    return TStartedProgram{*child, BuildWindowsCommandLine(path, args).value_or(path)};
}

std::optional<TChildEnd> ChildEnded(int pid) {
    TChildren& children = Children();
    const std::lock_guard guard(children.lock);
    const auto found = children.processes.find(pid);
    if (found == children.processes.end())
        return TChildEnd{-1, "not a child of ours: process " + std::to_string(pid)};
    HANDLE process = found->second.Get();
    const DWORD waited = ::WaitForSingleObject(process, 0);
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    std::optional<TChildEnd> end;
    if (waited != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code))
        end = TChildEnd{-1, "cannot read its end: " + LastErrorMessage()};
    else if (code >= 0xC0000000u)
        end = TChildEnd{-1, Describe(code)};
    else
        end = TChildEnd{static_cast<int>(code), Describe(code)};
    children.processes.erase(found);
    return end;
}

}  // namespace nelvo::platform
