// libFuzzer target: random sequences of port accesses against the VELDRA
// board, from compatible mode or from a running firmware, with its screen
// rendered now and then. The address and undefined-behaviour sanitizers
// catch any access outside the board's memory.
#include "machine/ports.h"
#include "machine/veldra/board_device.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace pc98::veldra;

namespace {

BoardState* board() {
    static auto* s = new BoardState();
    return s;
}

uint8_t screen[kScreenBytes];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    set_busy_read_ns(0);
    BoardState& s = *board();
    init_fresh_board(s, data[0] & 0x0F);
    DeviceOptions options;
    options.jumper_base = data[0] & 0x0F;
    options.timing = (data[0] & 0x20) ? pc98::Timing::Retrace : pc98::Timing::Instant;
    if (data[0] & 0x10) { // straight into a running firmware
        s.regs.power = kRunning;
        firmware_defaults(s.regs);
    }
    BoardDevice device(&s, options);
    device.attach();

    uint8_t block[512];
    size_t i = 1;
    while (i + 3 <= size) {
        uint8_t op = data[i];
        uint16_t port = static_cast<uint16_t>(device.io_base() + (op & 0x1F));
        uint16_t value = static_cast<uint16_t>(data[i + 1] | data[i + 2] << 8);
        i += 3;
        switch (op >> 5) {
        case 0:
            brd_in8(port);
            break;
        case 1:
            brd_in16(port);
            break;
        case 2:
            brd_out8(port, static_cast<uint8_t>(value));
            break;
        case 3:
        case 4:
            brd_out16(port, value);
            break;
        case 5: { // a block of the bytes that follow
            size_t n = std::min<size_t>({size_t{value % 256u}, size - i, sizeof block / 2});
            memcpy(block, data + i, n);
            i += n;
            if (value & 0x8000)
                brd_out8_block(port, block, static_cast<uint16_t>(n));
            else
                brd_out16_block(port, block, static_cast<uint16_t>(n / 2));
            break;
        }
        case 6:
            if (value & 1)
                brd_in16_block(port, block, static_cast<uint16_t>(value % 256));
            else
                brd_in8_block(port, block, static_cast<uint16_t>(value % 512));
            break;
        case 7:
            render_screen(s, screen);
            break;
        }
    }
    render_screen(s, screen);
    return 0;
}
