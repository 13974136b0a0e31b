// Files through the wide calls. Every file is opened so that other readers and writers (and a
// rename) are not locked out, as the log and the files the host shares with browsers need.
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/File.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

bool File::Open(const std::string& path, Mode mode) {
    Close();
    DWORD access = GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case Mode::Read:
            access = GENERIC_READ;
            break;
        case Mode::Write:
            break;
        case Mode::Create:
            disposition = CREATE_ALWAYS;
            break;
        case Mode::Append:
            // Append rights alone: every write lands at the end, whoever else writes too.
            access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            break;
    }
    const std::wstring name = win::SystemPath(path);
    if (name.empty()) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // A folder opens only with backup semantics, which are not asked for: it fails as a file.
    handle_.Reset(::CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    return handle_.Valid();
}

void File::Close() {
    if (handle_.Valid()) {
        const DWORD saved = ::GetLastError();
        handle_.Reset();
        ::SetLastError(saved);
    }
}

bool File::Write(const void* data, std::size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_.Get(), p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        count -= written;
    }
    return true;
}

std::int64_t File::Read(void* data, std::size_t count) {
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!::ReadFile(handle_.Get(), data, chunk, &read, nullptr)) {
        // The writing end of a pipe is gone: the end of the data, as on Linux.
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return read;
}

std::int64_t File::Position() const {
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_.Get(), LARGE_INTEGER{}, &position, FILE_CURRENT)) return -1;
    return position.QuadPart;
}

bool File::Seek(std::int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return offset >= 0 && ::SetFilePointerEx(handle_.Get(), to, nullptr, FILE_BEGIN);
}

bool File::SeekToEnd() {
    return ::SetFilePointerEx(handle_.Get(), LARGE_INTEGER{}, nullptr, FILE_END);
}

std::int64_t File::Size() const {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(handle_.Get(), &size) ? size.QuadPart : -1;
}

bool File::Flush() {
    return handle_.Valid() && ::FlushFileBuffers(handle_.Get());
}

}  // namespace nelvo::platform
