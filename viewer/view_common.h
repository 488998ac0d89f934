// What the two view loops share: the key codes they act on, the zoom states'
// nominal views, the keyboard BIOS calls that sense a held key and SHIFT,
// the beep, the exit action, HOME, the two kinds of pan and the main wait
// for keys. Each loop brings its own zoom step, pixel step and origin.
#pragma once
#include "board/board.h"
#include "machine/cpu.h"
#include "machine/dos.h"
#include "viewer/viewer.h"

#include <cstdint>

namespace view {

// Codes the keyboard delivers while the viewer runs: the special keys send
// what the console module installs for them.
constexpr int KEY_HOME = 0x0B;
constexpr int KEY_RETURN = 0x0D;
constexpr int KEY_ROLL_UP = 0x14;
constexpr int KEY_ROLL_DOWN = 0x15;
constexpr int KEY_ESC = 0x1B;
constexpr int KEY_RIGHT = 0x1C;
constexpr int KEY_LEFT = 0x1D;
constexpr int KEY_UP = 0x1E;
constexpr int KEY_DOWN = 0x1F;
constexpr int KEY_SPACE = 0x20;

// Bits of the cursor keys in key group 7.
constexpr uint8_t SENSE_UP = 0x04;
constexpr uint8_t SENSE_LEFT = 0x08;
constexpr uint8_t SENSE_RIGHT = 0x10;
constexpr uint8_t SENSE_DOWN = 0x20;

// The image pixels that fill the 640 x 400 screen in each zoom state.
inline int nominal_width(int zoom) {
    return zoom > 0 ? 640 / zoom : 640 * -zoom;
}
inline int nominal_height(int zoom) {
    return zoom > 0 ? 400 / zoom : 400 * -zoom;
}

// The zoom chain -4, -2, 1, 2, 4, 8, one step in or out; 0 past either end.
inline int16_t zoom_in(int16_t zoom) {
    switch (zoom) {
    case -4:
        return -2;
    case -2:
        return 1;
    case 1:
        return 2;
    case 2:
        return 4;
    case 4:
        return 8;
    default:
        return 0;
    }
}
inline int16_t zoom_out(int16_t zoom) {
    switch (zoom) {
    case 8:
        return 4;
    case 4:
        return 2;
    case 2:
        return 1;
    case 1:
        return -2;
    case -2:
        return -4;
    default:
        return 0;
    }
}

// Key sense of group 7 (INT 18h function 04h): one bit per key held down.
inline uint8_t sense_cursor_keys() {
    REGS r{};
    r.h.ah = 0x04;
    r.h.al = 7;
    int86(0x18, &r, &r);
    return r.h.ah;
}

// Shift status (INT 18h function 02h): bit 0 while SHIFT is held.
inline bool shift_held() {
    REGS r{};
    r.h.ah = 0x02;
    int86(0x18, &r, &r);
    return (r.h.al & 0x01) != 0;
}

inline void beep() {
    dos_putch(7);
}

// What is done to the board when the view ends, unless it ended with ESC.
inline void exit_action(int last_key) {
    if (last_key == KEY_ESC) return;
    if (exit_mode == 0)
        leave_board_mode();
    else if (exit_mode == 1)
        brd_set_display(0);
}

// A frame row for the board's origin. Rows are image rows, which the driver
// wraps into the frame; one that no longer fits 16 bits is wrapped here, to
// the same frame row.
inline int16_t origin_row(int32_t row) {
    if (row > INT16_MAX) row %= frame_rows;
    return int16_t(row);
}

inline int16_t min16(int a, int b) {
    return int16_t(a < b ? a : b);
}

// The view: a rectangle of image pixels and the scale it is shown at.
struct view_rect {
    int16_t zoom_state;
    int16_t view_left;
    int16_t view_top;
    int16_t view_width;
    int16_t view_height;
};

// The origin row for a zoom step: rounded up to a whole block in the
// shrinking states, so the board's box average starts on one.
inline int16_t rounded_origin_row(const view_rect& v) {
    if (v.zoom_state == -2) return origin_row((int32_t(v.view_top) + 1) / 2 * 2);
    if (v.zoom_state == -4) return origin_row((int32_t(v.view_top) + 3) / 4 * 4);
    return v.view_top;
}

// The entry: the type-ahead thrown away and one beep (the view takes keys
// from here on), and the view at 1:1 on the left edge and the bottom of the
// image. No board call.
void enter_view(view_rect& v);

// The displayed rectangle on entering zoom state `to`: the whole screen at
// 1:1, the part the view covers when shrinking; unchanged when magnifying.
void set_displayed_rect(const view_rect& v, int16_t to);

// HOME: 1:1 at the left edge with `top` as the first row shown.
void home(view_rect& v, int16_t top);

// What a view loop does for the keys with an action.
struct view_actions {
    void (*change_zoom)(int16_t to, bool zooming_in);
    void (*home)();
    bool (*step)(int dx, int dy); // one pixel; false (set to the bound) at a bound
    void (*pan_origin)();         // the origin after a pan step
};

// The main wait: read keys and act on them until an end key, then the exit
// action. The view must be set to its initial values before.
void run_view(view_rect& v, const view_actions& actions);

} // namespace view
