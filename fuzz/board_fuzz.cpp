// libFuzzer target: random sequences of port accesses against the VELDRA
// board, from compatible mode or from a running firmware, with its screen
// rendered now and then. The address and undefined-behaviour sanitizers
// catch any access outside the board's memory.
#include "fuzz/port_ops.h"
#include "machine/testing.h"
#include "machine/veldra/state_file.h"

#include <cstddef>
#include <cstdint>

using namespace pc98::veldra;

namespace {

BoardState* board() {
    static auto* s = new BoardState();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    BoardState& s = *board();
    init_fresh_board(s, data[0] & 0x0F);
    DeviceOptions options;
    options.jumper_base = data[0] & 0x0F;
    options.timing = (data[0] & 0x20) ? pc98::Timing::Retrace : pc98::Timing::Instant;
    if (data[0] & 0x10) { // straight into a running firmware
        s.regs.power = kRunning;
        firmware_defaults(s.regs);
    }
    options.busy_read_ns = 0;
    BoardDevice device(&s, pc98::testing::machine().bus(), options);
    device.attach();
    fuzz::run_port_ops(device, s, data + 1, size - 1);
    return 0;
}
