// The expanded-memory manager, LIM EMS 4.0 (or 3.2), through INT 67h:
// 40h status, 41h page frame segment, 42h unallocated/total pages, 43h
// allocate, 44h map a logical page into a physical page, 45h deallocate,
// 46h version. Handles the program leaves allocated are freed when the
// machine shuts down. Left out: the EMS 4.0 functions beyond 46h (they
// answer 84h, function not defined), handle names, mapping contexts.
//
// Expanded memory is one stretch of the host's memory, taken as the
// program writes it, in huge pages where the host has them (a page never
// written reads as zeros and takes no memory). The page frame is the
// build's (machine/ems_frame.h): the program reaches it through its
// segment, translating its far pointers after it maps, and the segment is
// pointed wherever the frame is after each map call.
#include "machine/ems.h"

#include "machine/cpu.h"
#include "machine/ems_frame.h"
#include "machine/settings.h"
#include "machine/trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pc98 {
namespace {

// EMS status codes (AH).
constexpr uint8_t kEmsOk = 0x00;
constexpr uint8_t kEmsSoftwareFault = 0x80;
constexpr uint8_t kEmsBadHandle = 0x83;
constexpr uint8_t kEmsBadFunction = 0x84;
constexpr uint8_t kEmsNoHandles = 0x85;
constexpr uint8_t kEmsTooManyPages = 0x87;
constexpr uint8_t kEmsNotEnoughFree = 0x88;
constexpr uint8_t kEmsZeroPages = 0x89;
constexpr uint8_t kEmsBadLogicalPage = 0x8A;
constexpr uint8_t kEmsBadPhysicalPage = 0x8B;

// What a physical page shows besides a page of expanded memory: nothing
// (frame memory of its own, zero-filled when the page is unmapped).
constexpr long kNothing = EmsFrame::kNothing;

constexpr size_t kFrameSize = 4 * kEmsPageSize;

// Expanded memory is placed at a multiple of this, so that the host can
// give it in huge pages.

} // namespace

// Show a page of expanded memory, or nothing, in a physical page: the
// frame's work; the page frame's segment follows the frame. Fails, with
// nothing changed, when the frame cannot show it.
bool Ems::map_physical(int physical, long page) {
    if (!frame_->show(physical, page)) return false;
    shown_[physical] = page;
    if (frame_->memory() != mapped_) {
        mapped_ = frame_->memory();
        cpu_.map_memory(kEmsFrameSegment, kFrameSize, mapped_);
    }
    return true;
}

uint16_t Ems::allocate(uint16_t count, uint8_t* status) {
    if (count == 0) {
        *status = kEmsZeroPages;
        return 0;
    }
    if (count > total_) {
        *status = kEmsTooManyPages;
        return 0;
    }
    if (count > free_count()) {
        *status = kEmsNotEnoughFree;
        return 0;
    }
    for (uint16_t h = 1; h <= kHandles; ++h) {
        if (handles_[h].open) continue;
        Handle& handle = handles_[h];
        handle.open = true;
        handle.pages.clear();
        for (uint16_t i = 0; i < count; ++i) {
            if (free_pages_.empty()) {
                handle.pages.push_back(first_unused_++);
            } else {
                handle.pages.push_back(free_pages_.back());
                free_pages_.pop_back();
            }
        }
        *status = kEmsOk;
        return h;
    }
    *status = kEmsNoHandles;
    return 0;
}

bool Ems::valid_handle(uint16_t h) const {
    return h >= 1 && h <= kHandles && handles_[h].open;
}

void Ems::deallocate(uint16_t h) {
    Handle& handle = handles_[h];
    std::vector<uint32_t> pages = handle.pages;
    std::sort(pages.begin(), pages.end());
    for (uint32_t page : pages) {
        // A physical page still showing this page shows nothing now.
        for (int p = 0; p < kPhysical; ++p)
            if (shown_[p] == static_cast<long>(page)) map_physical(p, kNothing);
        free_pages_.push_back(page);
    }
    // Give the memory back to the host, a run of consecutive pages at a time
    // (a handle's pages mostly are one run); a page reads as zeros when it
    // is allocated again.
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
        frame_->forget(page_memory(pages[i]), (j - i) * kEmsPageSize);
        i = j;
    }
    std::sort(free_pages_.rbegin(), free_pages_.rend());
    handle = Handle{};
}

