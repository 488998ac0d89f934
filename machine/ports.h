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
//
// Posted writes: a device may have the bus hold the writes to one of its
// ports, as a write buffer does, and take them as a batch: in order, each
// with its width and value, before anything else of the program's reaches
// that device (its next other access, a full buffer, or ports_settle). The
// device sees the same accesses in the same order; a pixel stream costs a
// store per access instead of a call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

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
    // Writes the bus held for this device's posting port, oldest first: the
    // value in the low 16 bits, kPosted8 set for a byte write. The default
    // makes them one by one.
    virtual void posted_writes(uint16_t port, const uint32_t* entries, size_t n);
};

constexpr uint32_t kPosted8 = 0x10000;

// Plug a device in at ports first .. first + count - 1 (replacing whatever was
// there), or take it out of every port it occupies.
void ports_attach(uint16_t first, uint32_t count, IoDevice* device);
void ports_detach(IoDevice* device);
// What answers at port: the device plugged in there, else the open bus (or
// the wait port at 0x5F); never null.
IoDevice* ports_device_at(uint16_t port);

// Let the bus hold the writes to port for the device plugged in there (one
// port on the whole bus at a time; a later call takes over). A null device,
// or the device leaving that port, ends it (after handing over what is held).
void ports_post_writes(uint16_t port, IoDevice* device);
// Hand the held writes to their device now, when the caller is the thread
// that made them; for the machine's own looks at a device's state.
void ports_settle();

// True while the program has maskable interrupts disabled.
bool ports_interrupts_masked();

// Trace every access the program makes on the bus, and its interrupt
// masking (PC98_TRACE_DETAIL=all). Each port then answers through a stand-in
// that traces the access and passes it on to the port's device (the open bus
// and the wait port included), so the port operations below are the same
// with tracing on or off and cost nothing more while it is off. Posted
// writes are off while tracing, so that the trace shows each access when it
// is made.
void ports_trace_accesses(bool on);

namespace bus {
// The device at each port; null where nothing is plugged in.
extern IoDevice* table[65536];
extern bool interrupts_masked;
extern bool tracing; // ports_trace_accesses
void trace_masking(bool masked);
void open_in16_block(uint8_t* memory, size_t n);
void open_in8_block(uint8_t* memory, size_t n);

constexpr uint32_t kPostedMax = 4096;
constexpr uint32_t kNoPort = 0x10000;
struct Posted {
    // The port whose writes are held now: the posting port, except while
    // nothing posts or the buffer is full (its writes then go the ordinary
    // way, which hands the held ones over first and holds again).
    uint32_t port = kNoPort;
    uint32_t home = kNoPort; // the posting port
    IoDevice* device = nullptr;
    uint32_t count = 0;
    // The thread that reaches the posting device (and so makes the held
    // writes); none until it has.
    const void* writer = nullptr;
};
extern Posted posted;
extern uint32_t posted_entries[kPostedMax];
void drain();

// The calling thread, told apart from every other live one without a call.
inline const void* this_thread() {
#if __has_builtin(__builtin_thread_pointer)
    return __builtin_thread_pointer();
#else
    return reinterpret_cast<const void*>(pthread_self());
#endif
}

// Holding a write is a store and a count, and never a call, so that the
// driver's pixel loop keeps to registers.
inline void post(uint32_t entry) {
    const uint32_t n = posted.count;
    posted_entries[n] = entry;
    posted.count = n + 1;
    if (n + 1 == kPostedMax) posted.port = kNoPort;
}
// Any other access to the posting device: the held writes first.
inline void settle_for(IoDevice* d) {
    if (d != posted.device) return;
    posted.writer = this_thread();
    if (posted.count) drain();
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
template <typename Out> inline void write(uint16_t port, uint32_t entry, Out&& out) {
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
inline uint8_t brd_in8(uint16_t port) {
    pc98::IoDevice* d = pc98::bus::settled(port);
    return d ? d->in8(port) : 0xFF;
}
inline uint16_t brd_in16(uint16_t port) {
    pc98::IoDevice* d = pc98::bus::settled(port);
    return d ? d->in16(port) : 0xFFFF;
}
inline void brd_out8(uint16_t port, uint8_t value) {
    pc98::bus::write(port, pc98::kPosted8 | value,
                     [=](pc98::IoDevice* d) { d->out8(port, value); });
}
inline void brd_out16(uint16_t port, uint16_t value) {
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
