// What the Winsock files of the Windows layer share.
#pragma once

#include <winsock2.h>

namespace nelvo::platform::win {

// Winsock set up for this process, once, before the first socket call; false (with the reason
// in the log of the caller) when the system refused. It stays set up until the process ends.
bool WinsockReady();

// The loopback address the listeners bind to: the first IPv4 address of "localhost", or
// 127.0.0.1 when the resolver does not know the name.
in_addr LocalhostAddress();

}  // namespace nelvo::platform::win
