// Reads the version resource every binary of ours carries: the fixed part's file version, as
// "a.b.c.d". The fixed part is binary and the same in every language of the resource, unlike the
// string table, whose language block would have to be guessed.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

std::optional<std::string> ReadFileVersionRecord(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const std::wstring file = win::SystemPath(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<std::uint32_t> data(size / sizeof(std::uint32_t) + 1);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
    void* block = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data.data(), L"\\", &block, &length) || !block ||
        length < sizeof(VS_FIXEDFILEINFO))
        return std::nullopt;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
    if (fixed->dwSignature != VS_FFI_SIGNATURE) return std::nullopt;
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS));
}

}  // namespace nelvo::platform
