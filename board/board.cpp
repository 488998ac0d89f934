// Placeholder implementations until the driver modules land.
#include "board/board.h"

brd_state_t brd_state;
const brd_state_t brd_state_initial = {};

int16_t brd_wait_ready(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_wait_row_done(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_command(uint16_t, const uint16_t*) { return BRD_ERR_NO_BOARD; }
int16_t brd_open(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_start(int16_t, const uint8_t*, uint16_t) { return BRD_ERR_NO_BOARD; }
void brd_switch_on(uint16_t) {}
void brd_pause(int16_t) {}
int16_t brd_reset_to_compatible() { return BRD_ERR_NO_BOARD; }
int16_t brd_load_cursor_pattern(const uint8_t*, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_display(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_transfer_mode(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_send_transfer_mode(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_frame_width(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_frame_height(int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_window(int16_t, int16_t, int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_origin(int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_zoom(int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_view(int16_t, int16_t, int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_cursor_pos(int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_set_cursor(int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_fill_rect(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_transfer_control(uint16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_write_rows(const void*, int16_t, int16_t, int16_t, int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
int16_t brd_read_rows(void*, int16_t, int16_t, int16_t, int16_t, int16_t) { return BRD_ERR_NO_BOARD; }
