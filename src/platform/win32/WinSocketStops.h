// Sockets whose receiving side was stopped. Windows fails every later read of such a socket but,
// unlike Linux, does not wake a poll that already waits for one; so a waiting reader looks at
// this list between short slices of its wait. A socket leaves the list when it is closed, before
// the system can give its handle value to a new socket.
#pragma once

#include "platform/NativeHandles.h"

namespace nelvo::platform::win {

void MarkReceivingStopped(SocketHandle socket);
bool IsReceivingStopped(SocketHandle socket);
void ForgetReceivingStopped(SocketHandle socket);

}  // namespace nelvo::platform::win
