// The I/O bus: the table behind the inline port operations, plugging devices
// in and out, the posted-write buffer, and the open bus and wait port as
// ports_device_at shows them. The table starts empty (zero-initialised, so it
// costs nothing until a port is used): an empty entry is the open bus, and
// the wait port 0x5F is empty unless something is plugged in there.
#include "machine/ports.h"

#include "machine/host/clock.h"

#include <algorithm>
#include <cstring>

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
void IoDevice::posted_writes(uint16_t port, const uint32_t* entries, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (entries[i] & kPosted8)
            out8(port, static_cast<uint8_t>(entries[i]));
        else
            out16(port, static_cast<uint16_t>(entries[i]));
    }
}

namespace bus {

IoDevice* table[65536];
bool interrupts_masked = false;
Posted posted;
uint32_t posted_entries[kPostedMax];

void drain() {
    // Emptied first, so that the device finds the buffer empty should it
    // reach the bus while taking them.
    const uint32_t n = posted.count;
    posted.count = 0;
    posted.port = posted.home;
    if (n) posted.device->posted_writes(static_cast<uint16_t>(posted.home), posted_entries, n);
    host::tick();
}

void open_in16_block(uint8_t* memory, size_t n) {
    std::memset(memory, 0xFF, 2 * n);
}
void open_in8_block(uint8_t* memory, size_t n) {
    std::memset(memory, 0xFF, n);
}

} // namespace bus

namespace {

// No device: reads float high, writes vanish.
class OpenBus final : public IoDevice {
  public:
    uint8_t in8(uint16_t) override { return 0xFF; }
    uint16_t in16(uint16_t) override { return 0xFFFF; }
    void out8(uint16_t, uint8_t) override {}
    void out16(uint16_t, uint16_t) override {}
    void in16_block(uint16_t, uint8_t* memory, size_t n) override {
        bus::open_in16_block(memory, n);
    }
    void in8_block(uint16_t, uint8_t* memory, size_t n) override { bus::open_in8_block(memory, n); }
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

// The span of ports anything has ever been plugged in at, so that taking a
// device out looks only there (and the rest of the table is never touched).
uint32_t used_first = 65536, used_end = 0;

} // namespace

namespace {

void stop_posting() {
    bus::drain();
    bus::posted = bus::Posted{};
}

} // namespace

void ports_attach(uint16_t first, uint32_t count, IoDevice* device) {
    // The bus's own devices are kept out of the table: an empty entry is
    // what they do.
    if (device == &open_bus || device == &wait_port) device = nullptr;
    const uint32_t end = std::min<uint32_t>(first + std::min<uint32_t>(count, 65536), 65536);
    if (bus::posted.home >= first && bus::posted.home < end) stop_posting();
    if (device && first < end) {
        used_first = std::min<uint32_t>(used_first, first);
        used_end = std::max(used_end, end);
    }
    for (uint32_t p = first; p < end; ++p) bus::table[p] = device;
}

void ports_detach(IoDevice* device) {
    if (!device) return;
    if (device == bus::posted.device) stop_posting();
    for (uint32_t p = used_first; p < used_end; ++p)
        if (bus::table[p] == device) bus::table[p] = nullptr;
}

IoDevice* ports_device_at(uint16_t port) {
    if (IoDevice* d = bus::table[port]) return d;
    if (port == 0x5F) return &wait_port;
    return &open_bus;
}

void ports_post_writes(uint16_t port, IoDevice* device) {
    stop_posting();
    if (!device || bus::table[port] != device) return;
    bus::posted.port = bus::posted.home = port;
    bus::posted.device = device;
}

void ports_settle() {
    if (bus::posted.count && bus::posted.writer == bus::this_thread()) bus::drain();
}

bool ports_interrupts_masked() {
    return bus::interrupts_masked;
}

} // namespace pc98
