// The interactive view when the whole viewable image is held in the board's
// frame: zoom through x1/4 to x8, pan with the cursor keys while they are
// held and with the digit keys until the next key, HOME back to 1:1, and end
// with SPACE, RETURN or ESC. The loop only moves a view over the frame; it
// never touches pixels.
#include "viewer/view_common.h"

using namespace view;

namespace {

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
    brd_set_origin(v.view_left, rounded_origin_row(v));
    set_displayed_rect(v, to);
}

void go_home() {
    home(v, first_board_row);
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

// Pans pass the unrounded top row in every zoom state.
void pan_origin() {
    brd_set_origin(v.view_left, v.view_top);
}

const view_actions actions = {change_zoom, go_home, step, pan_origin};

} // namespace

void view_loop() {
    enter_view(v);

    run_view(v, actions);
}
