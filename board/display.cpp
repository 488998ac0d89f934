// The display commands: display mode, transfer mode, frame layout, origin,
// zoom, view rectangle, window, cursor and rectangle fill. Each checks its
// arguments, records what it accepted in brd_state and sends one command.
// Upper bounds are checked unsigned, so a negative value fails them; the
// corners of a rectangle are put in order signed.
#include "board/board.h"
#include "board/driver.h"

namespace {

constexpr uint16_t kAsManyRowsAsFit = 0xFFFF;

// Zoom factor to the board's code: -4, -2, 1, 2, 4, 8 are codes 0 to 5.
constexpr int16_t kZoomFactors[6] = {-4, -2, 1, 2, 4, 8};

int16_t zoom_code(int16_t factor) {
    for (int16_t code = 0; code < 6; ++code)
        if (kZoomFactors[code] == factor) return code;
    return -1;
}

bool below(int16_t value, int16_t bound) {
    return static_cast<uint16_t>(value) < static_cast<uint16_t>(bound);
}

void order(int16_t& lo, int16_t& hi) {
    if (lo > hi) {
        const int16_t t = lo;
        lo = hi;
        hi = t;
    }
}

uint16_t width_code(int16_t width) {
    return static_cast<uint16_t>(width / 128 - 2);
}

// The row count the board answers after a frame command: the last of 100
// status reads.
uint16_t read_frame_rows() {
    const uint16_t status = static_cast<uint16_t>(brd_io_base + BRD_PORT_STATUS);
    uint16_t rows = 0;
    for (int16_t i = 0; i < 100; ++i) rows = brd_in16(status);
    return rows;
}

// A coordinate wrapped into 0 .. size - 1; negative values count back from
// the far edge.
int16_t wrap(int16_t v, int16_t size) {
    if (v >= 0) return static_cast<int16_t>(v % size);
    const uint16_t m =
        static_cast<uint16_t>(static_cast<uint16_t>(-v) % static_cast<uint16_t>(size));
    return m == 0 ? int16_t{0} : static_cast<int16_t>(size - m);
}

} // namespace

int16_t brd_set_display(int16_t mode) {
    if (static_cast<uint16_t>(mode) > 3) return BRD_ERR_ARG;
    brd_display_mode = mode;
    const uint16_t p[1] = {static_cast<uint16_t>(mode)};
    return brd_command(BRD_CMD_DISPLAY, p);
}

int16_t brd_set_transfer_mode(int16_t mode) {
    if (static_cast<uint16_t>(mode) > 2) return BRD_ERR_ARG;
    brd_transfer_mode = mode;
    const uint16_t p[1] = {static_cast<uint16_t>(mode)};
    return brd_command(BRD_CMD_TRANSFER_MODE, p);
}

int16_t brd_send_transfer_mode(int16_t mode) {
    const uint16_t p[1] = {static_cast<uint16_t>(mode)};
    return brd_command(BRD_CMD_TRANSFER_MODE, p);
}

int16_t brd_set_frame_width(int16_t width) {
    const uint16_t w = static_cast<uint16_t>(width);
    if (w < 256 || w > 2048 || (w & 127) != 0) return BRD_ERR_ARG;
    brd_frame_width = width;
    const uint16_t p[2] = {width_code(width), kAsManyRowsAsFit};
    const int16_t r = brd_command(BRD_CMD_FRAME, p);
    if (r != BRD_OK) return r;
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    const int16_t rows = static_cast<int16_t>(read_frame_rows());
    brd_max_frame_rows = rows;
    brd_frame_rows = rows;
    return brd_set_window(0, 0, static_cast<int16_t>(width - 1), static_cast<int16_t>(rows - 1));
}

int16_t brd_set_frame_height(int16_t rows) {
    const uint16_t n = static_cast<uint16_t>(rows);
    if (n < 8 || n > static_cast<uint16_t>(brd_max_frame_rows) || (n & 7) != 0) return BRD_ERR_ARG;
    brd_frame_rows = rows;
    const uint16_t p[2] = {width_code(brd_frame_width), n};
    const int16_t r = brd_command(BRD_CMD_FRAME, p);
    if (r != BRD_OK) return r;
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    if (read_frame_rows() != n) return BRD_ERR_VERIFY;
    return brd_set_window(0, 0, static_cast<int16_t>(brd_frame_width - 1),
                          static_cast<int16_t>(rows - 1));
}

