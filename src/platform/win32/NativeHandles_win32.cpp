// Closing the system's handles on Windows: kernel objects with CloseHandle, sockets with
// closesocket.
#include <winsock2.h>
#include <windows.h>

#include "platform/NativeHandles.h"
#include "platform/win32/WinSocketStops.h"

namespace nelvo::platform {

bool FileHandleValid(FileHandle handle) noexcept {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool CloseFileHandle(FileHandle handle) noexcept {
    return ::CloseHandle(handle) != FALSE;
}

FileHandle InvalidFileHandle() noexcept {
    return INVALID_HANDLE_VALUE;
}

bool SocketHandleValid(SocketHandle handle) noexcept {
    return static_cast<SOCKET>(handle) != INVALID_SOCKET;
}

// Blocking again first: a lingering close of a non-blocking socket fails with WSAEWOULDBLOCK on
// Windows and leaves the socket open, where the host wants it to wait for the reply to go out.
bool CloseSocketHandle(SocketHandle handle) noexcept {
    win::ForgetReceivingStopped(handle);
    u_long blocking = 0;
    ::ioctlsocket(static_cast<SOCKET>(handle), FIONBIO, &blocking);
    return ::closesocket(static_cast<SOCKET>(handle)) == 0;
}

SocketHandle InvalidSocketHandle() noexcept {
    return static_cast<SocketHandle>(INVALID_SOCKET);
}

}  // namespace nelvo::platform
