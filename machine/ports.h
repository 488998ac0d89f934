// The PC-9801's I/O bus as the program reaches it: the port operations the
// board driver calls (brd_in8, brd_out16, their block forms, the interrupt
// masking; declared again in board/board.h with the same signatures), inline
// over the bus's flat table of devices (machine/io_bus.h, the devices' side).
//
// A write to an empty port (the driver's pauses on the wait port) is one
// load and one test, a write to a device one load and one virtual call; a
// read not served ahead one call into the bus and one virtual call. Writes
// the bus holds, reads it was told ahead and a pixel stream's window are
// served here without a call.
#pragma once
#include "machine/io_bus.h"

#include <cstddef>
#include <cstdint>

namespace pc98 {

namespace bus {
// The device at each port; null where nothing is plugged in.
extern IoDevice* table[65536];
extern bool interrupts_masked;
extern bool tracing; // ports_trace_accesses: a trace is given
void trace_masking(bool masked);
void open_in16_block(uint8_t* memory, size_t n);
void open_in8_block(uint8_t* memory, size_t n);

constexpr uint32_t kPostedMax = 4096;
constexpr uint32_t kNoPort = 0x10000;
struct Posted {
    // The port whose writes are held now: the posting port, except while
    // nothing posts, the buffer is full or prefetched reads are out (its
    // writes then go the ordinary way, which hands the held ones over or
    // settles the reads first, and holds again).
    uint32_t port = kNoPort;
    uint32_t home = kNoPort;    // the posting port
    IoDevice* device = nullptr; // the device that posts and prefetches
    uint32_t count = 0;
};
extern Posted posted;
extern uint32_t posted_entries[kPostedMax];

// The read window: the device's values for its next reads, then an end
// marker that no read takes. While a window is out, port is its home port
// and next the entry the next read of it takes.
constexpr uint32_t kFetchedMax = 4096;
constexpr uint32_t kFetchedEnd = 0x20000;
struct Fetched {
    uint32_t port = kNoPort;
    uint32_t home = kNoPort; // the prefetching port
    const uint32_t* next = nullptr;
    uint32_t count = 0; // entries in the window out; 0: none
};
extern Fetched fetched;
extern uint32_t fetched_entries[kFetchedMax + 1];

// The window lent for a pixel stream. Its fields are 64 bits wide or
// pointers, so that the 16- and 32-bit accesses of pixels cannot alias them
// and the compiler keeps them in registers between a pixel's two halves.
constexpr uint64_t kStreamByte = 0x20000; // the byte of the pixel is due (not in kNoPort)
struct Stream {
    // The access due next: the port, with kStreamByte set when it is the
    // pixel's byte; kNoPort when none (no window, or its end reached).
    uint64_t out = kNoPort; // a write window
    uint64_t in = kNoPort;  // a read window
    uint8_t* at = nullptr;  // the pixel under way
    uint8_t* end = nullptr;
    uint8_t* start = nullptr;
    uint64_t latch = 0; // a write's first two bytes, till its byte comes
    uint64_t lent = 0;  // 1 while the device's window is out
};
extern Stream stream;

// A pixel's bytes as one 16- or 32-bit access at any address.
struct [[gnu::packed]] Unaligned16 {
    uint16_t v;
};
struct [[gnu::packed]] Unaligned32 {
    uint32_t v;
};

[[gnu::always_inline]] inline bool stream_out16(uint16_t port, uint16_t value) {
    if (stream.out != port) return false;
    stream.latch = value;
    stream.out = port | kStreamByte;
    return true;
}
// The pixel's three bytes in one store, with the byte after them (the next
// pixel's first, inside the row) written back as it was: read alone, so that
// the read does not overlap the store of the pixel before.
[[gnu::always_inline]] inline bool stream_out8(uint16_t port, uint8_t value) {
    if (stream.out != (port | kStreamByte)) return false;
    uint8_t* const at = stream.at;
    const uint32_t after = at[3];
    reinterpret_cast<Unaligned32*>(at)->v =
        static_cast<uint32_t>(stream.latch) | static_cast<uint32_t>(value) << 16 | after << 24;
    stream.at = at + 3;
    stream.out = at + 3 < stream.end ? port : kNoPort;
    return true;
}
[[gnu::always_inline]] inline bool stream_in16(uint16_t port, uint16_t& value) {
    if (stream.in != port) return false;
    value = reinterpret_cast<const Unaligned16*>(stream.at)->v;
    stream.in = port | kStreamByte;
    return true;
}
[[gnu::always_inline]] inline bool stream_in8(uint16_t port, uint8_t& value) {
    if (stream.in != (port | kStreamByte)) return false;
    uint8_t* const at = stream.at;
    value = at[2];
    stream.at = at + 3;
    stream.in = at + 3 < stream.end ? port : kNoPort;
    return true;
}

// Hand the held writes over, tell the device the reads taken from the
// prefetch, or hand the stream's window back (at most one of them is
// pending), and tick the clock.
void drain();
// The first write the bus would hold since it last handed writes over:
// through a window if the device lends one, else held.
void first_post(uint32_t entry);
uint8_t read8(uint16_t port);
uint16_t read16(uint16_t port);

// Holding a write is a store and a count, and never a call, so that the
// driver's pixel loop keeps to registers.
inline void post(uint32_t entry) {
    const uint32_t n = posted.count;
    if (n == 0) return first_post(entry);
    posted_entries[n] = entry;
    posted.count = n + 1;
    if (n + 1 == kPostedMax) posted.port = kNoPort;
}
// Any other access to the batching device: the held writes, or the reads
// taken from the window, first.
inline void settle_for(IoDevice* d) {
    if (d != posted.device) return;
    if (posted.count | fetched.count | stream.lent) drain();
}
// A read served from the window: one of the width the next entry expects
// (want: kPosted8 for a byte, 0 for a word) at the window's port.
[[gnu::always_inline]] inline bool fetch(uint16_t port, uint32_t want, uint32_t& value) {
    if (port != fetched.port) return false;
    const uint32_t* next = fetched.next;
    const uint32_t e = *next;
    if ((e & (kPosted8 | kFetchedEnd)) != want) return false;
    fetched.next = next + 1;
    value = e;
    return true;
}
// The device at port, with any writes held for it handed over first.
inline IoDevice* settled(uint16_t port) {
    IoDevice* d = table[port];
    if (d) settle_for(d);
    return d;
}
// A write: held when port is the posting port, else made at once. An empty
// port is tested first, so that a loop of writes to one (the driver's
// pauses) is seen by the compiler to do nothing once the first found it
// empty.
template <typename Out>
[[gnu::always_inline]] inline void write(uint16_t port, uint32_t entry, Out&& out) {
    if (!__builtin_constant_p(port) && port == posted.port) return post(entry);
    IoDevice* d = table[port];
    if (!d) return;
    if (port == posted.port) return post(entry);
    settle_for(d);
    out(d);
}
} // namespace bus

} // namespace pc98

