// A machine's I/O bus (machine/io_bus.h, machine/ports.h): the table behind
// the inline port operations, plugging devices in and out, the posted-write
// buffer, and the open bus and wait port as IoBus::device_at shows them. The
// table starts empty: an empty entry is the open bus, and the wait port 0x5F
// is empty unless something is plugged in there. While the accesses are
// traced, every entry is a tracing stand-in instead, one per device, kept by
// the bus.
#include "machine/ports.h"
#include "machine/io_bus.h"

#include "machine/pump.h"
#include "machine/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace pc98 {

namespace {

// One access, as a line of the trace merged with identical neighbours.
__attribute__((format(printf, 2, 3))) void access_line(Trace* trace, const char* format, ...) {
    if (!trace || !trace->enabled()) return;
    char line[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    trace->access(line);
}

} // namespace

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
size_t IoDevice::prefetch_reads(uint16_t, uint32_t*, size_t) {
    return 0;
}
void IoDevice::prefetched_reads_taken(uint16_t, size_t) {}
bool IoDevice::lend_write_window(uint16_t, Window&) {
    return false;
}
bool IoDevice::lend_read_window(uint16_t, Window&) {
    return false;
}
void IoDevice::window_returned(uint16_t, size_t, bool, uint16_t) {}

namespace bus {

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

// Neither holds anything of its own: every bus shares them.
OpenBus open_bus;
WaitPort wait_port;

} // namespace

// A port's device as the program reaches it while its accesses are traced.
// A write is traced before it is passed on, so that what the device makes
// of it (a board command) follows it in the trace; a read is traced with
// the value the device gives. A block access is passed on whole and traced
// as the single accesses it is made of.
class IoBus::Tracer final : public IoDevice {
  public:
    Tracer(IoDevice* device, Trace* const& trace) : device(device), trace_(trace) {}
    IoDevice* const device;

    uint8_t in8(uint16_t port) override {
        const uint8_t v = device->in8(port);
        access_line(trace_, "port in8 %04x -> %02x", port, v);
        return v;
    }
    uint16_t in16(uint16_t port) override {
        const uint16_t v = device->in16(port);
        access_line(trace_, "port in16 %04x -> %04x", port, v);
        return v;
    }
    void out8(uint16_t port, uint8_t value) override {
        access_line(trace_, "port out8 %04x %02x", port, value);
        device->out8(port, value);
    }
    void out16(uint16_t port, uint16_t value) override {
        access_line(trace_, "port out16 %04x %04x", port, value);
        device->out16(port, value);
    }
    void out16_block(uint16_t port, const uint8_t* memory, size_t n) override {
        for (size_t i = 0; i < n; ++i)
            access_line(trace_, "port out16 %04x %04x", port,
                        memory[2 * i] | memory[2 * i + 1] << 8);
        device->out16_block(port, memory, n);
    }
    void out8_block(uint16_t port, const uint8_t* memory, size_t n) override {
        for (size_t i = 0; i < n; ++i) access_line(trace_, "port out8 %04x %02x", port, memory[i]);
        device->out8_block(port, memory, n);
    }
    void in16_block(uint16_t port, uint8_t* memory, size_t n) override {
        device->in16_block(port, memory, n);
        for (size_t i = 0; i < n; ++i)
            access_line(trace_, "port in16 %04x -> %04x", port,
                        memory[2 * i] | memory[2 * i + 1] << 8);
    }
    void in8_block(uint16_t port, uint8_t* memory, size_t n) override {
        device->in8_block(port, memory, n);
        for (size_t i = 0; i < n; ++i)
            access_line(trace_, "port in8 %04x -> %02x", port, memory[i]);
    }

