// The expanded-memory manager, LIM EMS 4.0 (or 3.2), through INT 67h:
// 40h status, 41h page frame segment, 42h unallocated/total pages, 43h
// allocate, 44h map a logical page into a physical page, 45h deallocate,
// 46h version. Handles the program leaves allocated are freed when the
// machine shuts down. Left out: the EMS 4.0 functions beyond 46h (they
// answer 84h, function not defined), handle names, mapping contexts.
//
// Expanded memory is one stretch of the host's memory, taken as the
// program writes it, in huge pages where the host has them (a page never
// written reads as zeros and takes no memory). The page frame is made of
// four slots of frame memory, 16 KiB each, in a memory file of their own: a
// map call copies the logical page a physical page showed from its slot
// back to expanded memory and the new one into the slot, two copies of a
// page and no call to the host, instead of mapping memory anew. The same
// logical page in two physical pages is one slot: the frame is then a
// window whose two physical pages are mappings of that one slot, and
// writes through either are the other's. The windows (each 64 KiB,
// physical page 1 right after physical page 0, every slot mapped with its
// page tables filled) are made as the program first needs each arrangement
// of slots and kept, and the page frame's segment is pointed at the window
// of the arrangement in force: the program reaches the frame through its
// segment, translating its far pointers after it maps. A map call that
// changes nothing costs nothing.
#include "machine/ems.h"

#include "machine/cpu.h"
#include "machine/settings.h"
#include "machine/trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace pc98 {
namespace {

// EMS status codes (AH).
constexpr uint8_t EMS_OK = 0x00;
constexpr uint8_t EMS_SOFTWARE_FAULT = 0x80;
constexpr uint8_t EMS_BAD_HANDLE = 0x83;
constexpr uint8_t EMS_BAD_FUNCTION = 0x84;
constexpr uint8_t EMS_NO_HANDLES = 0x85;
constexpr uint8_t EMS_TOO_MANY_PAGES = 0x87;
constexpr uint8_t EMS_NOT_ENOUGH_FREE = 0x88;
constexpr uint8_t EMS_ZERO_PAGES = 0x89;
constexpr uint8_t EMS_BAD_LOGICAL_PAGE = 0x8A;
constexpr uint8_t EMS_BAD_PHYSICAL_PAGE = 0x8B;

// What a physical page shows besides a page of expanded memory: nothing
// (frame memory of its own, zero-filled when the page is unmapped).
constexpr long NOTHING = -1;

constexpr size_t FRAME_SIZE = 4 * EMS_PAGE_SIZE;

// Expanded memory is placed at a multiple of this, so that the host can
// give it in huge pages.
constexpr size_t HUGE_PAGE = 2 << 20;

} // namespace

