// The expanded-memory manager (LIM EMS) as the program finds it: the INT 67h
// vector's segment holds the driver's device header with the name
// "EMMXXXX0" at offset 10, and the page frame of four 16 KiB physical pages
// lies at EMS_FRAME_SEGMENT.
#pragma once
#include <cstdint>
#include <string>

namespace pc98 {

constexpr uint16_t EMS_DEVICE_SEGMENT = 0x1F40; // the driver, as loaded by CONFIG.SYS
constexpr uint16_t EMS_FRAME_SEGMENT = 0xC000;  // physical pages 0-3: C000h, C400h, C800h, CC00h
constexpr uint16_t ROM_STUB_SEGMENT = 0xFD80;   // an IRET in the BIOS, for a vector no driver took
constexpr uint32_t EMS_PAGE_SIZE = 16384;

// Logical pages allocated to handles, and handles open, in the current
// machine (tests).
int ems_pages_in_use();
int ems_handles_open();

} // namespace pc98
