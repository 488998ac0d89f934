// The page's EMS page frame: pages copied in and out at the map calls, as
// the page has no shared mappings (machine/ems_frame.h).
#include "machine/ems_frame.h"

namespace pc98 {

std::unique_ptr<EmsFrame> make_ems_frame(uint8_t* store, std::string*) {
    return make_copying_ems_frame(store);
}

} // namespace pc98
