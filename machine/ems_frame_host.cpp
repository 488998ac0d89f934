// The native build's EMS page frame: shared mappings of a memory file
// (machine/ems_frame.h); expanded memory the host's anonymous memory, on a
// huge page's boundary and in huge pages where the host has them.
#include "machine/ems_frame.h"

#include <cstdint>
#include <sys/mman.h>

namespace pc98 {

namespace {
constexpr size_t kHugePage = 2 << 20;
}

std::unique_ptr<EmsFrame> make_ems_frame(uint8_t* store, std::string* error) {
    return make_window_ems_frame(store, error);
}

// The stretch asked for is one huge page larger, and what lies outside the
// boundary is given back.
uint8_t* reserve_ems_store(size_t bytes) {
    void* m = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    uint8_t* start = static_cast<uint8_t*>(m);
    size_t head = (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
    if (head) munmap(start, head);
    munmap(start + head + bytes, kHugePage - head);
    uint8_t* store = start + head;
    madvise(store, bytes, MADV_HUGEPAGE);
    return store;
}

void release_ems_store(uint8_t* store, size_t bytes) {
    munmap(store, bytes);
}

} // namespace pc98
