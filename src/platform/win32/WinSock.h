// Winsock is started once per process, by whichever call needs it first, and ended with the
// process.
#pragma once

namespace nelvo::platform::win {

// Whether Winsock 2 could be started.
bool WinsockReady();

}  // namespace nelvo::platform::win
