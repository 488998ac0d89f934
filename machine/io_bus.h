// The PC-9801's I/O bus as its devices see it: every IN and OUT the program
// makes (machine/ports.h, the program's side) goes through here to the device
// plugged in at that port. A port with no device reads 0xFF
// (0xFFFF for 16 bits) and ignores writes, as an open bus does; so does the
// I/O wait port 0x5F, whose writes only take a bus cycle. Interrupt masking
// is recorded so that the machine can tell when a break may be taken.
//
// The bus is a flat table of 65,536 device pointers, read inline by the
// program's port operations. Each machine owns its bus (IoBus); its devices
// are handed it and plug themselves in.
//
// Posted writes: a device may have the bus hold the writes to one of its
// ports, as a write buffer does, and take them as a batch: in order, each
// with its width and value, before anything else of the program's reaches
// that device (its next other access, a full buffer, or IoBus::settle). The
// device sees the same accesses in the same order; a pixel stream costs a
// store per access instead of a call.
//
// Prefetched reads: the same device may have the bus read ahead on one of
// its ports. After an ordinary read of that port the device hands the bus
// the values of the reads it expects next, each with its width; the bus
// gives them to the program's reads of that port for as long as each read
// has the width expected, and before anything else of the program's reaches
// the device (any other access, a read of another width, the window used up,
// or IoBus::settle) it tells the device how many were taken. The device then
// stands where those reads, made one by one, would have left it, so every
// read gets the value it would have had. A pixel stream read back costs a
// load per access instead of a call.
//
// Streams: where a device's memory takes a port's accesses as they come,
// the device may go further and lend the bus a window of it. A 3-byte pixel
// stream (a word, then a byte, pixel after pixel) then goes straight between
// the program and that memory: a write's two halves are put together and
// stored as one pixel when its byte comes, a read takes its bytes from the
// pixel under way. The window is lent after an ordinary access of the port
// (the first write the bus would hold, a read), for the stretch where the
// device would do nothing but that (a row short of its last pixel); any
// other access to the device, an access of the width not due, or the end of
// the window hands it back first, and the device learns how many pixels
// went through and whether one was left half done. A pixel costs a few
// stores or loads and no call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace pc98 {

class Pump;
class Trace;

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
    // Right after a read of this device's prefetching port: the reads of that
    // port the device expects next, as far ahead as it can tell them (at most
    // max), each as the value that read would give from the device's state
    // now, in the low 16 bits, and kPosted8 set for a byte read. The state
    // stays as it is. Returns how many; the default gives none.
    virtual size_t prefetch_reads(uint16_t port, uint32_t* entries, size_t max);
    // The program made the first n reads of the last prefetch, with their
    // widths and nothing else in between: the device's state becomes what
    // those reads made one by one would have left. The default does nothing.
    virtual void prefetched_reads_taken(uint16_t port, size_t n);

    // A window of the device's memory for a 3-byte pixel stream on port:
    // pixels begin at start, start + 3, ... and none at or past end; half is
    // set when the pixel at start already has its first two bytes (for a
    // write, in latch). Lent only while nothing is pending for the device.
    struct Window {
        uint8_t* start = nullptr;
        uint8_t* end = nullptr;
        bool half = false;
        uint16_t latch = 0;
    };
    // Right after an ordinary access of the posting port (a write the bus is
    // about to hold, a read): a window for the writes, or the reads, to
    // come. The default lends none.
    virtual bool lend_write_window(uint16_t port, Window& window);
    virtual bool lend_read_window(uint16_t port, Window& window);
    // The window comes back: pixels whole pixels went through it; half when
    // the next was left with its first two bytes made (for a write, latch
    // holds them, and the pixel is not yet in the memory).
    virtual void window_returned(uint16_t port, size_t pixels, bool half, uint16_t latch);
};

constexpr uint32_t kPosted8 = 0x10000;

// One machine's bus: the table of devices at its ports, the writes it holds,
// the reads it was told ahead and the pixel stream's window, the interrupt
// masking, and the trace of the accesses. The machine owns it, and the
// program's port operations (machine/ports.h) reach the bus of the machine
// that is running. It is large (the table is half a megabyte): make it, or
// the machine that holds it, on the heap.
class IoBus {
  public:
    IoBus();
    ~IoBus();
    IoBus(const IoBus&) = delete;
    IoBus& operator=(const IoBus&) = delete;

    // Plug a device in at ports first .. first + count - 1 (replacing whatever
    // was there), or take it out of every port it occupies.
    void attach(uint16_t first, uint32_t count, IoDevice* device);
    void detach(IoDevice* device);
    // What answers at port: the device plugged in there, else the open bus
    // (or the wait port at 0x5F); never null.
    IoDevice* device_at(uint16_t port);

