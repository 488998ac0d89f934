// The board's monitor as a window on the desktop (SDL2, loaded on first use by
// host/libraries.cpp): the screen scaled to fill the window at its shape's
// aspect (sharp: whole blocks of pixels blended at their edges) or by whole
// multiples, square or in the PC-98 monitor's taller shape, in a window or
// full screen, and the window's keys and mouse wheel as PC-98 keys. Every call is made on the
// thread that opened the window. It leaves out sound, and what the keys do (the caller's actions).
#pragma once
#include "machine/host/screen.h"
#include "machine/pc_keys.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pc98::host {

// How the screen is scaled to the window's area (PC98_SCALE).
enum class WindowScaling {
    // Filling the area at the shape's aspect: each board pixel a block of
    // whole pixels, of one size or one more, the blocks' edges blended.
    Sharp,
    // The largest whole multiple that fits, centred on black (finer only
    // where the area is smaller than the shape).
    Integer,
};

struct WindowOptions {
    std::string title = "MIRAVU"; // the program's name in the title
    // The board's state in the title also while it shows its picture (a
    // watcher's window; the program's says it only when it shows none).
    bool state_always = false;
    MonitorAspect aspect = MonitorAspect::Square;
    WindowScaling scaling = WindowScaling::Sharp;
    // The window's size at start in multiples of the shape; 0: the largest
    // whole multiple that fits the display's usable area (smaller than 1x
    // where even that does not fit).
    int scale = 0;
    bool vsync = true; // present at the display's retrace
    // Where the window's keys go: the PC-98 key, pressed or released, with
    // SHIFT and CTRL. Empty for a watcher, whose ESC and q close the window.
    std::function<void(PcKey key, bool down, bool shift, bool ctrl)> key;
    // The break (Ctrl-C in the window).
    std::function<void()> ctrl_break;
    // The window's close button; when empty, closing ends window_step.
    std::function<void()> close;
    // F12: fast-forward on and off, and whether it is on (for the title).
    std::function<void()> fast_forward;
    std::function<bool()> fast_forward_on;
    // Print Screen or Ctrl+F5: save the board's screen; what it returns (where it went,
    // or why not) the title says for two seconds.
    std::function<std::string()> screenshot;
};

// Open the window (initialising SDL's video on the calling thread, which must
// then make every further window call), inside the display's usable area.
// False with a message when there is no display or SDL cannot start.
bool window_open(const WindowOptions& options, std::string* error);
// The picture's name (UTF-8), first in the title; empty: none.
void window_set_name(const std::string& name);
// Words the title shows for two seconds (what a screenshot key did).
void window_note(const std::string& words);
// Take the window's events (keys, wheel, resizes, close) for at most
// timeout_ms and redraw when the source's picture changed, the window was
// exposed or resized. Returns false once the window was asked to close with
// no close action given (a watcher then ends). F11 switches the aspect,
// Alt+Enter full screen, Print Screen and Ctrl+F5 take a screenshot. A display that goes away (its
// server ended or its connection lost) is the window closed: the close action, or the end of a
// watcher; the window is then gone and no call reaches the display again.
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
WindowRect window_fit(int area_w, int area_h, MonitorAspect aspect, WindowScaling scaling);
// The title: the picture's name, the program's, the board's zoom when not
// 1:1 (x2, x1/4), the board's state when it shows no picture (always for a
// watcher), "fast-forward" when on, and for two seconds what a screenshot key
// did.
std::string window_title();
uint32_t window_id(); // SDL's id of the window, 0 when none
void window_close();

// The PC-98 key a window key press stands for, by SDL key code as the host's
// key table (machine/host_keys.h) gives it; nothing for keys the PC-98
// keyboard does not have.
std::optional<PcKey> window_key_for(int sdl_keycode);

// Whether a display server may answer a window (DISPLAY, WAYLAND_DISPLAY or
// SDL_VIDEODRIVER is set).
bool display_server();

} // namespace pc98::host
