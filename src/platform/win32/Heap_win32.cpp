// The heap policy on Windows: nothing to set. The process heap keeps freed blocks for reuse by
// itself (its low-fragmentation front end), and the blocks it hands to the system at once are
// only those beyond its own large-block limit, which no call changes.
#include "platform/Heap.h"

namespace nelvo::platform {

TScopedHeapPolicy::TScopedHeapPolicy() = default;
TScopedHeapPolicy::~TScopedHeapPolicy() = default;

}  // namespace nelvo::platform
