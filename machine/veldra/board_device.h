// The VELDRA board on the I/O bus: its 32 ports, the switch-on key, the mode
// byte and the status word with its timing; the words of the command and
// parameter ports go to its command processor (command_processor.h), those
// of the data ports to its pixel transfer (pixel_transfer.h). It works on a
// BoardState wherever that lives (the mapped state file, or plain memory in
// tests). Its waits (a busy status, a retrace) sleep through the machine's
// pump, which serves the host while they last, except on the way out from a
// break, when their time is skipped. Left out: interrupts (the driver polls
// the status).
#pragma once
#include "machine/dos_break.h"
#include "machine/io_bus.h"
#include "machine/pump.h"
#include "machine/settings.h"
#include "machine/veldra/board_state.h"
#include "machine/veldra/command_processor.h"
#include "machine/veldra/pixel_transfer.h"

#include <cstdint>

namespace pc98::veldra {

struct DeviceOptions {
    int jumper_base = 0; // where the board answers unless it has been moved
    Timing timing = Timing::Instant;
    bool fault_busy = false; // never ready
    // The machine's break: while the program is on its way out from one, the
    // board's waits take no host time (it answers as it would all the same).
    const Break* stop = nullptr;
    // The machine's trace, for the commands (nullptr: none).
    Trace* trace = nullptr;
    // The machine's pump: the board's waits serve the host through it, and
    // its fast-forward runs the board as with instant timing (nullptr: a
    // pump of the board's own, which serves nothing).
    Pump* pump = nullptr;
    // Real time a busy status read takes, in nanoseconds (a microsecond, as
    // on the real bus; tests and fuzzing give 0, so that waits on a board that
    // stays busy end at once).
    uint32_t busy_read_ns = 1000;
};

// A freshly powered board: compatible mode, every register at its power-on
// value, processor memory and frame left as they are (the caller zeroes them).
void power_on_registers(BoardState& s, int base);

// A busy status read takes its real time (DeviceOptions::busy_read_ns, about
// a microsecond, as on the real bus). The time is slept, not spun: the reads
// owe it and sleep it off a millisecond at a time (kBusySleepNs), so a
// program polling a board that never gets ready takes as long as on the real
// machine while the host's processor rests.
constexpr uint64_t kBusySleepNs = 1'000'000;

class BoardDevice final : public IoDevice {
  public:
    // On bus, once attached.
    BoardDevice(BoardState* state, IoBus& bus, const DeviceOptions& options);
    ~BoardDevice() override;
    BoardDevice(const BoardDevice&) = delete;
    BoardDevice& operator=(const BoardDevice&) = delete;

    // Plug the board in at its current base (and take it out of any other).
    void attach();
    uint16_t io_base() const { return static_cast<uint16_t>(0x00D0 + 0x100 * s_->regs.base); }
    void set_busy_read_ns(uint32_t ns) { options_.busy_read_ns = ns; }

    uint8_t in8(uint16_t port) override;
    uint16_t in16(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    void out16(uint16_t port, uint16_t value) override;
    void out16_block(uint16_t port, const uint8_t* memory, size_t n) override;
    void out8_block(uint16_t port, const uint8_t* memory, size_t n) override;
    void in16_block(uint16_t port, uint8_t* memory, size_t n) override;
    void in8_block(uint16_t port, uint8_t* memory, size_t n) override;
    void posted_writes(uint16_t port, const uint32_t* entries, size_t n) override;
    size_t prefetch_reads(uint16_t port, uint32_t* entries, size_t max) override;
    void prefetched_reads_taken(uint16_t port, size_t n) override;
    bool lend_write_window(uint16_t port, Window& window) override;
    bool lend_read_window(uint16_t port, Window& window) override;
    void window_returned(uint16_t port, size_t pixels, bool half, uint16_t latch) override;

  private:
    uint16_t status(uint16_t port);
    uint16_t busy(uint64_t ready_ns = 0);
    bool busy_whatever_the_time() const;
    void read_status_ahead(uint16_t port, bool ending);
    void switch_key(uint8_t letter);
    void write_mode_byte(uint8_t value);

    BoardState* s_;
    IoBus& bus_;
    DeviceOptions options_;
    Pump own_pump_;
    Pump& pump_;
    bool attached_ = false;
    uint64_t owed_until_ns_ = 0;     // busy reads have taken real time up to here
    bool status_read_ahead_ = false; // the bus reads the status ahead, not the pixels
    PixelTransfer transfer_;
    CommandProcessor commands_;
};

} // namespace pc98::veldra
