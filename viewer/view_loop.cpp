// The interactive view when the whole viewable image is held in the board's
// frame: zoom through x1/4 to x8, pan with the cursor keys while they are
// held and with the digit keys until the next key, HOME back to 1:1, and end
// with SPACE, RETURN or ESC. The loop only moves a view over the frame; it
// never touches pixels.
#include "viewer/view_common.h"

using namespace view;

namespace {

// The view: a rectangle of image pixels and the scale it is shown at.
struct view_rect {
    int16_t zoom_state;
    int16_t view_left;
    int16_t view_top;
    int16_t view_width;
    int16_t view_height;
};

view_rect v;

int lowest_left() {
    return 0;
}
int highest_left() {
    return shown_width - v.view_width;
}
int lowest_top() {
    return first_board_row;
}
int highest_top() {
    return image_height - v.view_height;
}

int16_t rounded_origin_row() {
    if (v.zoom_state == -2) return origin_row((int32_t(v.view_top) + 1) / 2 * 2);
    if (v.zoom_state == -4) return origin_row((int32_t(v.view_top) + 3) / 4 * 4);
    return v.view_top;
}

void change_zoom(int16_t to, bool zooming_in) {
    int dx = nominal_width(v.zoom_state) > nominal_width(to) ? nominal_width(v.zoom_state) / 4
                                                             : nominal_width(to) / 4;
    int dy = nominal_height(v.zoom_state) > nominal_height(to) ? nominal_height(v.zoom_state) / 4
                                                               : nominal_height(to) / 4;
    v.zoom_state = to;
    v.view_width = min16(shown_width, nominal_width(to));
    v.view_height = min16(shown_height, nominal_height(to));

    int left = v.view_left;
    int top = v.view_top;
    if (zooming_in) {
        left += dx;
        top += dy;
    } else {
        left -= dx;
        top -= dy;
        if (left < lowest_left()) left = lowest_left();
        if (top < lowest_top()) top = lowest_top();
    }
    if (left > highest_left()) left = highest_left();
    if (top > highest_top()) top = highest_top();
    v.view_left = int16_t(left);
    v.view_top = int16_t(top);

    brd_set_zoom(to, to);
    brd_set_origin(v.view_left, rounded_origin_row());
    if (to == 1)
        brd_set_view(0, 0, 639, 399);
    else if (to == -2)
        brd_set_view(0, 0, int16_t(v.view_width / 2 - 1), int16_t(v.view_height / 2 - 1));
    else if (to == -4)
        brd_set_view(0, 0, int16_t(v.view_width / 4 - 1), int16_t(v.view_height / 4 - 1));
}

void home() {
    v.zoom_state = 1;
    v.view_width = min16(shown_width, 640);
    v.view_height = min16(shown_height, 400);
    v.view_left = 0;
    v.view_top = first_board_row;
    brd_set_zoom(1, 1);
    brd_set_origin(0, v.view_top);
    brd_set_view(0, 0, 639, 399);
}

// One pixel in the direction (dx, dy), cut at the bounds. True when the view
// moved; at a bound it is set to the bound and false is returned.
bool step(int dx, int dy) {
    int left = v.view_left + dx;
    int top = v.view_top + dy;
    if (dx < 0 && left < lowest_left()) {
        v.view_left = int16_t(lowest_left());
        return false;
    }
    if (dx > 0 && left > highest_left()) {
        v.view_left = int16_t(highest_left());
        return false;
    }
    if (dy < 0 && top < lowest_top()) {
        v.view_top = int16_t(lowest_top());
        return false;
    }
    if (dy > 0 && top > highest_top()) {
        v.view_top = int16_t(highest_top());
        return false;
    }
    v.view_left = int16_t(left);
    v.view_top = int16_t(top);
    return true;
}

// A cursor key: the view glides while the key stays down, or moves one
// pixel per key code while SHIFT is held.
void pan_while_held(uint8_t sense_bit, int dx, int dy) {
    for (;;) {
        if ((sense_cursor_keys() & sense_bit) == 0) break;
        if (step(dx, dy)) brd_set_origin(v.view_left, v.view_top);
        drain_keys();
        if (shift_held()) break;
    }
    drain_keys();
}

// A digit key: the view moves until a key arrives (which is dropped) or a
// bound is reached (nothing is consumed).
void pan_until_key(int dx, int dy) {
    for (;;) {
        if (dos_kbhit()) {
            dos_getch();
            return;
        }
        if (!step(dx, dy)) return;
        brd_set_origin(v.view_left, v.view_top);
    }
}

} // namespace

void view_loop() {
    enter_view();
    v.zoom_state = 1;
    v.view_left = 0;
    v.view_top = image_height > 400 ? int16_t(image_height - 400) : 0;
    v.view_width = min16(shown_width, 640);
    v.view_height = min16(shown_height, 400);

    int last_key = 0;
    bool running = true;
    while (running) {
        last_key = dos_getch();
        switch (last_key) {
        case KEY_ROLL_UP:
            if (int16_t to = zoom_in(v.zoom_state)) change_zoom(to, true);
            break;
        case KEY_ROLL_DOWN:
            if (int16_t to = zoom_out(v.zoom_state)) change_zoom(to, false);
            break;
        case KEY_HOME:
            home();
            break;
        case KEY_RIGHT:
            pan_while_held(SENSE_RIGHT, 1, 0);
            break;
        case KEY_LEFT:
            pan_while_held(SENSE_LEFT, -1, 0);
            break;
        case KEY_UP:
            pan_while_held(SENSE_UP, 0, -1);
            break;
        case KEY_DOWN:
            pan_while_held(SENSE_DOWN, 0, 1);
            break;
        case '2':
            pan_until_key(0, 1);
            break;
        case '4':
            pan_until_key(-1, 0);
            break;
        case '6':
            pan_until_key(1, 0);
            break;
        case '8':
            pan_until_key(0, -1);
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
