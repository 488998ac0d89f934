// The expanded-memory manager (LIM EMS) as the program finds it: the INT 67h
// vector's segment holds the driver's device header with the name
// "EMMXXXX0" at offset 10, and the page frame of four 16 KiB physical pages
// lies at kEmsFrameSegment.
#pragma once
#include "machine/cpu.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pc98 {

constexpr uint16_t kEmsDeviceSegment = 0x1F40; // the driver, as loaded by CONFIG.SYS
constexpr uint16_t kEmsFrameSegment = 0xC000;  // physical pages 0-3: C000h, C400h, C800h, CC00h
constexpr uint16_t kRomStubSegment = 0xFD80;   // an IRET in the BIOS, for a vector no driver took
constexpr uint32_t kEmsPageSize = 16384;

// The manager as the machine builds it (machine/ems.cpp).

struct Settings;
class Trace;
class EmsFrame;

class Ems {
  public:
    // From PC98_EMS, PC98_EMS_PAGES and PC98_EMS_FAULT: the driver with its
    // device header, page frame and INT 67h, or without one only the ROM's
    // IRET for the vector. *error says why expanded memory could not be had.
    Ems(const Settings& s, Cpu& cpu, Trace& trace, std::string* error);
    ~Ems();
    Ems(const Ems&) = delete;
    Ems& operator=(const Ems&) = delete;

    int pages_in_use() const;
    int handles_open() const;
    // Free every handle the program left allocated (the machine's shutdown).
    void release_all();

  private:
    static constexpr int kHandles = 255;
    static constexpr int kPhysical = 4;
    struct Handle {
        bool open = false;
        std::vector<uint32_t> pages; // pages of expanded memory
    };
    bool map_physical(int physical, long page);
    uint8_t* page_memory(long page) const { return store_ + size_t(page) * kEmsPageSize; }
    uint16_t allocate(uint16_t count, uint8_t* status);
    bool valid_handle(uint16_t h) const;
    void deallocate(uint16_t h);
    void interrupt(REGS& r);

    Cpu& cpu_;
    Trace& trace_;
    long map_after_;
    uint8_t version_ = 0x40;
    uint8_t* store_ = nullptr; // expanded memory, page after page
    size_t store_size_ = 0;
    std::unique_ptr<EmsFrame> frame_; // the page frame (machine/ems_frame.h)
    uint8_t* mapped_ = nullptr;       // where the page frame's segment points
    uint32_t total_ = 0;
    // The free pages: those given back (lowest last, so that allocation
    // takes it first), all below the pages never allocated, from
    // first_unused_ up.
    std::vector<uint32_t> free_pages_;
    uint32_t first_unused_ = 0;
    uint32_t free_count() const {
        return static_cast<uint32_t>(free_pages_.size()) + (total_ - first_unused_);
    }
    std::array<Handle, kHandles + 1> handles_{};
    long map_calls_ = 0;
    long shown_[kPhysical]; // the page of expanded memory each physical page shows
    // The driver's device header: next driver, attributes, strategy and
    // interrupt entry offsets, then the name.
    uint8_t device_header_[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0x12, 0x00, 0x1D,
                                  0x00, 'E',  'M',  'M',  'X',  'X',  'X',  'X',  '0'};
    uint8_t rom_stub_[64] = {0xCF}; // IRET, then the rest of the ROM's bytes
};

} // namespace pc98
