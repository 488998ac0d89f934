// The I/O bus: a flat table of 65,536 device pointers, so that each access is
// one table load and one virtual call. The wait port 0x5F is a device of its
// own that takes writes and does nothing else.
#include "machine/ports.h"

#include <array>

namespace pc98 {

void IoDevice::out16_block(uint16_t port, const uint8_t* memory, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out16(port, static_cast<uint16_t>(memory[2 * i] | (memory[2 * i + 1] << 8)));
}
void IoDevice::out8_block(uint16_t port, const uint8_t* memory, size_t n) {
    for (size_t i = 0; i < n; ++i) out8(port, memory[i]);
}
void IoDevice::in16_block(uint16_t port, uint8_t* memory, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = in16(port);
        memory[2 * i] = static_cast<uint8_t>(w & 0xFF);
        memory[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
}
void IoDevice::in8_block(uint16_t port, uint8_t* memory, size_t n) {
    for (size_t i = 0; i < n; ++i) memory[i] = in8(port);
}

namespace {

// No device: reads float high, writes vanish.
class OpenBus final : public IoDevice {
  public:
    uint8_t in8(uint16_t) override { return 0xFF; }
    uint16_t in16(uint16_t) override { return 0xFFFF; }
    void out8(uint16_t, uint8_t) override {}
    void out16(uint16_t, uint16_t) override {}
    void in16_block(uint16_t, uint8_t* memory, size_t n) override {
        for (size_t i = 0; i < 2 * n; ++i) memory[i] = 0xFF;
    }
    void in8_block(uint16_t, uint8_t* memory, size_t n) override {
        for (size_t i = 0; i < n; ++i) memory[i] = 0xFF;
    }
};

// The PC-9801's I/O wait port: a write takes a fixed bus cycle and nothing
// else; it reads as an open bus.
class WaitPort final : public IoDevice {
  public:
    uint8_t in8(uint16_t) override { return 0xFF; }
    uint16_t in16(uint16_t) override { return 0xFFFF; }
    void out8(uint16_t, uint8_t) override {}
    void out16(uint16_t, uint16_t) override {}
};

OpenBus open_bus;
WaitPort wait_port;

struct Bus {
    std::array<IoDevice*, 65536> table;
    Bus() {
        table.fill(&open_bus);
        table[0x5F] = &wait_port;
    }
};

Bus& bus() {
    static Bus b;
    return b;
}

bool masked = false;

} // namespace

void ports_attach(uint16_t first, uint32_t count, IoDevice* device) {
    for (uint32_t i = 0; i < count && first + i < 65536; ++i)
        bus().table[first + i] = device ? device : &open_bus;
}

void ports_detach(IoDevice* device) {
    for (auto& d : bus().table)
        if (d == device) d = &open_bus;
    if (bus().table[0x5F] == &open_bus) bus().table[0x5F] = &wait_port;
}

IoDevice* ports_device_at(uint16_t port) { return bus().table[port]; }

bool ports_interrupts_masked() { return masked; }

} // namespace pc98

using pc98::bus;

uint8_t brd_in8(uint16_t port) { return bus().table[port]->in8(port); }
uint16_t brd_in16(uint16_t port) { return bus().table[port]->in16(port); }
void brd_out8(uint16_t port, uint8_t value) { bus().table[port]->out8(port, value); }
void brd_out16(uint16_t port, uint16_t value) { bus().table[port]->out16(port, value); }
void brd_out16_block(uint16_t port, const void* memory, uint16_t n) {
    bus().table[port]->out16_block(port, static_cast<const uint8_t*>(memory), n);
}
void brd_out8_block(uint16_t port, const void* memory, uint16_t n) {
    bus().table[port]->out8_block(port, static_cast<const uint8_t*>(memory), n);
}
void brd_in16_block(uint16_t port, void* memory, uint16_t n) {
    bus().table[port]->in16_block(port, static_cast<uint8_t*>(memory), n);
}
void brd_in8_block(uint16_t port, void* memory, uint16_t n) {
    bus().table[port]->in8_block(port, static_cast<uint8_t*>(memory), n);
}
void brd_interrupts_off() { pc98::masked = true; }
void brd_interrupts_on() { pc98::masked = false; }
