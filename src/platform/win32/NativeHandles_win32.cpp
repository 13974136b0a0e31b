// Closing the system's handles on Windows: kernel objects with CloseHandle, sockets with
// closesocket.
#include <windows.h>
#include <winsock2.h>

#include "platform/NativeHandles.h"
#include "platform/win32/WinSocketStops.h"

namespace nelvo::platform {

bool TFileHandleTraits::Close(Value handle) noexcept {
    return ::CloseHandle(handle) != FALSE;
}

// Blocking again first: a lingering close of a non-blocking socket fails with WSAEWOULDBLOCK on
// Windows and leaves the socket open, where the host wants it to wait for the reply to go out.
bool TSocketHandleTraits::Close(Value socket) noexcept {
    win::ForgetReceivingStopped(socket);
    u_long blocking = 0;
    ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &blocking);
    return ::closesocket(static_cast<SOCKET>(socket)) == 0;
}

}  // namespace nelvo::platform
