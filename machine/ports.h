// The PC-9801's I/O bus: every IN and OUT the program makes goes through here
// to the device plugged in at that port. A port with no device reads 0xFF
// (0xFFFF for 16 bits) and ignores writes, as an open bus does. Interrupt
// masking is recorded so that the machine can tell when a break may be taken.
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
IoDevice* ports_device_at(uint16_t port);

// True while the program has maskable interrupts disabled.
bool ports_interrupts_masked();

} // namespace pc98

// The port operations as the board driver calls them (declared again in
// board/board.h with the same signatures).
uint8_t brd_in8(uint16_t port);
uint16_t brd_in16(uint16_t port);
void brd_out8(uint16_t port, uint8_t value);
void brd_out16(uint16_t port, uint16_t value);
void brd_out16_block(uint16_t port, const void* memory, uint16_t n);
void brd_out8_block(uint16_t port, const void* memory, uint16_t n);
void brd_in16_block(uint16_t port, void* memory, uint16_t n);
void brd_in8_block(uint16_t port, void* memory, uint16_t n);
void brd_interrupts_off();
void brd_interrupts_on();
