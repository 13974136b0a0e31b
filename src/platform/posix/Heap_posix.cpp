// The heap policy on glibc: two allocator thresholds.
#include <malloc.h>

#include "platform/Heap.h"

namespace nelvo::platform {

namespace {

constexpr int KeptBlockBytes = 4 * 1024 * 1024;
constexpr int KeptTopBytes = 16 * 1024 * 1024;
// glibc's own starting values. Once a threshold is set its dynamic adjustment stays off.
constexpr int DefaultThresholdBytes = 128 * 1024;

}  // namespace

// The sanitizers bring allocators of their own and ignore these settings.
TScopedHeapPolicy::TScopedHeapPolicy() {
    mallopt(M_MMAP_THRESHOLD, KeptBlockBytes);
    mallopt(M_TRIM_THRESHOLD, KeptTopBytes);
}

TScopedHeapPolicy::~TScopedHeapPolicy() {
    mallopt(M_MMAP_THRESHOLD, DefaultThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, DefaultThresholdBytes);
}

}  // namespace nelvo::platform
