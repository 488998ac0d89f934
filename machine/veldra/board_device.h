// The VELDRA board on the I/O bus: its 32 ports, the switch-on key, the
// firmware loader, the command processor of the running firmware, the pixel
// transfers and the status word with its timing. It works on a BoardState
// wherever that lives (the mapped state file, or plain memory in tests).
#pragma once
#include "machine/dos_break.h"
#include "machine/host/clock.h"
#include "machine/ports.h"
#include "machine/settings.h"
#include "machine/veldra/board_state.h"

#include <cstdint>
#include <utility>

namespace pc98::veldra {

struct DeviceOptions {
    int jumper_base = 0; // where the board answers unless it has been moved
    Timing timing = Timing::Instant;
    bool fault_busy = false; // never ready
    // The machine's break: while the program is on its way out from one, the
    // board is ready at once, whatever its registers hold.
    const Break* stop = nullptr;
};

// A freshly powered board: compatible mode, every register at its power-on
// value, processor memory and frame left as they are (the caller zeroes them).
void power_on_registers(BoardState& s, int base);

// The firmware's own start-up values, set when it starts running.
void firmware_defaults(Registers& r);

// Real time a busy status read takes (about a microsecond, as on the real
// bus). Tests shorten it. The time is slept, not spun: the reads owe it and
// sleep it off a millisecond at a time (kBusySleepNs), so a program polling a
// board that never gets ready takes as long as on the real machine while the
// host's processor rests.
void set_busy_read_ns(uint32_t ns);
uint32_t busy_read_ns();

uint64_t monotonic_ns();

constexpr uint64_t kBusySleepNs = 1'000'000;

// The retrace period: 56.4 frames a second.
constexpr uint64_t kRetraceNs = 17730496;

class BoardDevice final : public IoDevice {
  public:
    BoardDevice(BoardState* state, const DeviceOptions& options);
    ~BoardDevice() override;
    BoardDevice(const BoardDevice&) = delete;
    BoardDevice& operator=(const BoardDevice&) = delete;

    // Plug the board in at its current base (and take it out of any other).
    void attach();
    uint16_t io_base() const { return static_cast<uint16_t>(0x00D0 + 0x100 * s_->regs.base); }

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
    uint16_t status();
    uint16_t busy(uint64_t ready_ns = 0);
    // The machine's fast-forward (F12): display changes wait for no retrace,
    // and a wait under way ends at once.
    static bool fast_forward() { return host::fast_forward(); }
    void switch_key(uint8_t letter);
    void write_mode_byte(uint8_t value);
    void command_word(uint16_t word);
    void parameter_word(uint16_t word);
    void execute();
    void loader_command(uint16_t word);
    void running_command(uint16_t word, const uint16_t* p);
    void start_firmware();
    void stop_firmware();
    void move_to(int base);
    void wait_for_retrace();
    bool retrace_paced() const;
    void trace_command(uint16_t word, const uint16_t* p, int n) const;
    void bump();

    // Pixel transfers.
    void begin_transfer(uint16_t kind);
    void end_transfer();
    void start_row();
    bool pixel_due() const;
    void data_word_out(uint16_t word);
    void data_byte_out(uint8_t byte);
    uint16_t data_word_in();
    uint8_t data_byte_in();
    void byte_out(uint8_t byte);
    uint8_t byte_in();
    size_t pixel_run(const uint32_t* entries, size_t n);
    void commit_pixel(uint8_t r, uint8_t g, uint8_t b, const uint8_t* extra);
    uint32_t pixel_index();
    bool step_pixel();
    void advance_pixel();
    void next_row();

    // The off-screen buffer rows, reached outside transfers.
    uint8_t* buffer_byte(bool for_write);
    uint16_t* buffer_word(bool for_write);

    void fill(const uint16_t* p);

    struct Shape {
        uint16_t width_code = 0xFFFF, rows_reg = 0xFFFF; // what w and h were worked out from
        int w = 0, h = 0;
        std::pair<int, int> size() const { return {w, h}; }
    };
    // The frame's width and rows, worked out again (the rows take a division)
    // only when the width code or the rows register has changed.
    const Shape& shape() {
        const Registers& r = s_->regs;
        if (r.width_code != shape_.width_code || r.frame_rows != shape_.rows_reg) reshape();
        return shape_;
    }
    void reshape();

    BoardState* s_;
    DeviceOptions options_;
    bool attached_ = false;
    uint64_t owed_until_ns_ = 0; // busy reads have taken real time up to here
    Shape shape_;
    // The last pixel read whole came as two words (a 4-byte pixel), not a
    // word and a byte: the reads prefetched expect the same again.
    bool words_read_ = false;
    // The last pixel written whole came as two words: the writes go on being
    // held rather than through a window.
    bool words_written_ = false;
};

} // namespace pc98::veldra