int16_t brd_set_window(int16_t x0, int16_t y0, int16_t x1, int16_t y1) {
    order(x0, x1);
    order(y0, y1);
    // The rows are bounded by the most the current width allows, not by the
    // rows in use.
    if (!below(x0, brd_frame_width) || !below(x1, brd_frame_width) ||
        !below(y0, brd_max_frame_rows) || !below(y1, brd_max_frame_rows))
        return BRD_ERR_ARG;
    brd_window[0] = x0;
    brd_window[1] = y0;
    brd_window[2] = x1;
    brd_window[3] = y1;
    const uint16_t p[4] = {static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                           static_cast<uint16_t>(x1), static_cast<uint16_t>(y1)};
    return brd_command(BRD_CMD_WINDOW, p);
}

// The frame is a ring: any coordinate is taken modulo the frame's width and
// rows.
int16_t brd_set_origin(int16_t x, int16_t y) {
    brd_origin_x = wrap(x, brd_frame_width);
    brd_origin_y = wrap(y, brd_frame_rows);
    const uint16_t p[2] = {static_cast<uint16_t>(brd_origin_x),
                           static_cast<uint16_t>(brd_origin_y)};
    return brd_command(BRD_CMD_ORIGIN, p);
}

int16_t brd_set_zoom(int16_t zx, int16_t zy) {
    const int16_t cx = zoom_code(zx);
    if (cx < 0) return BRD_ERR_ARG;
    const int16_t cy = zoom_code(zy);
    if (cy < 0) return BRD_ERR_ARG;
    brd_zoom_x = zx;
    brd_zoom_y = zy;
    brd_param_buffer[0] = static_cast<uint16_t>(cx);
    brd_param_buffer[1] = static_cast<uint16_t>(cy);
    return brd_command(BRD_CMD_ZOOM, brd_param_buffer);
}

int16_t brd_set_view(int16_t x0, int16_t y0, int16_t x1, int16_t y1) {
    order(x0, x1);
    order(y0, y1);
    if (!below(x0, brd_screen_width) || !below(x1, brd_screen_width) ||
        !below(y0, brd_screen_height) || !below(y1, brd_screen_height))
        return BRD_ERR_ARG;
    brd_view[0] = x0;
    brd_view[1] = y0;
    brd_view[2] = x1;
    brd_view[3] = y1;
    const uint16_t p[4] = {static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                           static_cast<uint16_t>(x1), static_cast<uint16_t>(y1)};
    return brd_command(BRD_CMD_VIEW, p);
}

int16_t brd_set_cursor_pos(int16_t x, int16_t y) {
    if (!below(x, brd_screen_width) || !below(y, brd_screen_height)) return BRD_ERR_ARG;
    brd_cursor_x = x;
    brd_cursor_y = y;
    const uint16_t p[2] = {static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
    return brd_command(BRD_CMD_CURSOR_POS, p);
}

int16_t brd_set_cursor(int16_t slot, int16_t mode) {
    if (static_cast<uint16_t>(slot) & 0xFFF0) return BRD_ERR_ARG;
    if (static_cast<uint16_t>(mode) > 3) return BRD_ERR_ARG;
    brd_mode2_pattern = mode == 2 ? slot : int16_t{-1};
    const uint16_t p[2] = {static_cast<uint16_t>(mode << 8 | slot), brd_pattern_attr[slot]};
    return brd_command(BRD_CMD_CURSOR, p);
}

// The rectangle is clipped to the window; a clipped fill still fills what is
// inside and says so with BRD_ERR_CLIP.
int16_t brd_fill_rect(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t c0, int16_t c1,
                      int16_t c2) {
    order(x0, x1);
    order(y0, y1);
    const int16_t wx0 = brd_window[0], wy0 = brd_window[1];
    const int16_t wx1 = brd_window[2], wy1 = brd_window[3];
    if (x0 > wx1 || x1 < wx0 || y0 > wy1 || y1 < wy0) return BRD_ERR_CLIP;
    bool clipped = false;
    if (x0 < wx0) x0 = wx0, clipped = true;
    if (y0 < wy0) y0 = wy0, clipped = true;
    if (x1 > wx1) x1 = wx1, clipped = true;
    if (y1 > wy1) y1 = wy1, clipped = true;
    if ((c0 | c1 | c2) & 0xFF00) return BRD_ERR_ARG;
    const uint16_t p[7] = {static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                           static_cast<uint16_t>(x1), static_cast<uint16_t>(y1),
                           static_cast<uint16_t>(c0), static_cast<uint16_t>(c1),
                           static_cast<uint16_t>(c2)};
    const int16_t r = brd_command(BRD_CMD_FILL, p);
    if (r != BRD_OK) return r;
    return clipped ? BRD_ERR_CLIP : BRD_OK;
}
