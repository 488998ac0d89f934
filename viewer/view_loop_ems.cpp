// The interactive view with the EMS row store: the board holds a window of
// frame_rows consecutive image rows, the rows above it wait in the store.
// When the view is panned past the window's top or bottom edge the window
// slides by one row, one board row exchanged with its store slot, so the
// whole image can be scrolled through. Zoom changes keep the view inside the
// window and never move it. Keys and their actions are those of the plain
// view loop.
#include "viewer/view_common.h"

using namespace view;

namespace {

view_rect v;
// First image row of the board's window, and the highest row the view can
// reach (rows above it did not fit into the store).
int16_t board_top;
int16_t lowest_top;

int highest_left() {
    return shown_width - v.view_width;
}
int highest_top() {
    return image_height - v.view_height;
}
int window_bottom() {
    return board_top + frame_rows;
}

// Every origin this loop sends, from pans as from zoom steps, has its row
// rounded in the shrinking states.
void send_origin() {
    brd_set_origin(v.view_left, rounded_origin_row(v));
}

// The view's size in a zoom state: in the shrinking states it never asks for
// more than the frame holds.
void size_view(int16_t zoom) {
    int width = shown_width;
    int height = shown_height;
    if (zoom < 0) {
        if (frame_width < width) width = frame_width;
        if (frame_rows < height) height = frame_rows;
    }
    v.view_width = min16(width, nominal_width(zoom));
    v.view_height = min16(height, nominal_height(zoom));
}

void change_zoom(int16_t to, bool zooming_in) {
    int16_t from = v.zoom_state;
    int dx =
        nominal_width(from) > nominal_width(to) ? nominal_width(from) / 4 : nominal_width(to) / 4;
    int dy = nominal_height(from) > nominal_height(to) ? nominal_height(from) / 4
                                                       : nominal_height(to) / 4;
    v.zoom_state = to;
    size_view(to);

    int left = v.view_left + (zooming_in ? dx : -dx);
    if (!zooming_in && left < 0) left = 0;
    if (left > highest_left()) left = highest_left();
    v.view_left = int16_t(left);

    // Into 1:1 or a shrinking state the view goes to the window's top; into
    // a magnifying state it keeps its centre as far as the top 400 rows of
    // the window allow.
    int top = board_top;
    if (to >= 2) {
        top = v.view_top + (zooming_in ? dy : -dy);
        if (!zooming_in && top < board_top) top = board_top;
        if (top > board_top + 400 - nominal_height(to)) top = board_top + 400 - nominal_height(to);
        if (top > highest_top()) top = highest_top();
    }
    v.view_top = int16_t(top);

    brd_set_zoom(to, to);
    send_origin();
    set_displayed_rect(v, to);
}

// HOME shows the top of the window, wherever the window stands.
void go_home() {
    home(v, board_top);
}

// One pixel in the direction (dx, dy), cut at the bounds. A vertical step
// that would leave the window first slides the window by one row, so the new
// row is on the board before the origin moves onto it. True when the view
// moved; at a bound it is set to the bound and false is returned.
bool step(int dx, int dy) {
    if (dx < 0) {
        if (v.view_left - 1 < 0) {
            v.view_left = 0;
            return false;
        }
        --v.view_left;
    } else if (dx > 0) {
        if (v.view_left + 1 > highest_left()) {
            v.view_left = int16_t(highest_left());
            return false;
        }
        ++v.view_left;
    } else if (dy < 0) {
        if (v.view_top - 1 < lowest_top) {
            v.view_top = lowest_top;
            return false;
        }
        --v.view_top;
        if (v.view_top < board_top) {
            --board_top;
            ems_swap_row(board_top);
        }
    } else if (dy > 0) {
        if (v.view_top + 1 > highest_top()) {
            v.view_top = int16_t(highest_top());
            return false;
        }
        ++v.view_top;
        if (v.view_top + v.view_height > window_bottom()) {
            ems_swap_row(board_top);
            ++board_top;
        }
    }
    return true;
}

const view_actions actions = {change_zoom, go_home, step, send_origin};

} // namespace

void view_loop_ems() {
    enter_view(v);
    board_top = image_height > frame_rows ? int16_t(image_height - frame_rows) : 0;
    lowest_top = int16_t(shown_height - ems_rows_reachable);

    run_view(v, actions);
}
