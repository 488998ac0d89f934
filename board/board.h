// The VELDRA board driver: the register block and command channel, the board
// search, firmware load and defaults, the display commands and the pixel
// transfers. It talks to the board only through the port operations below and
// knows nothing of images or keys.
#pragma once
#include "machine/ports.h"

#include <cstdint>

// Result codes.
constexpr int16_t BRD_OK = 0;
constexpr int16_t BRD_ERR_ARG = -1;
constexpr int16_t BRD_ERR_NO_BOARD = -2;
constexpr int16_t BRD_ERR_TIMEOUT = -3;
constexpr int16_t BRD_ERR_VERIFY = -4;
constexpr int16_t BRD_ERR_CLIP = -5;

// Register offsets from brd_io_base.
constexpr uint16_t BRD_PORT_WIDTH = 0x00;
constexpr uint16_t BRD_PORT_START = 0x02;
constexpr uint16_t BRD_PORT_X = 0x04;
constexpr uint16_t BRD_PORT_STATUS = 0x06;
constexpr uint16_t BRD_PORT_Y = 0x06;
constexpr uint16_t BRD_PORT_DATA = 0x08;
constexpr uint16_t BRD_PORT_DATA8 = 0x0B;
constexpr uint16_t BRD_PORT_COMMAND = 0x0C;
constexpr uint16_t BRD_PORT_PARAM = 0x0E;
constexpr uint16_t BRD_PORT_MODE = 0x1E;
constexpr uint16_t BRD_PORT_SIGNATURE = 0x1F;

// Command words: parameter count x 256 + opcode.
constexpr uint16_t BRD_CMD_COMPATIBLE = 0x00FC;
constexpr uint16_t BRD_CMD_RUN = 0x00FE;
constexpr uint16_t BRD_CMD_LOAD = 0x02FF;
constexpr uint16_t BRD_CMD_MOVE = 0x0101;
constexpr uint16_t BRD_CMD_DISPLAY = 0x0103;
constexpr uint16_t BRD_CMD_PATTERN = 0x0108;
constexpr uint16_t BRD_CMD_TRANSFER_MODE = 0x010D;
constexpr uint16_t BRD_CMD_TRANSFER = 0x010F;
constexpr uint16_t BRD_CMD_FRAME = 0x0202;
constexpr uint16_t BRD_CMD_ORIGIN = 0x0204;
constexpr uint16_t BRD_CMD_ZOOM = 0x0205;
constexpr uint16_t BRD_CMD_CURSOR_POS = 0x0207;
constexpr uint16_t BRD_CMD_CURSOR = 0x0209;
constexpr uint16_t BRD_CMD_VIEW = 0x0406;
constexpr uint16_t BRD_CMD_WINDOW = 0x0411;
constexpr uint16_t BRD_CMD_FILL = 0x0734;

// Pixel formats.
constexpr int16_t BRD_FMT_3BYTE = 0;
constexpr int16_t BRD_FMT_4BYTE = 1;
constexpr int16_t BRD_FMT_1BYTE = 2;

// Transfer control values (parameter of BRD_CMD_TRANSFER).
constexpr uint16_t BRD_XFER_READ = 0;
constexpr uint16_t BRD_XFER_WRITE = 1;
constexpr uint16_t BRD_XFER_READ8 = 4;
constexpr uint16_t BRD_XFER_WRITE8 = 5;
constexpr uint16_t BRD_XFER_END = 255;

// The settings the driver has set, in this order.
struct brd_state_t {
    uint16_t brd_io_base;
    int16_t brd_screen_width;
    int16_t brd_screen_height;
    int16_t brd_view[4];
    int16_t brd_max_frame_rows;
    int16_t brd_frame_width;
    int16_t brd_frame_rows;
    int16_t brd_zoom_x, brd_zoom_y;
    int16_t brd_origin_x, brd_origin_y;
    int16_t brd_window[4];
    int16_t brd_mode2_pattern;
    int16_t brd_cursor_x, brd_cursor_y;
    uint16_t brd_pattern_attr[16];
    int16_t brd_display_mode;
    int16_t brd_transfer_mode;
};

extern brd_state_t brd_state;
extern const brd_state_t brd_state_initial;