void Ems::interrupt(REGS& r) {
    uint8_t function = r.h.ah;
    uint8_t status = kEmsOk;
    switch (function) {
    case 0x40:
        r.h.ah = kEmsOk;
        trace_.line("int67 ah=40 -> ah=00");
        return;
    case 0x41:
        r.h.ah = kEmsOk;
        r.x.bx = kEmsFrameSegment;
        trace_.line("int67 ah=41 -> ah=00 bx=%04x", r.x.bx);
        return;
    case 0x42:
        r.h.ah = kEmsOk;
        r.x.bx = static_cast<uint16_t>(free_count());
        r.x.dx = static_cast<uint16_t>(total_);
        trace_.line("int67 ah=42 -> ah=00 bx=%04x dx=%04x", r.x.bx, r.x.dx);
        return;
    case 0x43: {
        uint16_t count = r.x.bx;
        uint16_t h = allocate(count, &status);
        r.h.ah = status;
        if (status == kEmsOk) {
            r.x.dx = h;
            trace_.line("int67 ah=43 bx=%04x -> ah=00 dx=%04x", count, h);
        } else {
            trace_.line("int67 ah=43 bx=%04x -> ah=%02x", count, status);
        }
        return;
    }
    case 0x44: {
        uint8_t physical = r.h.al;
        uint16_t logical = r.x.bx, h = r.x.dx;
        ++map_calls_;
        if (map_after_ >= 0 && map_calls_ > map_after_)
            status = kEmsSoftwareFault;
        else if (!valid_handle(h))
            status = kEmsBadHandle;
        else if (physical > 3)
            status = kEmsBadPhysicalPage;
        else if (logical == 0xFFFF && version_ >= 0x40)
            map_physical(physical, kNothing); // EMS 4.0: unmap
        else if (logical >= handles_[h].pages.size())
            status = kEmsBadLogicalPage;
        else if (!map_physical(physical, handles_[h].pages[logical]))
            status = kEmsSoftwareFault;
        r.h.ah = status;
        trace_.line("int67 ah=44 al=%02x bx=%04x dx=%04x -> ah=%02x", physical, logical, h, status);
        return;
    }
    case 0x45: {
        uint16_t h = r.x.dx;
        if (valid_handle(h))
            deallocate(h);
        else
            status = kEmsBadHandle;
        r.h.ah = status;
        trace_.line("int67 ah=45 dx=%04x -> ah=%02x", h, status);
        return;
    }
    case 0x46:
        r.h.ah = kEmsOk;
        r.h.al = version_;
        trace_.line("int67 ah=46 -> ah=00 al=%02x", r.h.al);
        return;
    default:
        r.h.ah = kEmsBadFunction;
        trace_.line("int67 ah=%02x -> ah=%02x", function, kEmsBadFunction);
        return;
    }
}

void Ems::release_all() {
    for (uint16_t h = 1; h <= kHandles; ++h)
        if (handles_[h].open) deallocate(h);
}

Ems::Ems(const Settings& s, Cpu& cpu, Trace& trace, std::string* error)
    : cpu_(cpu), trace_(trace),
      map_after_(s.ems_map_after), shown_{kNothing, kNothing, kNothing, kNothing} {
    // Without a driver the vector points at the BIOS's IRET.
    cpu_.set_vector(0x67, kRomStubSegment, {});
    cpu_.map_memory(kRomStubSegment, sizeof rom_stub_, rom_stub_);
    if (s.ems == EmsVersion::None) return;

    const uint32_t pages = static_cast<uint32_t>(s.ems_pages);
    store_size_ = size_t(pages) * kEmsPageSize;
    if (pages > 0) {
        store_ = reserve_ems_store(store_size_);
        if (!store_) {
            *error = std::string("PC98_EMS_PAGES: cannot provide ") + std::to_string(pages) +
                     " pages: " + strerror(errno);
            return;
        }
    }
    total_ = pages;
    std::string why;
    frame_ = make_ems_frame(store_, &why);
    if (!frame_) {
        *error = "PC98_EMS: " + why;
        return;
    }
    mapped_ = frame_->memory();
    version_ = s.ems == EmsVersion::V32 ? 0x32 : 0x40;
    cpu_.map_memory(kEmsDeviceSegment, sizeof device_header_, device_header_);
    cpu_.map_memory(kEmsFrameSegment, kFrameSize, mapped_);
    cpu_.set_vector(0x67, kEmsDeviceSegment, [this](REGS& r, SREGS&) { interrupt(r); });
}

Ems::~Ems() {
    cpu_.unmap_memory(kEmsDeviceSegment);
    cpu_.unmap_memory(kRomStubSegment);
    cpu_.unmap_memory(kEmsFrameSegment);
    cpu_.set_vector(0x67, kRomStubSegment, {});
    frame_.reset();
    if (store_) release_ems_store(store_, store_size_);
}
int Ems::pages_in_use() const {
    int n = 0;
    for (const Handle& h : handles_) n += static_cast<int>(h.pages.size());
    return n;
}

int Ems::handles_open() const {
    int n = 0;
    for (const Handle& h : handles_) n += h.open ? 1 : 0;
    return n;
}

} // namespace pc98
