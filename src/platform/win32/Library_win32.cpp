// Windows implementation of dynamic libraries. Libraries are looked for only in the program's
// own folder and the system folder: the current folder and PATH are where anyone may leave a
// file of the plugin's (or its dependencies') name. A library loaded by its path finds its own
// dependencies beside itself.
#include <windows.h>

#include <objbase.h>

#include <utility>

#include "platform/Library.h"
#include "platform/Platform.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

thread_local LibraryError tLastError;

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
constexpr DWORD kByPathFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The text names the file, as the loader's own text does on Linux: the caller reports the error
// of one of several places it looked. Some system texts hold an insert for the file ("%1 is not
// a valid Win32 application") that the system leaves unfilled here.
void NoteError(DWORD code, bool fileMissing, const std::string& file = {}) {
    std::string text = win::ErrorText(code);
    for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at))
        text.replace(at, 2, "the file");
    if (!file.empty()) text = file + ": " + text;
    tLastError = LibraryError{static_cast<int>(code), text, fileMissing};
}

bool IsNotFound(DWORD code) {
    return code == ERROR_MOD_NOT_FOUND || code == ERROR_FILE_NOT_FOUND ||
           code == ERROR_PATH_NOT_FOUND;
}

bool HasFolder(const std::string& path) {
    return path.find_first_of("\\/:") != std::string::npos;
}

HMODULE Load(const std::string& name, bool byPath) {
    const std::wstring wide = byPath ? win::SystemPath(name) : win::Widen(name);
    HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, byPath ? kByPathFlags : kSearchFlags);
    if (!module) {
        const DWORD code = ::GetLastError();
        // "Module not found" also names a missing dependency of a file that is there: that file
        // was found, and its error must not give way to another place's "not found".
        NoteError(code, IsNotFound(code) && !(byPath && FileExists(name)), name);
    }
    return module;
}

std::string FullPathOf(const std::string& path) {
    const std::wstring wide = win::Widen(path);
    const std::wstring full = win::ReadGrowing([&wide](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
    });
    return full.empty() ? path : win::Narrow(full);
}

}  // namespace

LibraryError LastLibraryError() {
    return tLastError;
}

LibraryError InvalidLibraryName() {
    return {ERROR_INVALID_PARAMETER, win::ErrorText(ERROR_INVALID_PARAMETER), false};
}

LibraryError MoreTellingError(const LibraryError& earlier, const LibraryError& later) {
    return later.fileMissing ? earlier : later;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary DynamicLibrary::LoadFile(const std::string& path) {
    if (path.empty()) {
        NoteError(ERROR_INVALID_PARAMETER, false);
        return DynamicLibrary();
    }
    // A bare name is the system's search; a relative path counts from the current folder now,
    // not from whatever folder is current when the loader resolves it.
    if (!HasFolder(path)) return DynamicLibrary(Load(path, false));
    return DynamicLibrary(Load(FullPathOf(path), true));
}

DynamicLibrary DynamicLibrary::LoadBySearch(const std::string& fileName) {
    if (HasFolder(fileName)) return LoadFile(fileName);
    return DynamicLibrary(Load(fileName, false));
}

void* DynamicLibrary::Symbol(const std::string& name) const {
    if (!handle_) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
}

std::string DynamicLibrary::FilePath() const {
    if (!handle_) return {};
    const std::wstring path = win::ReadGrowing([this](wchar_t* buffer, DWORD size) {
        const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(handle_), buffer, size);
        return n == size ? size : n;
    });
    return win::UserPath(path);
}

bool DynamicLibrary::Free() {
    if (!handle_) return true;
    if (::FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)))) return true;
    NoteError(::GetLastError(), false);
    return false;
}

// The plugin may use component objects on the calling thread; each command brings its own
// set-up and undoes it, whatever thread the connection runs on. A thread already set up for
// another apartment kind keeps it (the call then says so and must not be undone).
PluginCallScope::PluginCallScope() : initialized_(SUCCEEDED(::CoInitialize(nullptr))) {}

PluginCallScope::~PluginCallScope() {
    if (initialized_) ::CoUninitialize();
}

}  // namespace nelvo::platform
