// The expanded-memory manager, LIM EMS 4.0 (or 3.2), through INT 67h:
// 40h status, 41h page frame segment, 42h unallocated/total pages, 43h
// allocate, 44h map a logical page into a physical page, 45h deallocate,
// 46h version. Expanded memory is one sparse memory file; each physical page
// of the frame is a shared mapping of the logical page mapped into it, so
// two physical pages mapping one logical page are the same memory, and
// physical page 1 follows physical page 0 directly. The manager keeps what
// each physical page shows: a map call that changes nothing costs nothing,
// one that does costs one mapping. Pages are touched only
// where the program writes. Handles the program leaves allocated are freed
// when the machine shuts down. Left out: the EMS 4.0 functions beyond 46h
// (they answer 84h, function not defined), handle names, mapping contexts.
#include "machine/ems.h"

#include "machine/cpu.h"
#include "machine/host/signals.h"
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

constexpr int HANDLES = 255;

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

// What a physical page shows besides a page of the memory file: nothing
// (private zero-filled memory), or, after a mapping failed, not known.
constexpr long NOTHING = -1;
constexpr long UNKNOWN = -2;

struct Handle {
    bool open = false;
    std::vector<uint32_t> pages; // pages of the memory file
};

struct Manager {
    uint8_t version = 0x40;
    int memory_fd = -1;
    uint8_t* frame = nullptr;
    uint32_t total = 0;
    std::vector<uint32_t> free_pages; // lowest last, so that allocation takes it first
    std::array<Handle, HANDLES + 1> handles{};
    long map_calls = 0;
    long shown[4] = {NOTHING, NOTHING, NOTHING, NOTHING}; // the file page each physical page shows
};

Manager ems;

// The driver's device header: next driver, attributes, strategy and
// interrupt entry offsets, then the name.
uint8_t device_header[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0x12, 0x00, 0x1D,
                             0x00, 'E',  'M',  'M',  'X',  'X',  'X',  'X',  '0'};
uint8_t rom_stub[64] = {0xCF}; // IRET, then the rest of the ROM's bytes

// Point a physical page at a page of the memory file, or at nothing. A
// physical page that shows that page already is left as it is: programs
// map the page they use before every access, most often the one in place.
bool map_physical(int physical, long file_page) {
    if (ems.shown[physical] == file_page) return true;
    uint8_t* at = ems.frame + static_cast<size_t>(physical) * EMS_PAGE_SIZE;
    void* m;
    if (file_page == NOTHING)
        m = mmap(at, EMS_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0);
    else
        m = mmap(at, EMS_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ems.memory_fd,
                 static_cast<off_t>(file_page) * EMS_PAGE_SIZE);
    ems.shown[physical] = m == MAP_FAILED ? UNKNOWN : file_page;
    return m != MAP_FAILED;
}

uint16_t allocate(uint16_t count, uint8_t* status) {
    if (count == 0) {
        *status = EMS_ZERO_PAGES;
        return 0;
    }
    if (count > ems.total) {
        *status = EMS_TOO_MANY_PAGES;
        return 0;
    }
    if (count > ems.free_pages.size()) {
        *status = EMS_NOT_ENOUGH_FREE;
        return 0;
    }
    for (uint16_t h = 1; h <= HANDLES; ++h) {
        if (ems.handles[h].open) continue;
        Handle& handle = ems.handles[h];
        handle.open = true;
        handle.pages.clear();
        for (uint16_t i = 0; i < count; ++i) {
            handle.pages.push_back(ems.free_pages.back());
            ems.free_pages.pop_back();
        }
        *status = EMS_OK;
        return h;
    }
    *status = EMS_NO_HANDLES;
    return 0;
}

bool valid_handle(uint16_t h) {
    return h >= 1 && h <= HANDLES && ems.handles[h].open;
}

void deallocate(uint16_t h) {
    Handle& handle = ems.handles[h];
    for (uint32_t page : handle.pages) {
        // A physical page still showing this page, or perhaps showing it
        // after a failed mapping, shows nothing now.
        for (int p = 0; p < 4; ++p)
            if (ems.shown[p] == static_cast<long>(page) || ems.shown[p] == UNKNOWN)
                map_physical(p, NOTHING);
        // Give the memory back to the host; the page reads as zeros when
        // it is allocated again.
        fallocate(ems.memory_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(page) * EMS_PAGE_SIZE, EMS_PAGE_SIZE);
        ems.free_pages.push_back(page);
    }
    std::sort(ems.free_pages.rbegin(), ems.free_pages.rend());
    handle = Handle{};
}

