// The PC-9801's I/O bus: every IN and OUT the program makes goes through here
// to the device plugged in at that port. A port with no device reads 0xFF
// (0xFFFF for 16 bits) and ignores writes, as an open bus does; so does the
// I/O wait port 0x5F, whose writes only take a bus cycle. Interrupt masking
// is recorded so that the machine can tell when a break may be taken.
//
// The port operations are inline over a flat table of 65,536 device
// pointers: an access to an empty port (the driver's pauses on the wait port)
// is one load and one test, an access to a device one load and one virtual
// call.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pc98 {

// A device on the bus. Port numbers passed in are absolute. The block forms
// default to loops over the single accesses; a device may do them faster.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual uint8_t in8(uint16_t port) = 0;
    virtual uint16_t in16(uint16_t port) = 0;
    virtual void out8(uint16_t port, uint8_t value) = 0;
    virtual void out16(uint16_t port, uint16_t value) = 0;
    virtual void out16_block(uint16_t port, const uint8_t* memory, size_t n);
    virtual void out8_block(uint16_t port, const uint8_t* memory, size_t n);
    virtual void in16_block(uint16_t port, uint8_t* memory, size_t n);
    virtual void in8_block(uint16_t port, uint8_t* memory, size_t n);
};

// Plug a device in at ports first .. first + count - 1 (replacing whatever was
// there), or take it out of every port it occupies.
void ports_attach(uint16_t first, uint32_t count, IoDevice* device);
void ports_detach(IoDevice* device);
// What answers at port: the device plugged in there, else the open bus (or
// the wait port at 0x5F); never null.
IoDevice* ports_device_at(uint16_t port);

// True while the program has maskable interrupts disabled.
bool ports_interrupts_masked();

namespace bus {
// The device at each port; null where nothing is plugged in.
extern IoDevice* table[65536];
extern bool interrupts_masked;
void open_in16_block(uint8_t* memory, size_t n);
void open_in8_block(uint8_t* memory, size_t n);
} // namespace bus

} // namespace pc98

// The port operations as the board driver calls them (declared again in
// board/board.h with the same signatures).
inline uint8_t brd_in8(uint16_t port) {
    pc98::IoDevice* d = pc98::bus::table[port];
    return d ? d->in8(port) : 0xFF;
}
inline uint16_t brd_in16(uint16_t port) {
    pc98::IoDevice* d = pc98::bus::table[port];
    return d ? d->in16(port) : 0xFFFF;
}
inline void brd_out8(uint16_t port, uint8_t value) {
    if (pc98::IoDevice* d = pc98::bus::table[port]) d->out8(port, value);
}
inline void brd_out16(uint16_t port, uint16_t value) {
    if (pc98::IoDevice* d = pc98::bus::table[port]) d->out16(port, value);
}
inline void brd_out16_block(uint16_t port, const void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::table[port])
        d->out16_block(port, static_cast<const uint8_t*>(memory), n);
}
inline void brd_out8_block(uint16_t port, const void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::table[port])
        d->out8_block(port, static_cast<const uint8_t*>(memory), n);
}
inline void brd_in16_block(uint16_t port, void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::table[port])
        d->in16_block(port, static_cast<uint8_t*>(memory), n);
    else
        pc98::bus::open_in16_block(static_cast<uint8_t*>(memory), n);
}
inline void brd_in8_block(uint16_t port, void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::table[port])
        d->in8_block(port, static_cast<uint8_t*>(memory), n);
    else
        pc98::bus::open_in8_block(static_cast<uint8_t*>(memory), n);
}
inline void brd_interrupts_off() {
    pc98::bus::interrupts_masked = true;
}
inline void brd_interrupts_on() {
    pc98::bus::interrupts_masked = false;
}