// The window whose physical pages are the given slots, made on first use:
// 64 KiB of address space with each physical page a shared mapping of its
// slot. nullptr when the host gives no mapping.
uint8_t* Ems::window(const Slots& slots) {
    size_t key = 0;
    for (int p = 0; p < PHYSICAL; ++p) key |= size_t(slots[p]) << (2 * p);
    if (windows_[key]) return windows_[key];
    void* room = mmap(nullptr, FRAME_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    uint8_t* at = static_cast<uint8_t*>(room);
    for (int p = 0; p < PHYSICAL; ++p) {
        off_t slot = static_cast<off_t>(slots[p]) * EMS_PAGE_SIZE;
        if (mmap(at + size_t(p) * EMS_PAGE_SIZE, EMS_PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED | MAP_POPULATE, frame_fd_, slot) == MAP_FAILED) {
            munmap(room, FRAME_SIZE);
            return nullptr;
        }
    }
    return windows_[key] = at;
}

// Show a page of expanded memory, or nothing, in a physical page. A
// physical page that shows that page already is left as it is: programs map
// the page they use before every access, most often the one in place.
// Otherwise the page it showed goes back to expanded memory unless another
// physical page still shows it from the same slot, and the new page comes
// into a slot: the slot of the physical page that shows it already, if one
// does, or else the physical page's own slot, or else (its slot still shown
// by another) a slot no other physical page uses. Fails, with nothing
// changed, only when the window for the new arrangement cannot be made.
bool Ems::map_physical(int physical, long page) {
    if (shown_[physical] == page) return true;
    int alias = -1, shared = -1;
    for (int p = 0; p < PHYSICAL; ++p) {
        if (p == physical) continue;
        if (page != NOTHING && shown_[p] == page) alias = p;
        if (slots_[p] == slots_[physical]) shared = p;
    }
    Slots slots = slots_;
    if (alias >= 0) {
        slots[physical] = slots_[alias];
    } else if (shared >= 0) {
        uint8_t free_slot = 0;
        while (std::find(slots_.begin(), slots_.end(), free_slot) != slots_.end()) ++free_slot;
        slots[physical] = free_slot;
    }
    uint8_t* frame = window(slots);
    if (!frame) return false;

    const long old_page = shown_[physical];
    if (shared < 0 && old_page != NOTHING)
        memcpy(page_memory(old_page), slot_memory(slots_[physical]), EMS_PAGE_SIZE);
    if (alias < 0) {
        uint8_t* slot = slot_memory(slots[physical]);
        if (page == NOTHING)
            memset(slot, 0, EMS_PAGE_SIZE);
        else
            memcpy(slot, page_memory(page), EMS_PAGE_SIZE);
    }
    slots_ = slots;
    shown_[physical] = page;
    if (frame != frame_) {
        frame_ = frame;
        cpu_.map_memory(EMS_FRAME_SEGMENT, FRAME_SIZE, frame_);
    }
    return true;
}

uint16_t Ems::allocate(uint16_t count, uint8_t* status) {
    if (count == 0) {
        *status = EMS_ZERO_PAGES;
        return 0;
    }
    if (count > total_) {
        *status = EMS_TOO_MANY_PAGES;
        return 0;
    }
    if (count > free_count()) {
        *status = EMS_NOT_ENOUGH_FREE;
        return 0;
    }
    for (uint16_t h = 1; h <= HANDLES; ++h) {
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
        *status = EMS_OK;
        return h;
    }
    *status = EMS_NO_HANDLES;
    return 0;
}

bool Ems::valid_handle(uint16_t h) const {
    return h >= 1 && h <= HANDLES && handles_[h].open;
}

void Ems::deallocate(uint16_t h) {
    Handle& handle = handles_[h];
    std::vector<uint32_t> pages = handle.pages;
    std::sort(pages.begin(), pages.end());
    for (uint32_t page : pages) {
        // A physical page still showing this page shows nothing now.
        for (int p = 0; p < PHYSICAL; ++p)
            if (shown_[p] == static_cast<long>(page)) map_physical(p, NOTHING);
        free_pages_.push_back(page);
    }
    // Give the memory back to the host, a run of consecutive pages at a time
    // (a handle's pages mostly are one run); a page reads as zeros when it
    // is allocated again.
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
        madvise(page_memory(pages[i]), (j - i) * EMS_PAGE_SIZE, MADV_DONTNEED);
        i = j;
    }
    std::sort(free_pages_.rbegin(), free_pages_.rend());
    handle = Handle{};
}

