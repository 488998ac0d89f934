// The board's register block as the driver keeps it: the settings record, the
// two status waits and the command channel (a command word on the command
// port, then its parameter words on the parameter port, each after a wait for
// the board to be ready).
#include "board/board.h"
#include "board/driver.h"

namespace {

constexpr brd_state_t kPowerOnState = {
    0x00D0,                                                // brd_io_base
    640,                                                   // brd_screen_width
    400,                                                   // brd_screen_height
    {0, 0, 639, 399},                                      // brd_view
    808,                                                   // brd_max_frame_rows
    640,                                                   // brd_frame_width
    808,                                                   // brd_frame_rows
    1,                                                     // brd_zoom_x
    1,                                                     // brd_zoom_y
    0,                                                     // brd_origin_x
    0,                                                     // brd_origin_y
    {0, 0, 639, 807},                                      // brd_window
    -1,                                                    // brd_mode2_pattern
    0,                                                     // brd_cursor_x
    0,                                                     // brd_cursor_y
    {0x0038, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // brd_pattern_attr
    0,                                                     // brd_display_mode
    0,                                                     // brd_transfer_mode
};

constexpr uint16_t kBusy = 0xFFFF;
constexpr uint16_t kRowDone = 6;
constexpr int16_t kReadsPerRound = 10000;

} // namespace

const brd_state_t brd_state_initial = kPowerOnState;
brd_state_t brd_state = kPowerOnState;
uint16_t brd_param_buffer[2];

int16_t brd_wait_ready_at(uint16_t base, int16_t rounds) {
    const uint16_t status = static_cast<uint16_t>(base + BRD_PORT_STATUS);
    for (int16_t r = 0; r < rounds; ++r)
        for (int16_t i = 0; i < kReadsPerRound; ++i)
            if (brd_in16(status) != kBusy) return BRD_OK;
    return BRD_ERR_TIMEOUT;
}

int16_t brd_wait_ready(int16_t rounds) {
    return brd_wait_ready_at(brd_io_base, rounds);
}

int16_t brd_wait_row_done(int16_t rounds) {
    const uint16_t status = static_cast<uint16_t>(brd_io_base + BRD_PORT_STATUS);
    for (int16_t r = 0; r < rounds; ++r)
        for (int16_t i = 0; i < kReadsPerRound; ++i)
            if (brd_in16(status) == kRowDone) return BRD_OK;
    return BRD_ERR_TIMEOUT;
}

int16_t brd_command(uint16_t command, const uint16_t* parameters) {
    const uint16_t base = brd_io_base;
    if (brd_wait_ready_at(base, BRD_WAIT_ROUNDS) != BRD_OK) {
        brd_interrupts_on();
        return BRD_ERR_TIMEOUT;
    }
    // From the command word to its last parameter nothing else may reach the
    // board's ports.
    brd_interrupts_off();
    brd_out16(static_cast<uint16_t>(base + BRD_PORT_COMMAND), command);
    const uint16_t count = command >> 8;
    for (uint16_t i = 0; i < count; ++i) {
        if (brd_wait_ready_at(base, BRD_WAIT_ROUNDS) != BRD_OK) {
            brd_interrupts_on();
            return BRD_ERR_TIMEOUT;
        }
        brd_out16(static_cast<uint16_t>(base + BRD_PORT_PARAM), parameters[i]);
    }
    brd_interrupts_on();
    return BRD_OK;
}