  private:
    Trace* const& trace_; // the bus's trace, as it is at each access
};

IoBus::IoBus() = default;
IoBus::~IoBus() = default;

// Lend the stream a window: from now on the port's accesses of the width
// due go into it, and every other goes the ordinary way (which hands it
// back first).
void IoBus::lend(const IoDevice::Window& w, bool writes) {
    const uint64_t due = posted.home | (w.half ? kStreamByte : 0);
    stream.at = stream.start = w.start;
    stream.end = w.end;
    stream.latch = w.latch;
    stream.out = writes ? due : kNoPort;
    stream.in = writes ? kNoPort : due;
    stream.lent = 1;
    posted.port = kNoPort;
}

void IoBus::drain() {
    // Emptied first, so that the device finds nothing pending should it
    // reach the bus meanwhile.
    if (stream.lent) {
        const size_t pixels = static_cast<size_t>(stream.at - stream.start) / 3;
        const bool half = ((stream.out | stream.in) & kStreamByte) != 0;
        const uint16_t latch = static_cast<uint16_t>(stream.latch);
        stream = Stream{};
        posted.port = posted.home;
        posted.device->window_returned(static_cast<uint16_t>(posted.home), pixels, half, latch);
    }
    if (fetched.count) {
        const size_t taken = static_cast<size_t>(fetched.next - fetched_entries);
        fetched.count = 0;
        stream.in = kNoPort;
        posted.port = posted.home;
        posted.device->prefetched_reads_taken(static_cast<uint16_t>(fetched.home), taken);
    }
    const uint32_t n = posted.count;
    posted.count = 0;
    posted.port = posted.home;
    if (n) posted.device->posted_writes(static_cast<uint16_t>(posted.home), posted_entries, n);
    if (pump_) pump_->tick();
}

// After an ordinary read of the prefetching port: the device's window of
// the reads to come, if it has one. Writes to the posting port then go the
// ordinary way, so that the window is settled before any of them. Settling
// a window ticks the clock (drain), so a long read-back serves the host.
void IoBus::refill() {
    IoDevice* d = posted.device;
    if (table[fetched.home] != d) return;
    IoDevice::Window w;
    if (fetched.home == posted.home && d->lend_read_window(static_cast<uint16_t>(fetched.home), w))
        return lend(w, false);
    const size_t n =
        d->prefetch_reads(static_cast<uint16_t>(fetched.home), fetched_entries, kFetchedMax);
    if (!n) return;
    fetched_entries[n] = kFetchedEnd;
    fetched.next = fetched_entries;
    fetched.count = static_cast<uint32_t>(n);
    stream.in = fetched.home | kFetchDue;
    posted.port = kNoPort;
}

void IoBus::first_post(uint32_t entry) {
    IoDevice::Window w;
    if (posted.device->lend_write_window(static_cast<uint16_t>(posted.home), w)) {
        lend(w, true);
        if (entry & kPosted8 ? bus::stream_out8(*this, static_cast<uint16_t>(posted.home),
                                                static_cast<uint8_t>(entry))
                             : bus::stream_out16(*this, static_cast<uint16_t>(posted.home),
                                                 static_cast<uint16_t>(entry)))
            return;
        drain(); // not the access the window is for
    }
    posted_entries[0] = entry;
    posted.count = 1;
}

uint8_t IoBus::read8(uint16_t port) {
    IoDevice* d = bus::settled(*this, port);
    if (!d) return 0xFF;
    const uint8_t v = d->in8(port);
    if (port == fetched.home) refill();
    return v;
}

uint16_t IoBus::read16(uint16_t port) {
    IoDevice* d = bus::settled(*this, port);
    if (!d) return 0xFFFF;
    const uint16_t v = d->in16(port);
    if (port == fetched.home) refill();
    return v;
}

void IoBus::trace_masking(bool masked_now) {
    if (trace_) trace_->line(masked_now ? "cli" : "sti");
}

// What answers at a port whose entry is empty.
IoDevice* IoBus::bus_device(uint32_t port) {
    return port == 0x5F ? static_cast<IoDevice*>(&wait_port) : &open_bus;
}

IoBus::Tracer* IoBus::tracer_of(IoDevice* device) {
    auto& tracer = tracers_[device];
    if (!tracer) tracer = std::make_unique<Tracer>(device, trace_);
    return tracer.get();
}

// The table entry for a device (null: nothing plugged in) at a port.
IoDevice* IoBus::entry_for(IoDevice* device, uint32_t port, bool traced) {
    if (!traced) return device;
    return tracer_of(device ? device : bus_device(port));
}

// The device plugged in at a port (null: none), seen through a stand-in.
IoDevice* IoBus::plugged_in(uint32_t port, bool traced) {
    IoDevice* d = table[port];
    if (!traced) return d;
    d = static_cast<Tracer*>(d)->device;
    return d == bus_device(port) ? nullptr : d;
}

void IoBus::stop_posting() {
    drain();
    posted = Posted{};
    fetched = Fetched{};
    stream = Stream{};
}

// Let device batch (none: nobody), after settling what is pending; another
// device than the one batching now starts from nothing.
bool IoBus::take_batching(uint16_t port, IoDevice* device) {
    if (!device || tracing || table[port] != device) {
        stop_posting();
        return false;
    }
    if (device != posted.device)
        stop_posting();
    else
        drain();
    posted.device = device;
    return true;
}

void IoBus::attach(uint16_t first, uint32_t count, IoDevice* device) {
    // The bus's own devices are kept out of the table: an empty entry is
    // what they do.
    if (device == &open_bus || device == &wait_port) device = nullptr;
    const uint32_t end = std::min<uint32_t>(first + std::min<uint32_t>(count, 65536), 65536);
    auto inside = [&](uint32_t port) { return port >= first && port < end; };
    if (inside(posted.home) || inside(fetched.home)) stop_posting();
    if (device && first < end) {
        used_first_ = std::min<uint32_t>(used_first_, first);
        used_end_ = std::max(used_end_, end);
    }
    for (uint32_t p = first; p < end; ++p) table[p] = entry_for(device, p, tracing);
}

void IoBus::detach(IoDevice* device) {
    if (!device) return;
    if (device == posted.device) stop_posting();
    for (uint32_t p = used_first_; p < used_end_; ++p)
        if (plugged_in(p, tracing) == device) table[p] = entry_for(nullptr, p, tracing);
}

IoDevice* IoBus::device_at(uint16_t port) {
    if (IoDevice* d = plugged_in(port, tracing)) return d;
    return bus_device(port);
}

void IoBus::post_writes(uint16_t port, IoDevice* device) {
    if (!take_batching(port, device)) return;
    posted.port = posted.home = port;
}

void IoBus::prefetch_reads(uint16_t port, IoDevice* device) {
    if (!take_batching(port, device)) return;
    fetched.home = port;
}

void IoBus::trace_accesses(Trace* trace) {
    trace_ = trace;
    const bool on = trace != nullptr;
    if (on == tracing) return;
    stop_posting();
    for (uint32_t p = 0; p < 65536; ++p) table[p] = entry_for(plugged_in(p, !on), p, on);
    tracing = on;
}

} // namespace pc98
