// Thread stacks on Windows: the size is the program file's stack reserve (the linker's --stack),
// which every thread gets unless its creator names another; the runtime's threads name none. The
// reserve is address space only (pages are committed as the stack grows), so the per-thread cost
// the Linux setting avoids does not arise and there is nothing to set at run time.
#include "platform/Threads.h"

namespace nelvo::platform {

void SetDefaultThreadStackSize(std::size_t) {}

}  // namespace nelvo::platform
