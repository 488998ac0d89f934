// The page's EMS page frame: pages copied in and out at the map calls, as
// the page has no shared mappings (machine/ems_frame.h). Expanded memory is
// taken above the program's break: WebAssembly memory grows as zeros, the
// C library's allocator never gives memory back below it, and each run is a
// fresh instance, so memory there has never been written and reads as
// zeros without a pass that clears it (an anonymous mapping in the page is
// memory cleared byte by byte, 32 MiB at each run).
#include "machine/ems_frame.h"

#include <unistd.h>

namespace pc98 {

std::unique_ptr<EmsFrame> make_ems_frame(uint8_t* store, std::string*) {
    return make_copying_ems_frame(store);
}

uint8_t* reserve_ems_store(size_t bytes) {
    void* m = sbrk(static_cast<intptr_t>(bytes));
    return m == reinterpret_cast<void*>(-1) ? nullptr : static_cast<uint8_t*>(m);
}

// The memory goes with the run's instance.
void release_ems_store(uint8_t*, size_t) {}

} // namespace pc98