    // Let the bus hold the writes to port for the device plugged in there
    // (one port on the whole bus at a time; a later call takes over). A null
    // device, or the device leaving that port, ends it (after handing over
    // what is held).
    void post_writes(uint16_t port, IoDevice* device);
    // Let the bus read ahead on port for the device plugged in there, in the
    // same way. One device batches at a time: a call for another device (or
    // none) ends the posting and the prefetching of the one before.
    void prefetch_reads(uint16_t port, IoDevice* device);
    // Hand the held writes to their device now and tell it the prefetched
    // reads taken; for the machine's own looks at a device's state.
    void settle() {
        if (posted.count | fetched.count | stream.lent) drain();
    }

    // The machine's pump, ticked as the bus hands a device what it held (its
    // writes, the reads it took, a window back), so that a long stream of
    // nothing but pixels still serves the host; the bus is settled when the
    // tick comes (nullptr: none).
    void set_pump(Pump* pump) { pump_ = pump; }
    Pump* pump() const { return pump_; }

    // True while the program has maskable interrupts disabled.
    bool interrupts_masked() const { return masked; }
    // True while every access is traced (trace_accesses), and so made one by
    // one.
    bool traced() const { return tracing; }

    // Trace every access the program makes on the bus, and its interrupt
    // masking (PC98_TRACE_DETAIL=all), into trace (nullptr: tracing off).
    // Each port then answers through a stand-in that traces the access and
    // passes it on to the port's device (the open bus and the wait port
    // included), so the program's port operations are the same with tracing
    // on or off and cost nothing more while it is off. Posted writes and
    // prefetched reads are off while tracing, so that the trace shows each
    // access when it is made.
    void trace_accesses(Trace* trace);

    // ---- what the program's port operations (machine/ports.h) use inline

    alignas(64) bool masked = false;
    bool tracing = false; // trace_accesses: a trace is given

    static constexpr uint32_t kPostedMax = 4096;
    static constexpr uint32_t kNoPort = 0x10000;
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
    Posted posted;

    // The read window: the device's values for its next reads, then an end
    // marker that no read takes. While a window is out, stream.in is its home
    // port with kFetchDue set, and next the entry the next read of it takes.
    static constexpr uint32_t kFetchedMax = 4096;
    static constexpr uint32_t kFetchedEnd = 0x20000;
    struct Fetched {
        uint32_t home = kNoPort; // the prefetching port
        const uint32_t* next = nullptr;
        uint32_t count = 0; // entries in the window out; 0: none
    };
    Fetched fetched;

    // The window lent for a pixel stream. Its fields are 64 bits wide or
    // pointers, so that the 16- and 32-bit accesses of pixels cannot alias
    // them and the compiler keeps them in registers between a pixel's two
    // halves.
    static constexpr uint64_t kStreamByte = 0x20000; // the pixel's byte is due (not in kNoPort)
    static constexpr uint64_t kFetchDue = 0x40000;   // a read of the prefetch is due
    struct Stream {
        // The access due next: the port, with kStreamByte set when it is the
        // pixel's byte; kNoPort when none (no window, or its end reached).
        // For reads, in also tells the prefetch's port (with kFetchDue), so
        // that a read tests one field for both: a window and a prefetch are
        // never out together.
        uint64_t out = kNoPort; // a write window
        uint64_t in = kNoPort;  // a read window, or the prefetch
        uint8_t* at = nullptr;  // the pixel under way
        uint8_t* end = nullptr;
        uint8_t* start = nullptr;
        uint64_t latch = 0; // a write's first two bytes, till its byte comes
        uint64_t lent = 0;  // 1 while the device's window is out
    };
    Stream stream;

    // The device at each port; null where nothing is plugged in. After the
    // small fields above, so that the port operations reach those at short
    // offsets.
    alignas(64) IoDevice* table[65536] = {};
    uint32_t posted_entries[kPostedMax];
    uint32_t fetched_entries[kFetchedMax + 1];

    // Hand the held writes over, tell the device the reads taken from the
    // prefetch, or hand the stream's window back (at most one of them is
    // pending), and tick the clock.
    void drain();
    // The first write the bus would hold since it last handed writes over:
    // through a window if the device lends one, else held.
    void first_post(uint32_t entry);
    uint8_t read8(uint16_t port);
    uint16_t read16(uint16_t port);
    void trace_masking(bool masked);

  private:
    class Tracer;
    IoDevice* bus_device(uint32_t port);
    Tracer* tracer_of(IoDevice* device);
    IoDevice* entry_for(IoDevice* device, uint32_t port, bool traced);
    IoDevice* plugged_in(uint32_t port, bool traced);
    void lend(const IoDevice::Window& w, bool writes);
    void refill();
    void stop_posting();
    bool take_batching(uint16_t port, IoDevice* device);

    // The trace the accesses go to while they are traced (nullptr: they are
    // not), and the stand-ins that trace each device's.
    Trace* trace_ = nullptr;
    std::map<IoDevice*, std::unique_ptr<Tracer>> tracers_;
    Pump* pump_ = nullptr;
    // The span of ports anything has ever been plugged in at, so that taking
    // a device out looks only there (and the rest of the table is never
    // touched).
    uint32_t used_first_ = 65536, used_end_ = 0;
};

} // namespace pc98
