// The PC-9801's I/O bus as its devices see it: every IN and OUT the program
// makes (machine/ports.h, the program's side) goes through here to the device
// plugged in at that port. A port with no device reads 0xFF
// (0xFFFF for 16 bits) and ignores writes, as an open bus does; so does the
// I/O wait port 0x5F, whose writes only take a bus cycle. Interrupt masking
// is recorded so that the machine can tell when a break may be taken.
//
// The bus is a flat table of 65,536 device pointers, read inline by the
// program's port operations.
//
// Posted writes: a device may have the bus hold the writes to one of its
// ports, as a write buffer does, and take them as a batch: in order, each
// with its width and value, before anything else of the program's reaches
// that device (its next other access, a full buffer, or ports_settle). The
// device sees the same accesses in the same order; a pixel stream costs a
// store per access instead of a call.
//
// Prefetched reads: the same device may have the bus read ahead on one of
// its ports. After an ordinary read of that port the device hands the bus
// the values of the reads it expects next, each with its width; the bus
// gives them to the program's reads of that port for as long as each read
// has the width expected, and before anything else of the program's reaches
// the device (any other access, a read of another width, the window used up,
// or ports_settle) it tells the device how many were taken. The device then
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
// Let the bus read ahead on port for the device plugged in there, in the
// same way. One device batches at a time: a call for another device (or
// none) ends the posting and the prefetching of the one before.
void ports_prefetch_reads(uint16_t port, IoDevice* device);
// Hand the held writes to their device now and tell it the prefetched reads
// taken; for the machine's own looks at a device's state.
void ports_settle();

// The machine's pump, ticked as the bus hands a device what it held (its
// writes, the reads it took, a window back), so that a long stream of
// nothing but pixels still serves the host; the bus is settled when the tick
// comes (nullptr: none).
void ports_set_pump(Pump* pump);
Pump* ports_pump();

// True while the program has maskable interrupts disabled.
bool ports_interrupts_masked();
// True while every access is traced (ports_trace_accesses), and so made
// one by one.
bool ports_traced();

// Trace every access the program makes on the bus, and its interrupt
// masking (PC98_TRACE_DETAIL=all), into trace (nullptr: tracing off). Each
// port then answers through a stand-in that traces the access and passes it
// on to the port's device (the open bus and the wait port included), so the
// program's port operations are the same with tracing on or off and cost
// nothing more while it is off. Posted
// writes and prefetched reads are off while tracing, so that the trace shows
// each access when it is made.
void ports_trace_accesses(Trace* trace);

} // namespace pc98
