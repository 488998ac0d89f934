// The board's monitor as a window on the desktop (SDL2, loaded on first use by
// host/libraries.cpp): the screen scaled to fit, square or in the PC-98
// monitor's taller shape, and the window's keys as PC-98 keys. Every call is
// made on the thread that opened the window. It leaves out full-screen mode,
// sound, and what the keys do (the caller's actions).
#pragma once
#include "machine/host/screen.h"
#include "machine/pc_keys.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pc98::host {

struct WindowOptions {
    std::string title = "MIRAVU"; // the program's name, first in the title
    MonitorAspect aspect = MonitorAspect::Square;
    int scale = 2;     // the window's size at start, in multiples of the shape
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

// The PC-98 key a window key press stands for, by SDL key code; nothing for
// keys the PC-98 keyboard does not have.
std::optional<PcKey> window_key_for(int sdl_keycode);

// Whether a display server may answer a window (DISPLAY, WAYLAND_DISPLAY or
// SDL_VIDEODRIVER is set).
bool display_server();

} // namespace pc98::host
