// The native build's EMS page frame: shared mappings of a memory file
// (machine/ems_frame.h).
#include "machine/ems_frame.h"

namespace pc98 {

std::unique_ptr<EmsFrame> make_ems_frame(uint8_t* store, std::string* error) {
    return make_window_ems_frame(store, error);
}

} // namespace pc98
