// On POSIX every kernel object the platform layer holds (files, sockets, lock files, pipes, the
// wake signal) is a descriptor: one owner type serves them all.
#pragma once

#include "platform/NativeHandles.h"

namespace nelvo::platform {

using UniqueFd = UniqueHandle;

}  // namespace nelvo::platform