// The port operations as the board driver calls them (declared again in
// board/board.h with the same signatures).
// A port the program names as a constant is never a stream's (the data
// ports move with the board's base), so its accesses skip the window's test.
[[gnu::always_inline]] inline uint8_t brd_in8(uint16_t port) {
    uint8_t v;
    if (!__builtin_constant_p(port) && pc98::bus::stream_in8(port, v)) return v;
    uint32_t e;
    if (pc98::bus::fetch(port, pc98::kPosted8, e)) return static_cast<uint8_t>(e);
    return pc98::bus::read8(port);
}
[[gnu::always_inline]] inline uint16_t brd_in16(uint16_t port) {
    uint16_t v;
    if (!__builtin_constant_p(port) && pc98::bus::stream_in16(port, v)) return v;
    uint32_t e;
    if (pc98::bus::fetch(port, 0, e)) return static_cast<uint16_t>(e);
    return pc98::bus::read16(port);
}
[[gnu::always_inline]] inline void brd_out8(uint16_t port, uint8_t value) {
    if (!__builtin_constant_p(port) && pc98::bus::stream_out8(port, value)) return;
    pc98::bus::write(port, pc98::kPosted8 | value,
                     [=](pc98::IoDevice* d) { d->out8(port, value); });
}
[[gnu::always_inline]] inline void brd_out16(uint16_t port, uint16_t value) {
    if (!__builtin_constant_p(port) && pc98::bus::stream_out16(port, value)) return;
    pc98::bus::write(port, value, [=](pc98::IoDevice* d) { d->out16(port, value); });
}
inline void brd_out16_block(uint16_t port, const void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::settled(port))
        d->out16_block(port, static_cast<const uint8_t*>(memory), n);
}
inline void brd_out8_block(uint16_t port, const void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::settled(port))
        d->out8_block(port, static_cast<const uint8_t*>(memory), n);
}
inline void brd_in16_block(uint16_t port, void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::settled(port))
        d->in16_block(port, static_cast<uint8_t*>(memory), n);
    else
        pc98::bus::open_in16_block(static_cast<uint8_t*>(memory), n);
}
inline void brd_in8_block(uint16_t port, void* memory, uint16_t n) {
    if (pc98::IoDevice* d = pc98::bus::settled(port))
        d->in8_block(port, static_cast<uint8_t*>(memory), n);
    else
        pc98::bus::open_in8_block(static_cast<uint8_t*>(memory), n);
}
inline void brd_interrupts_off() {
    if (pc98::bus::tracing) pc98::bus::trace_masking(true);
    pc98::bus::interrupts_masked = true;
}
inline void brd_interrupts_on() {
    if (pc98::bus::tracing) pc98::bus::trace_masking(false);
    pc98::bus::interrupts_masked = false;
}
