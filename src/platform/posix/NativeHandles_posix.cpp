/*
 * Closes file and socket handles through POSIX close; true only when close returns zero.
 */
#include <unistd.h>

#include "platform/NativeHandles.h"

namespace nelvo::platform {

bool TFileHandleTraits::Close(Value v) noexcept {
    return ::close(v) == 0;
}
bool TSocketHandleTraits::Close(Value v) noexcept {
    return ::close(v) == 0;
}

}  // namespace nelvo::platform