void Ems::interrupt(REGS& r) {
    uint8_t function = r.h.ah;
    uint8_t status = EMS_OK;
    switch (function) {
    case 0x40:
        r.h.ah = EMS_OK;
        trace_.line("int67 ah=40 -> ah=00");
        return;
    case 0x41:
        r.h.ah = EMS_OK;
        r.x.bx = EMS_FRAME_SEGMENT;
        trace_.line("int67 ah=41 -> ah=00 bx=%04x", r.x.bx);
        return;
    case 0x42:
        r.h.ah = EMS_OK;
        r.x.bx = static_cast<uint16_t>(free_count());
        r.x.dx = static_cast<uint16_t>(total_);
        trace_.line("int67 ah=42 -> ah=00 bx=%04x dx=%04x", r.x.bx, r.x.dx);
        return;
    case 0x43: {
        uint16_t count = r.x.bx;
        uint16_t h = allocate(count, &status);
        r.h.ah = status;
        if (status == EMS_OK) {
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
            status = EMS_SOFTWARE_FAULT;
        else if (!valid_handle(h))
            status = EMS_BAD_HANDLE;
        else if (physical > 3)
            status = EMS_BAD_PHYSICAL_PAGE;
        else if (logical == 0xFFFF && version_ >= 0x40)
            map_physical(physical, NOTHING); // EMS 4.0: unmap
        else if (logical >= handles_[h].pages.size())
            status = EMS_BAD_LOGICAL_PAGE;
        else if (!map_physical(physical, handles_[h].pages[logical]))
            status = EMS_SOFTWARE_FAULT;
        r.h.ah = status;
        trace_.line("int67 ah=44 al=%02x bx=%04x dx=%04x -> ah=%02x", physical, logical, h, status);
        return;
    }
    case 0x45: {
        uint16_t h = r.x.dx;
        if (valid_handle(h))
            deallocate(h);
        else
            status = EMS_BAD_HANDLE;
        r.h.ah = status;
        trace_.line("int67 ah=45 dx=%04x -> ah=%02x", h, status);
        return;
    }
    case 0x46:
        r.h.ah = EMS_OK;
        r.h.al = version_;
        trace_.line("int67 ah=46 -> ah=00 al=%02x", r.h.al);
        return;
    default:
        r.h.ah = EMS_BAD_FUNCTION;
        trace_.line("int67 ah=%02x -> ah=%02x", function, EMS_BAD_FUNCTION);
        return;
    }
}

void Ems::release_all() {
    for (uint16_t h = 1; h <= HANDLES; ++h)
        if (handles_[h].open) deallocate(h);
}

Ems::Ems(const Settings& s, Cpu& cpu, Trace& trace, std::string* error)
    : cpu_(cpu), trace_(trace),
      map_after_(s.ems_map_after), shown_{NOTHING, NOTHING, NOTHING, NOTHING} {
    // Without a driver the vector points at the BIOS's IRET.
    cpu_.set_vector(0x67, ROM_STUB_SEGMENT, {});
    cpu_.map_memory(ROM_STUB_SEGMENT, sizeof rom_stub_, rom_stub_);
    if (s.ems == EmsVersion::None) return;

    // Expanded memory, placed on a huge page's boundary: the stretch asked
    // for is one huge page larger, and what lies outside is given back.
    const uint32_t pages = static_cast<uint32_t>(s.ems_pages);
    store_size_ = size_t(pages) * EMS_PAGE_SIZE;
    if (pages > 0) {
        void* m = mmap(nullptr, store_size_ + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) {
            *error = std::string("PC98_EMS_PAGES: cannot provide ") + std::to_string(pages) +
                     " pages: " + strerror(errno);
            return;
        }
        uint8_t* start = static_cast<uint8_t*>(m);
        size_t head = (HUGE_PAGE - reinterpret_cast<uintptr_t>(start) % HUGE_PAGE) % HUGE_PAGE;
        if (head) munmap(start, head);
        munmap(start + head + store_size_, HUGE_PAGE - head);
        store_ = start + head;
        madvise(store_, store_size_, MADV_HUGEPAGE);
    }
    total_ = pages;
    frame_fd_ = memfd_create("pc98-ems-frame", MFD_CLOEXEC);
    if (frame_fd_ >= 0 && ftruncate(frame_fd_, static_cast<off_t>(FRAME_SIZE)) == 0)
        slots_memory_ = frame_ = window(slots_);
    if (!frame_) {
        *error = std::string("PC98_EMS: no page frame: ") + strerror(errno);
        return;
    }
    version_ = s.ems == EmsVersion::V32 ? 0x32 : 0x40;
    cpu_.map_memory(EMS_DEVICE_SEGMENT, sizeof device_header_, device_header_);
    cpu_.map_memory(EMS_FRAME_SEGMENT, FRAME_SIZE, frame_);
    cpu_.set_vector(0x67, EMS_DEVICE_SEGMENT, [this](REGS& r, SREGS&) { interrupt(r); });
}

Ems::~Ems() {
    cpu_.unmap_memory(EMS_DEVICE_SEGMENT);
    cpu_.unmap_memory(ROM_STUB_SEGMENT);
    cpu_.unmap_memory(EMS_FRAME_SEGMENT);
    cpu_.set_vector(0x67, ROM_STUB_SEGMENT, {});
    for (uint8_t* w : windows_)
        if (w) munmap(w, FRAME_SIZE);
    if (store_) munmap(store_, store_size_);
    if (frame_fd_ >= 0) close(frame_fd_);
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
