// MIRAVU: the viewer's shared globals, one block cleared at start, and the
// operations of its modules.
#pragma once
#include <cstdint>

// Size of the loader's row buffer: whole image rows, and later one row of
// scratch for the EMS exchange.
constexpr int LINE_BUFFER_SIZE = 30720;

struct viewer_globals {
    // Settings, from the options (start.cpp).
    int16_t image_width;
    int16_t image_height;
    int16_t width_limit;
    int16_t clear_mode;
    int16_t ems_mode;
    int16_t exit_mode;
    int16_t wait_for_keys;
    char image_path[128];
    // Frame layout and the part of the image shown (frame_layout.cpp).
    int16_t frame_width;
    int16_t frame_rows;
    int16_t shown_width;
    int16_t shown_height;
    int16_t first_board_row;
    // EMS row store (ems_store.cpp).
    int16_t ems_handle;
    uint16_t ems_frame_segment;
    int16_t ems_pages;
    int16_t ems_rows_reachable;
    // Buffers and handles.
    int16_t image_file;
    uint8_t line_buffer[LINE_BUFFER_SIZE];
};

extern viewer_globals viewer;

// The globals under their own names.
inline int16_t& image_width = viewer.image_width;
inline int16_t& image_height = viewer.image_height;
inline int16_t& width_limit = viewer.width_limit;
inline int16_t& clear_mode = viewer.clear_mode;
inline int16_t& ems_mode = viewer.ems_mode;
inline int16_t& exit_mode = viewer.exit_mode;
inline int16_t& wait_for_keys = viewer.wait_for_keys;
inline char (&image_path)[128] = viewer.image_path;
inline int16_t& frame_width = viewer.frame_width;
inline int16_t& frame_rows = viewer.frame_rows;
inline int16_t& shown_width = viewer.shown_width;
inline int16_t& shown_height = viewer.shown_height;
inline int16_t& first_board_row = viewer.first_board_row;
inline int16_t& ems_handle = viewer.ems_handle;
inline uint16_t& ems_frame_segment = viewer.ems_frame_segment;
inline int16_t& ems_pages = viewer.ems_pages;
inline int16_t& ems_rows_reachable = viewer.ems_rows_reachable;
inline int16_t& image_file = viewer.image_file;
inline uint8_t (&line_buffer)[LINE_BUFFER_SIZE] = viewer.line_buffer;

// start.cpp: the entry point and the ways out.
int miravu_main(int argc, char** argv);
void clear_globals();
void print_banner();
void print_usage();
void restore_console();
void break_handler(int sig);
void leave_board_mode();
// Read a decimal number as sscanf's "%d" does (leading blanks, a sign, the
// digits) into *value: 1 when one was read, 0 when none could be or it does
// not fit 16 bits (*value then unchanged). *end is set after what was read.
int16_t scan_int16(const char* text, int16_t* value, const char** end);

// console.cpp: the PC-98 console and its special keys.
struct key_entry {
    uint16_t selector;
    uint8_t viewer_definition[6];
    uint8_t saved_definition[6];
};
constexpr int KEY_TABLE_SIZE = 9;
extern key_entry key_table[KEY_TABLE_SIZE];
void get_key_definition(uint16_t selector, uint8_t* definition);
void set_key_definition(uint16_t selector, const uint8_t* definition);
void save_key_table();
void console_enter();
void console_leave();
void drain_keys();
void text_display_on();
void text_display_off();
void graphics_display_off();

// image_file.cpp: the image and its size header.
void open_image();

// frame_layout.cpp: frame layout and board bring-up.
void setup_board();
void clear_frame();

// loader.cpp: streaming the image into the frame.
void load_image();
void load_image_ems();

// ems_store.cpp: the EMS row store.
int16_t ems_open();
void ems_close();
void ems_save_row(int16_t k);
void ems_swap_row(int16_t k);

// view_loop.cpp, view_loop_ems.cpp: the interactive views.
void view_loop();
void view_loop_ems();