inline uint16_t& brd_io_base = brd_state.brd_io_base;
inline int16_t& brd_screen_width = brd_state.brd_screen_width;
inline int16_t& brd_screen_height = brd_state.brd_screen_height;
inline int16_t (&brd_view)[4] = brd_state.brd_view;
inline int16_t& brd_max_frame_rows = brd_state.brd_max_frame_rows;
inline int16_t& brd_frame_width = brd_state.brd_frame_width;
inline int16_t& brd_frame_rows = brd_state.brd_frame_rows;
inline int16_t& brd_zoom_x = brd_state.brd_zoom_x;
inline int16_t& brd_zoom_y = brd_state.brd_zoom_y;
inline int16_t& brd_origin_x = brd_state.brd_origin_x;
inline int16_t& brd_origin_y = brd_state.brd_origin_y;
inline int16_t (&brd_window)[4] = brd_state.brd_window;
inline int16_t& brd_mode2_pattern = brd_state.brd_mode2_pattern;
inline int16_t& brd_cursor_x = brd_state.brd_cursor_x;
inline int16_t& brd_cursor_y = brd_state.brd_cursor_y;
inline uint16_t (&brd_pattern_attr)[16] = brd_state.brd_pattern_attr;
inline int16_t& brd_display_mode = brd_state.brd_display_mode;
inline int16_t& brd_transfer_mode = brd_state.brd_transfer_mode;

// The firmware image and the default cursor record (board/data/).
constexpr uint16_t BRD_FIRMWARE_SIZE = 24998;
constexpr uint16_t BRD_CURSOR_RECORD_SIZE = 1040;
extern const uint8_t brd_firmware_image[BRD_FIRMWARE_SIZE];
extern const uint8_t brd_default_cursor[BRD_CURSOR_RECORD_SIZE];

// Port access, provided by the machine's I/O bus.
uint8_t brd_in8(uint16_t port);
uint16_t brd_in16(uint16_t port);
void brd_out8(uint16_t port, uint8_t value);
void brd_out16(uint16_t port, uint16_t value);
void brd_out16_block(uint16_t port, const void* memory, uint16_t n);
void brd_out8_block(uint16_t port, const void* memory, uint16_t n);
void brd_in16_block(uint16_t port, void* memory, uint16_t n);
void brd_in8_block(uint16_t port, void* memory, uint16_t n);
void brd_interrupts_off();
void brd_interrupts_on();

// Status waits and the command channel.
int16_t brd_wait_ready(int16_t rounds);
int16_t brd_wait_row_done(int16_t rounds);
int16_t brd_command(uint16_t command, const uint16_t* parameters);

// Detection, firmware load and defaults. base is -1 to leave the board where
// it is found, or 0x00D0 + 0x100 k to move it there. brd_start refuses
// (BRD_ERR_ARG, no port touched) an image whose last record runs past length.
int16_t brd_open(int16_t base);
int16_t brd_start(int16_t base, const uint8_t* image, uint16_t length);
void brd_switch_on(uint16_t base);
void brd_pause(int16_t rounds);
int16_t brd_reset_to_compatible();
int16_t brd_load_cursor_pattern(const uint8_t* record, int16_t slot);

// Display control.
int16_t brd_set_display(int16_t mode);
int16_t brd_set_transfer_mode(int16_t mode);
int16_t brd_send_transfer_mode(int16_t mode);
int16_t brd_set_frame_width(int16_t width);
int16_t brd_set_frame_height(int16_t rows);
int16_t brd_set_window(int16_t x0, int16_t y0, int16_t x1, int16_t y1);
int16_t brd_set_origin(int16_t x, int16_t y);
int16_t brd_set_zoom(int16_t zx, int16_t zy);
int16_t brd_set_view(int16_t x0, int16_t y0, int16_t x1, int16_t y1);
int16_t brd_set_cursor_pos(int16_t x, int16_t y);
int16_t brd_set_cursor(int16_t slot, int16_t mode);
int16_t brd_fill_rect(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t c0, int16_t c1,
                      int16_t c2);

// Pixel transfer.
int16_t brd_transfer_control(uint16_t value);
int16_t brd_write_rows(const void* pixels, int16_t x, int16_t y, int16_t width, int16_t rows,
                       int16_t format);
int16_t brd_read_rows(void* pixels, int16_t x, int16_t y, int16_t width, int16_t rows,
                      int16_t format);
