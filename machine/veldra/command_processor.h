// The VELDRA board's processor as the command and parameter ports reach it:
// the halted processor's loader (firmware records from buffer row 808, the
// start with its firmware check) and the running firmware's commands (mode,
// frame, origin, zoom, view, window, cursor and its patterns, fill, the
// base's move, the pixel transfers' begin and end), with the display
// changes paced at the retrace. It works on a BoardState; the board device
// (board_device.h) puts it on the bus. Left out: the processor's own
// instructions (the firmware is known by its checksum, its behaviour built
// in), and any command the firmware does not have.
#pragma once
#include "machine/settings.h"
#include "machine/veldra/board_state.h"
#include "machine/veldra/pixel_transfer.h"

#include <cstdint>
#include <functional>

namespace pc98 {
class Pump;
class Trace;
} // namespace pc98

namespace pc98::veldra {

// The firmware's own start-up values, set when it starts running.
void firmware_defaults(Registers& r);

// The board's clock: the host's monotonic time, in nanoseconds.
uint64_t monotonic_ns();

// The retrace period: 56.4 frames a second.
constexpr uint64_t kRetraceNs = 17730496;

class CommandProcessor {
  public:
    // timing: how display changes are paced (a break under way paces them
    // all the same: the board device skips their time); trace: where
    // commands are traced (nullptr: nowhere); pump: the machine's pace
    // (fast-forward paces nothing); moved: the board now answers at the base
    // in its registers.
    CommandProcessor(BoardState* state, PixelTransfer& transfer, Timing timing, Trace* trace,
                     const Pump& pump, std::function<void()> moved);

    // A word on the command port, and one on the parameter port.
    void command_word(uint16_t word);
    void parameter_word(uint16_t word);

  private:
    void execute();
    void loader_command(uint16_t word);
    void running_command(uint16_t word, const uint16_t* p);
    void start_firmware();
    void stop_firmware();
    void move_to(int base);
    void wait_for_retrace();
    bool retrace_paced() const;
    void trace_command(uint16_t word, const uint16_t* p, int n) const;
    void fill(const uint16_t* p);

    BoardState* s_;
    PixelTransfer& transfer_;
    Timing timing_;
    Trace* trace_;
    const Pump& pump_;
    std::function<void()> moved_;
};

} // namespace pc98::veldra
