// Port accesses against a board taken from fuzz bytes, three bytes each: an
// operation and port offset byte, then a 16-bit value; a block write takes
// the bytes that follow it. Operation 7 renders the board's screen (the
// first two times in a sequence: a rendering takes as long as thousands of
// port accesses), and so does the end of the sequence, unless told not to.
#pragma once
#include "machine/ports.h"
#include "machine/veldra/board_device.h"
#include "machine/veldra/render.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

inline void run_port_ops(pc98::veldra::BoardDevice& device, const pc98::veldra::BoardState& s,
                         const uint8_t* data, size_t size, bool render = true) {
    int renders_left = render ? 2 : 0;
    static uint8_t screen[pc98::veldra::kScreenBytes];
    uint8_t block[512];
    size_t i = 0;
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
            if (renders_left > 0) {
                --renders_left;
                pc98::veldra::render_screen(s, screen);
            }
            break;
        }
    }
    if (render) pc98::veldra::render_screen(s, screen);
}

} // namespace fuzz
