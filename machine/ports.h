// The PC-9801's I/O bus as the program reaches it: the port operations the
// board driver calls (brd_in8, brd_out16, their block forms, the interrupt
// masking; declared again in board/board.h with the same signatures), inline
// over the bus's flat table of devices (machine/io_bus.h, the devices' side).
//
// Each operation reaches the bus of the machine that is running through one
// pointer (running_machine). A write to an empty port (the driver's pauses
// on the wait port) is then one load and one test, a write to a device one
// load and one virtual call; a read not served ahead one call into the bus
// and one virtual call. Writes the bus holds, reads it was told ahead and a
// pixel stream's window are served here without a call.
#pragma once
#include "machine/io_bus.h"
#include "machine/machine.h"

#include <cstddef>
#include <cstdint>

namespace pc98 {

namespace bus {

using Posted = IoBus::Posted;
using Fetched = IoBus::Fetched;
using Stream = IoBus::Stream;
constexpr uint32_t kNoPort = IoBus::kNoPort;
constexpr uint32_t kPostedMax = IoBus::kPostedMax;
constexpr uint32_t kFetchedEnd = IoBus::kFetchedEnd;
constexpr uint64_t kStreamByte = IoBus::kStreamByte;
constexpr uint64_t kFetchDue = IoBus::kFetchDue;

// The bus of the machine that is running (running_machine): the one load
// each port operation adds, which the compiler keeps in a register across a
// loop of accesses that make no call.
[[gnu::always_inline]] inline IoBus& running() {
    return running_machine->bus();
}

void open_in16_block(uint8_t* memory, size_t n);
void open_in8_block(uint8_t* memory, size_t n);

// A pixel's bytes as one 16- or 32-bit access at any address.
struct [[gnu::packed]] Unaligned16 {
    uint16_t v;
};
struct [[gnu::packed]] Unaligned32 {
    uint32_t v;
};

[[gnu::always_inline]] inline bool stream_out16(IoBus& b, uint16_t port, uint16_t value) {
    if (b.stream.out != port) return false;
    b.stream.latch = value;
    b.stream.out = port | kStreamByte;
    return true;
}
// The pixel's three bytes in one store, with the byte after them (the next
// pixel's first, inside the row) written back as it was: read alone, so that
// the read does not overlap the store of the pixel before.
[[gnu::always_inline]] inline bool stream_out8(IoBus& b, uint16_t port, uint8_t value) {
    if (b.stream.out != (port | kStreamByte)) return false;
    uint8_t* const at = b.stream.at;
    const uint32_t after = at[3];
    reinterpret_cast<Unaligned32*>(at)->v =
        static_cast<uint32_t>(b.stream.latch) | static_cast<uint32_t>(value) << 16 | after << 24;
    b.stream.at = at + 3;
    b.stream.out = at + 3 < b.stream.end ? port : kNoPort;
    return true;
}
// due: stream.in as the read found it.
[[gnu::always_inline]] inline bool stream_in16(IoBus& b, uint64_t due, uint16_t port,
                                               uint16_t& value) {
    if (due != port) return false;
    value = reinterpret_cast<const Unaligned16*>(b.stream.at)->v;
    b.stream.in = port | kStreamByte;
    return true;
}
[[gnu::always_inline]] inline bool stream_in8(IoBus& b, uint64_t due, uint16_t port,
                                              uint8_t& value) {
    if (due != (port | kStreamByte)) return false;
    uint8_t* const at = b.stream.at;
    value = at[2];
    b.stream.at = at + 3;
    b.stream.in = at + 3 < b.stream.end ? port : kNoPort;
    return true;
}

// Holding a write is a store and a count, and never a call, so that the
// driver's pixel loop keeps to registers.
inline void post(IoBus& b, uint32_t entry) {
    const uint32_t n = b.posted.count;
    if (n == 0) return b.first_post(entry);
    b.posted_entries[n] = entry;
    b.posted.count = n + 1;
    if (n + 1 == kPostedMax) b.posted.port = kNoPort;
}
// Any other access to the batching device: the held writes, or the reads
// taken from the window, first.
inline void settle_for(IoBus& b, IoDevice* d) {
    if (d != b.posted.device) return;
    if (b.posted.count | b.fetched.count | b.stream.lent) b.drain();
}
// A read served from the window: one of the width the next entry expects
// (want: kPosted8 for a byte, 0 for a word) at the window's port.
[[gnu::always_inline]] inline bool fetch(IoBus& b, uint64_t due, uint16_t port, uint32_t want,
                                         uint32_t& value) {
    if (due != (port | kFetchDue)) return false;
    const uint32_t* next = b.fetched.next;
    const uint32_t e = *next;
    if ((e & (kPosted8 | kFetchedEnd)) != want) return false;
    b.fetched.next = next + 1;
    value = e;
    return true;
}
// The device at port, with any writes held for it handed over first.
inline IoDevice* settled(IoBus& b, uint16_t port) {
    IoDevice* d = b.table[port];
    if (d) settle_for(b, d);
    return d;
}
// A write: held when port is the posting port, else made at once. An empty
// port is tested first, so that a loop of writes to one (the driver's
// pauses) is seen by the compiler to do nothing once the first found it
// empty.
template <typename Out>
[[gnu::always_inline]] inline void write(IoBus& b, uint16_t port, uint32_t entry, Out&& out) {
    if (!__builtin_constant_p(port) && port == b.posted.port) return post(b, entry);
    IoDevice* d = b.table[port];
    if (!d) return;
    if (port == b.posted.port) return post(b, entry);
    settle_for(b, d);
    out(d);
}
} // namespace bus

} // namespace pc98

