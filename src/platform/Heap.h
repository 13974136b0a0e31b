// How the process's allocator keeps the memory a request frees.
#pragma once

namespace nelvo::platform {

// While it lives, memory freed by one request is kept for the next instead of going back to the
// system at once. A document travels through a sign request in several buffers of its size;
// with the allocator's defaults they are unmapped or trimmed when freed and faulted in again,
// page by page, by the next request: for a 1 MiB document that cost several times the signature
// itself. Blocks up to 4 MiB now come from the heap, and an arena gives its free top back only
// beyond 16 MiB, so what one arena keeps is bounded and is what its next request reuses.
// Process-wide: one owner, the program; its end sets the allocator's fixed defaults again.
class TScopedHeapPolicy {
public:
    TScopedHeapPolicy();
    ~TScopedHeapPolicy();
    TScopedHeapPolicy(const TScopedHeapPolicy&) = delete;
    TScopedHeapPolicy& operator=(const TScopedHeapPolicy&) = delete;
};

}  // namespace nelvo::platform
