// What shows the board's picture: a window on the desktop (SDL2), the
// terminal's alternate screen (libchafa or half-block symbols), or nothing.
// The program's own machine shows it while the program runs; `veldra monitor`
// watches a board from another process, read-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pc98 {

// Watch the board named by the settings from this process without driving it:
// in a window, or with terminal set (or without a display server) in the
// terminal. Returns when the window is closed or the terminal watch is ended
// (q, ESC, Ctrl-C); the return value is the process's exit status.
int monitor_watch(bool terminal);

// The machine's own monitor, chosen by PC98_MONITOR at start, is served from
// the machine's pump: the window's events and pictures, the terminal's
// pictures (at most 20 a second).
void monitor_serve();

// The machine's terminal monitor on the terminal at fd (monitor_install
// starts it on standard output), and its end, which gives the normal screen
// back (a shutdown action; safe from a fatal signal's handler).
void monitor_terminal_start(int fd);
void monitor_terminal_stop();

// The console's output while the terminal shows the board's picture on its
// alternate screen: the text is held (as the PC-98 keeps its text screen
// while the text display is off) and written when the normal screen comes
// back; beeps and the cursor's on/off pass at once. Returns false when the
// terminal shows no picture: the caller writes the bytes itself.
bool monitor_hold_text(const char* bytes, size_t n);

// Terminal modes that the keyboard set on the normal screen and that a
// terminal keeps per screen (the kitty keyboard protocol's flags): the
// monitor sets them again on the alternate screen (enter, after switching to
// it) and takes them off before it switches back (leave). Empty: none.
void monitor_set_screen_modes(const char* enter, const char* leave);

// ---------------------------------------------------------------------------
// The pieces the monitors are built from (also used by tests and benchmarks).

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 400;
constexpr size_t kScreenBytes = size_t{kScreenWidth} * kScreenHeight * 3;

// The board as a monitor sees it at one moment.
struct MonitorSignal {
    bool signal = false;  // the board drives the monitor (powered, extended mode)
    bool picture = false; // and its display is on, showing the frame
    std::string state;    // for a title: "extended, display off", "no signal"
};

// Where a monitor takes its picture from.
struct MonitorSource {
    // Changes whenever what the board shows may have changed; cheap to call.
    std::function<uint64_t()> generation;
    // The board's 640 x 400 RGB screen into rgb (kScreenBytes) and its state.
    // Without a signal the screen is left black.
    std::function<MonitorSignal(uint8_t* rgb)> render;
};

// The board in the state file at path, watched read-only: looked for again
// every half second while it is missing or has been replaced, and announced
// as shown (VELDRA_TIMING=auto) each time its generation is asked for.
MonitorSource monitor_board_source(const std::string& path);

// The screen's shape on a monitor: square pixels (640 x 400), or the PC-98
// monitor's taller pixels (the 640 x 400 screen drawn in a 640 x 480 shape).
enum class MonitorAspect { Square, Tall };
int monitor_shape_height(MonitorAspect aspect); // 400 or 480 for a width of 640

// Paint "NO SIGNAL" into a black screen, as a monitor without a picture shows.
void monitor_paint_no_signal(uint8_t* rgb);

// --- The window (SDL2) ---------------------------------------------------------

struct WindowOptions {
    std::string title = "MIRAVU"; // the program's name, first in the title
    MonitorAspect aspect = MonitorAspect::Square;
    int scale = 2;     // the window's size at start, in multiples of the shape
    bool vsync = true; // present at the display's retrace
    // Where the window's keys go: the PC-98 key's scan code, pressed or
    // released, with SHIFT and CTRL. Empty for a watcher, whose ESC and q
    // close the window.
    std::function<void(int scan, bool down, bool shift, bool ctrl)> key;
    // The break (Ctrl-C in the window).
    std::function<void()> ctrl_break;
    // The window's close button; when empty, closing ends window_step.
    std::function<void()> close;
    // F12: fast-forward on and off, and whether it is on (for the title).
    std::function<void()> fast_forward;
    std::function<bool()> fast_forward_on;
};

// Open the window (initialising SDL's video on the calling thread, which must
// then make every further window call). False with a message when there is no
// display or SDL cannot start.
bool window_open(const WindowOptions& options, std::string* error);
// Take the window's events (keys, resizes, close) for at most timeout_ms and
// redraw when the source's picture changed, the window was exposed or
// resized. Returns false once the window was asked to close with no close
// action given (a watcher then ends). F11 switches the aspect.
// With may_draw false only the events are taken (a redraw due waits for a
// later step); *drew says whether the step drew.
bool window_step(const MonitorSource& source, int timeout_ms, bool may_draw = true,
                 bool* drew = nullptr);
// Draw now, whatever changed.
void window_redraw(const MonitorSource& source);
// What the window shows, read back from its renderer: width x height RGB.
bool window_read_back(std::string& rgb, int* width, int* height);
// The placement of the screen inside the window's drawable area.
struct WindowRect {
    int x, y, w, h;
};
WindowRect window_fit(int area_w, int area_h, MonitorAspect aspect);
std::string window_title();
uint32_t window_id(); // SDL's id of the window, 0 when none
void window_close();

// The PC-98 key a window key press stands for, by SDL key code; false for
// keys the PC-98 keyboard does not have.
// Returns the PC-98 key's scan code (0x00-0x7F), or -1.
int window_key_for(int sdl_keycode);

// --- The terminal (alternate screen) --------------------------------------------

enum class TerminalPixels { HalfBlocks, ChafaSymbols, Sixel, Kitty };
const char* terminal_pixels_name(TerminalPixels pixels);

struct TerminalCaps {
    TerminalPixels pixels = TerminalPixels::HalfBlocks;
    bool truecolor = true; // 24-bit colours, else the 256-colour palette
};
// What the terminal can show, detected from the environment as libchafa's
// terminal database does (TERM, COLORTERM, KITTY_WINDOW_ID, ...). envp:
// nullptr for this process's environment.
TerminalCaps terminal_detect(const char* const* envp);

struct TerminalSize {
    int cols = 80, rows = 24;
    int cell_w = 0, cell_h = 0; // pixels per cell, 0 when the terminal does not say
};
TerminalSize terminal_size(int fd);

// Where the screen goes: a block of cells, centred, that keeps the screen's
// shape; pixel images leave the last line free so the terminal never scrolls.
// The block is at most kTerminalMaxCols x kTerminalMaxRows cells, whatever
// size the terminal reports: one cell per screen pixel across, two screen
// lines per cell down already show every pixel.
constexpr int kTerminalMaxCols = 640, kTerminalMaxRows = 200;
struct TerminalLayout {
    int col = 0, row = 0;         // top-left cell, 0-based
    int cols = 0, rows = 0;       // cells covered
    int pixel_w = 0, pixel_h = 0; // pixel images: their size in pixels
};
TerminalLayout terminal_layout(const TerminalSize& size, const TerminalCaps& caps,
                               MonitorAspect aspect);

// One whole frame for the terminal: the screen drawn at the layout (cursor
// positioned for each line, colours reset afterwards). out is replaced.
void terminal_encode(const uint8_t* rgb, const TerminalLayout& layout, const TerminalCaps& caps,
                     std::string& out);
// The words "no signal" centred in the terminal, on a cleared screen.
void terminal_encode_no_signal(const TerminalSize& size, std::string& out);

// Byte strings that take and give back the alternate screen.
extern const char kTerminalEnter[]; // alternate screen on, cleared
extern const char kTerminalLeave[]; // images deleted, normal screen back

} // namespace pc98