// The port operations as the board driver calls them (declared again in
// board/board.h with the same signatures).
// A port the program names as a constant is never a stream's (the data
// ports move with the board's base), so its accesses skip the window's test.
[[gnu::always_inline]] inline uint8_t brd_in8(uint16_t port) {
    pc98::IoBus& b = pc98::bus::running();
    const uint64_t due = b.stream.in;
    uint8_t v;
    if (!__builtin_constant_p(port) && pc98::bus::stream_in8(b, due, port, v)) return v;
    uint32_t e;
    if (pc98::bus::fetch(b, due, port, pc98::kPosted8, e)) return static_cast<uint8_t>(e);
    return b.read8(port);
}
[[gnu::always_inline]] inline uint16_t brd_in16(uint16_t port) {
    pc98::IoBus& b = pc98::bus::running();
    const uint64_t due = b.stream.in;
    uint16_t v;
    if (!__builtin_constant_p(port) && pc98::bus::stream_in16(b, due, port, v)) return v;
    uint32_t e;
    if (pc98::bus::fetch(b, due, port, 0, e)) return static_cast<uint16_t>(e);
    return b.read16(port);
}
[[gnu::always_inline]] inline void brd_out8(uint16_t port, uint8_t value) {
    pc98::IoBus& b = pc98::bus::running();
    if (!__builtin_constant_p(port) && pc98::bus::stream_out8(b, port, value)) return;
    pc98::bus::write(b, port, pc98::kPosted8 | value,
                     [=](pc98::IoDevice* d) { d->out8(port, value); });
}
[[gnu::always_inline]] inline void brd_out16(uint16_t port, uint16_t value) {
    pc98::IoBus& b = pc98::bus::running();
    if (!__builtin_constant_p(port) && pc98::bus::stream_out16(b, port, value)) return;
    pc98::bus::write(b, port, value, [=](pc98::IoDevice* d) { d->out16(port, value); });
}
inline void brd_out16_block(uint16_t port, const void* memory, uint16_t n) {
    pc98::IoBus& b = pc98::bus::running();
    if (pc98::IoDevice* d = pc98::bus::settled(b, port))
        d->out16_block(port, static_cast<const uint8_t*>(memory), n);
}
inline void brd_out8_block(uint16_t port, const void* memory, uint16_t n) {
    pc98::IoBus& b = pc98::bus::running();
    if (pc98::IoDevice* d = pc98::bus::settled(b, port))
        d->out8_block(port, static_cast<const uint8_t*>(memory), n);
}
inline void brd_in16_block(uint16_t port, void* memory, uint16_t n) {
    pc98::IoBus& b = pc98::bus::running();
    if (pc98::IoDevice* d = pc98::bus::settled(b, port))
        d->in16_block(port, static_cast<uint8_t*>(memory), n);
    else
        pc98::bus::open_in16_block(static_cast<uint8_t*>(memory), n);
}
inline void brd_in8_block(uint16_t port, void* memory, uint16_t n) {
    pc98::IoBus& b = pc98::bus::running();
    if (pc98::IoDevice* d = pc98::bus::settled(b, port))
        d->in8_block(port, static_cast<uint8_t*>(memory), n);
    else
        pc98::bus::open_in8_block(static_cast<uint8_t*>(memory), n);
}
inline void brd_interrupts_off() {
    pc98::IoBus& b = pc98::bus::running();
    if (b.tracing) b.trace_masking(true);
    b.masked = true;
}
inline void brd_interrupts_on() {
    pc98::IoBus& b = pc98::bus::running();
    if (b.tracing) b.trace_masking(false);
    b.masked = false;
}
