// The parts of the view loops that do not depend on where the image's rows
// are held: HOME, the cursor-key glide, the digit-key scroll and the main
// wait for keys.
#include "viewer/view_common.h"

namespace view {

void enter_view(view_rect& v) {
    while (dos_kbhit()) dos_getch();
    beep();
    v.zoom_state = 1;
    v.view_left = 0;
    v.view_top = image_height > 400 ? int16_t(image_height - 400) : 0;
    v.view_width = min16(shown_width, 640);
    v.view_height = min16(shown_height, 400);
}

void set_displayed_rect(const view_rect& v, int16_t to) {
    if (to == 1)
        brd_set_view(0, 0, 639, 399);
    else if (to == -2)
        brd_set_view(0, 0, int16_t(v.view_width / 2 - 1), int16_t(v.view_height / 2 - 1));
    else if (to == -4)
        brd_set_view(0, 0, int16_t(v.view_width / 4 - 1), int16_t(v.view_height / 4 - 1));
}

void home(view_rect& v, int16_t top) {
    v.zoom_state = 1;
    v.view_width = min16(shown_width, 640);
    v.view_height = min16(shown_height, 400);
    v.view_left = 0;
    v.view_top = top;
    brd_set_zoom(1, 1);
    brd_set_origin(0, v.view_top);
    brd_set_view(0, 0, 639, 399);
}

namespace {

// A cursor key: the view glides while the key stays down, or moves one
// pixel per key code while SHIFT is held.
void pan_while_held(const view_actions& a, uint8_t sense_bit, int dx, int dy) {
    for (;;) {
        if ((sense_cursor_keys() & sense_bit) == 0) break;
        if (a.step(dx, dy)) a.pan_origin();
        drain_keys();
        if (shift_held()) break;
    }
    drain_keys();
}

// A digit key: the view moves until a key arrives (which is dropped) or a
// bound is reached (nothing is consumed).
void pan_until_key(const view_actions& a, int dx, int dy) {
    for (;;) {
        if (dos_kbhit()) {
            dos_getch();
            return;
        }
        if (!a.step(dx, dy)) return;
        a.pan_origin();
    }
}

} // namespace

void run_view(view_rect& v, const view_actions& a) {
    int last_key = 0;
    bool running = true;
    while (running) {
        last_key = dos_getch();
        switch (last_key) {
        case KEY_ROLL_UP:
            if (int16_t to = zoom_in(v.zoom_state)) a.change_zoom(to, true);
            break;
        case KEY_ROLL_DOWN:
            if (int16_t to = zoom_out(v.zoom_state)) a.change_zoom(to, false);
            break;
        case KEY_HOME:
            a.home();
            break;
        case KEY_RIGHT:
            pan_while_held(a, SENSE_RIGHT, 1, 0);
            break;
        case KEY_LEFT:
            pan_while_held(a, SENSE_LEFT, -1, 0);
            break;
        case KEY_UP:
            pan_while_held(a, SENSE_UP, 0, -1);
            break;
        case KEY_DOWN:
            pan_while_held(a, SENSE_DOWN, 0, 1);
            break;
        case '2':
            pan_until_key(a, 0, 1);
            break;
        case '4':
            pan_until_key(a, -1, 0);
            break;
        case '6':
            pan_until_key(a, 1, 0);
            break;
        case '8':
            pan_until_key(a, 0, -1);
            break;
        case KEY_SPACE:
        case KEY_RETURN:
        case KEY_ESC:
            running = false;
            break;
        default:
            beep();
            break;
        }
    }
    exit_action(last_key);
}

} // namespace view