void interrupt(REGS& r, SREGS&) {
    uint8_t function = r.h.ah;
    uint8_t status = EMS_OK;
    switch (function) {
    case 0x40:
        r.h.ah = EMS_OK;
        trace_line("int67 ah=40 -> ah=00");
        return;
    case 0x41:
        r.h.ah = EMS_OK;
        r.x.bx = EMS_FRAME_SEGMENT;
        trace_line("int67 ah=41 -> ah=00 bx=%04x", r.x.bx);
        return;
    case 0x42:
        r.h.ah = EMS_OK;
        r.x.bx = static_cast<uint16_t>(ems.free_pages.size());
        r.x.dx = static_cast<uint16_t>(ems.total);
        trace_line("int67 ah=42 -> ah=00 bx=%04x dx=%04x", r.x.bx, r.x.dx);
        return;
    case 0x43: {
        uint16_t count = r.x.bx;
        uint16_t h = allocate(count, &status);
        r.h.ah = status;
        if (status == EMS_OK) {
            r.x.dx = h;
            trace_line("int67 ah=43 bx=%04x -> ah=00 dx=%04x", count, h);
        } else {
            trace_line("int67 ah=43 bx=%04x -> ah=%02x", count, status);
        }
        return;
    }
    case 0x44: {
        uint8_t physical = r.h.al;
        uint16_t logical = r.x.bx, h = r.x.dx;
        ++ems.map_calls;
        long limit = settings().ems_map_after;
        if (limit >= 0 && ems.map_calls > limit)
            status = EMS_SOFTWARE_FAULT;
        else if (!valid_handle(h))
            status = EMS_BAD_HANDLE;
        else if (physical > 3)
            status = EMS_BAD_PHYSICAL_PAGE;
        else if (logical == 0xFFFF && ems.version >= 0x40)
            map_physical(physical, NOTHING); // EMS 4.0: unmap
        else if (logical >= ems.handles[h].pages.size())
            status = EMS_BAD_LOGICAL_PAGE;
        else if (!map_physical(physical, ems.handles[h].pages[logical]))
            status = EMS_SOFTWARE_FAULT;
        r.h.ah = status;
        trace_line("int67 ah=44 al=%02x bx=%04x dx=%04x -> ah=%02x", physical, logical, h, status);
        return;
    }
    case 0x45: {
        uint16_t h = r.x.dx;
        if (valid_handle(h))
            deallocate(h);
        else
            status = EMS_BAD_HANDLE;
        r.h.ah = status;
        trace_line("int67 ah=45 dx=%04x -> ah=%02x", h, status);
        return;
    }
    case 0x46:
        r.h.ah = EMS_OK;
        r.h.al = ems.version;
        trace_line("int67 ah=46 -> ah=00 al=%02x", r.h.al);
        return;
    default:
        r.h.ah = EMS_BAD_FUNCTION;
        trace_line("int67 ah=%02x -> ah=%02x", function, EMS_BAD_FUNCTION);
        return;
    }
}

void release_all() {
    for (uint16_t h = 1; h <= HANDLES; ++h)
        if (ems.handles[h].open) deallocate(h);
}

void tear_down() {
    cpu_unmap_memory(EMS_DEVICE_SEGMENT);
    cpu_unmap_memory(ROM_STUB_SEGMENT);
    cpu_unmap_memory(EMS_FRAME_SEGMENT);
    cpu_set_vector(0x67, ROM_STUB_SEGMENT, {});
    if (ems.frame) munmap(ems.frame, 4 * EMS_PAGE_SIZE);
    if (ems.memory_fd >= 0) close(ems.memory_fd);
    ems = Manager{};
}

} // namespace

int ems_pages_in_use() {
    int n = 0;
    for (const Handle& h : ems.handles) n += static_cast<int>(h.pages.size());
    return n;
}

int ems_handles_open() {
    int n = 0;
    for (const Handle& h : ems.handles) n += h.open ? 1 : 0;
    return n;
}

std::string ems_install() {
    static bool once = [] {
        host::at_shutdown(release_all);
        return true;
    }();
    (void)once;
    tear_down();
    // Without a driver the vector points at the BIOS's IRET.
    cpu_map_memory(ROM_STUB_SEGMENT, sizeof rom_stub, rom_stub);
    const Settings& s = settings();
    if (s.ems == EmsVersion::None) return {};

    ems.memory_fd = memfd_create("pc98-ems", MFD_CLOEXEC);
    if (ems.memory_fd < 0)
        return std::string("PC98_EMS: no memory for expanded memory: ") + strerror(errno);
    ems.total = static_cast<uint32_t>(s.ems_pages);
    if (ftruncate(ems.memory_fd, static_cast<off_t>(ems.total) * EMS_PAGE_SIZE) != 0)
        return std::string("PC98_EMS_PAGES: cannot provide ") + std::to_string(ems.total) +
               " pages: " + strerror(errno);
    void* frame = mmap(nullptr, 4 * EMS_PAGE_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (frame == MAP_FAILED) return std::string("PC98_EMS: no page frame: ") + strerror(errno);
    ems.frame = static_cast<uint8_t*>(frame);
    for (uint32_t p = ems.total; p > 0; --p) ems.free_pages.push_back(p - 1);
    ems.version = s.ems == EmsVersion::V32 ? 0x32 : 0x40;
    cpu_map_memory(EMS_DEVICE_SEGMENT, sizeof device_header, device_header);
    cpu_map_memory(EMS_FRAME_SEGMENT, 4 * EMS_PAGE_SIZE, ems.frame);
    cpu_set_vector(0x67, EMS_DEVICE_SEGMENT, interrupt);
    return {};
}

} // namespace pc98
