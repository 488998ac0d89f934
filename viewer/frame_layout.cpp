// Frame layout and board bring-up: shape the VELDRA's frame memory for the
// image, decide whether the EMS row store is used, and bring the board into
// extended mode with a 1:1 view of the frame's top-left 640 x 400 pixels.
#include "board/board.h"
#include "machine/dos.h"
#include "viewer/viewer.h"

namespace {

// The board's frame layouts: each width (a multiple of 128) with the number
// of rows the frame memory holds at that width (a multiple of 8).
constexpr int LAYOUT_COUNT = 6;
constexpr int16_t layout_width[LAYOUT_COUNT] = {640, 768, 896, 1024, 1152, 1280};
constexpr int16_t layout_rows[LAYOUT_COUNT] = {808, 672, 576, 504, 448, 400};

// "ＶＥＬＤＲＡがありません"
constexpr char message_no_board[] = "\x82\x75\x82\x64\x82\x6b\x82\x63\x82\x71\x82\x60"
                                    "\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "ＶＥＬＤＲＡの初期化で異常が発生しました"
constexpr char message_init_failed[] = "\x82\x75\x82\x64\x82\x6b\x82\x63\x82\x71\x82\x60"
                                       "\x82\xcc\x8f\x89\x8a\xfa\x89\xbb\x82\xc5\x88\xd9"
                                       "\x8f\xed\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc"
                                       "\x82\xb5\x82\xbd";

int16_t min16(int16_t a, int16_t b) {
    return a < b ? a : b;
}

// Ends the program: the message, the console given back, exit status 4.
[[noreturn]] void board_failure(const char* message) {
    dos_puts(message);
    restore_console();
    dos_exit(4);
}

} // namespace

void setup_board() {
    graphics_display_off();

    // The first layout wide enough for the image, or for the width limit:
    // the narrowest frame that takes min(image_width, width_limit) pixels.
    int layout = 0;
    while (layout < LAYOUT_COUNT - 1 && image_width > layout_width[layout] &&
           width_limit > layout_width[layout])
        ++layout;
    frame_width = layout_width[layout];
    frame_rows = layout_rows[layout];

    if (ems_mode == 1) ems_mode = image_height > frame_rows ? 2 : 0;

    // The row store is opened only when it is needed and will be used: the
    // image has more rows than the frame and the view loop is going to run.
    bool store_open = false;
    shown_width = min16(image_width, frame_width);
    if (ems_mode == 2 && image_height > frame_rows && wait_for_keys != 0) {
        shown_height = image_height;
        if (ems_open() == 0) {
            store_open = true;
        } else {
            ems_mode = 0;
            shown_height = min16(image_height, frame_rows);
        }
    } else {
        shown_height = min16(image_height, frame_rows);
    }
    if (!store_open) ems_rows_reachable = shown_height;
    first_board_row = image_height > frame_rows ? int16_t(image_height - frame_rows) : 0;

    // With exit mode 1 a board left running by an earlier run still takes
    // commands: then its firmware is not loaded again.
    int16_t result = BRD_OK;
    if (exit_mode == 1 && brd_set_display(0) == BRD_OK)
        result = BRD_OK;
    else
        result = brd_open(-1);
    if (result == BRD_ERR_NO_BOARD) board_failure(message_no_board);
    if (result == BRD_ERR_TIMEOUT || result == BRD_ERR_VERIFY) board_failure(message_init_failed);

    brd_set_frame_width(frame_width);
    brd_set_frame_height(frame_rows);
    brd_set_display(1);
    brd_set_origin(0, 0);
    brd_set_zoom(1, 1);
    brd_set_view(0, 0, 639, 399);
    brd_set_cursor(0, 0);

    text_display_off();
}

void clear_frame() {
    brd_fill_rect(0, 0, int16_t(frame_width - 1), int16_t(frame_rows - 1), 0, 0, 0);
}
