// The EMS driver's page frame (machine/ems.cpp): four physical pages of
// 16 KiB, one after another in 64 KiB, each showing a logical page of
// expanded memory (or nothing, memory of its own), and how expanded memory
// goes back to the host. Two makings, each one file:
//
//   ems_frame_windows.cpp  shared mappings of a memory file: a logical page
//                          in two physical pages is one memory (the host's)
//   ems_frame_copy.cpp     plain memory that pages are copied into and out of
//                          at the map calls (the page, which has no shared
//                          mappings)
//
// The build chooses one, and how expanded memory is taken from the host
// (ems_frame_host.cpp natively, ems_frame_page.cpp in the page:
// machine/CMakeLists.txt).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pc98 {

class EmsFrame {
  public:
    // What a physical page shows besides a page of expanded memory.
    static constexpr long kNothing = -1;

    virtual ~EmsFrame() = default;
    // Show page `page` of expanded memory (kNothing: none, the physical
    // page's own memory zero-filled) in a physical page. False, with
    // nothing changed, when the frame cannot show it.
    virtual bool show(int physical, long page) = 0;
    // Where the frame's 64 KiB are now (the page frame's segment points here
    // after each map call).
    virtual uint8_t* memory() const = 0;
    // Pages of expanded memory freed: they read as zeros when allocated
    // again, and may be given back to the host.
    virtual void forget(uint8_t* pages, size_t bytes) = 0;
};

// The build's frame over expanded memory at store; nullptr with *error
// saying why when it cannot be had.
std::unique_ptr<EmsFrame> make_ems_frame(uint8_t* store, std::string* error);

// Expanded memory of `bytes`, reading as zeros, as the build's host gives
// it; nullptr with errno set when it cannot. Given back with
// release_ems_store.
uint8_t* reserve_ems_store(size_t bytes);
void release_ems_store(uint8_t* store, size_t bytes);

// The two makings (above).
std::unique_ptr<EmsFrame> make_window_ems_frame(uint8_t* store, std::string* error);
std::unique_ptr<EmsFrame> make_copying_ems_frame(uint8_t* store);

} // namespace pc98
