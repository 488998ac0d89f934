// The host as the machine's monitor meets it: one backend at a time shows the
// board's screen (a window on the desktop, the terminal's alternate screen, a
// page's canvas, or nothing), gives the keys typed at it, makes the machine's
// sleeps, and sounds the beep. The monitor (machine/monitor.h) owns the
// backend the settings choose, and serves it from the machine's pump on the
// program's one thread.
//
// Each backend is one file that implements the class below and defines its
// factory declared here; CMake chooses the files (machine/CMakeLists.txt):
//
//   none      host/backend_none.cpp       every build
//   terminal  host/terminal_backend.cpp   every build
//   display   host/window_sdl.cpp         the window (SDL2 found)
//             host/window_none.cpp        no window (built without SDL2)
//             web/page_backend.cpp        the page's canvas (the web build)
//
// The display backend is the one PC98_MONITOR=window (or auto, where
// display_available() says so) asks for: the window natively, the page in a
// browser. The keys a backend takes go through the host's key table
// (machine/host_keys.h): a PC-98 key to keys.key, a machine key (F11, F12,
// Print Screen, Ctrl+F5, Alt+Enter) to the one dispatcher
// (machine_key_dispatch) with options.actions. The terminal's keys come with
// its bytes, which the keyboard decodes: it hands the machine keys to the
// monitor, which dispatches them to its backend the same way. Left out:
// sound beyond the beep, the mouse beyond the wheel.
#pragma once
#include "machine/host/screen.h"
#include "machine/host/terminal.h"
#include "machine/host_keys.h"
#include "machine/pc_keys.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pc98::host {

// How the screen is scaled to a backend's area (PC98_SCALE).
enum class WindowScaling {
    // Filling the area at the shape's aspect: each board pixel a block of
    // whole pixels, of one size or one more, the blocks' edges blended.
    Sharp,
    // The largest whole multiple that fits, centred on black (finer only
    // where the area is smaller than the shape).
    Integer,
};

// Where a backend's keys go.
struct BackendKeys {
    // A PC-98 key pressed (again while held: a repeat) or released, with
    // SHIFT and CTRL. Empty for a watcher, whose ESC and q close it.
    std::function<void(PcKey key, bool down, bool shift, bool ctrl)> key;
    // The break: Ctrl-C typed at the backend.
    std::function<void()> stop;
    // The close of the window (or page); when empty, a close ends serve().
    std::function<void()> close;
};

// What the machine keys that are not the display's own do (empty: nothing):
// fast-forward, and the board's screen saved, whose words (where it went, or
// why not) the title shows for two seconds.
struct MachineKeyActions {
    std::function<void()> fast_forward;
    std::function<std::string()> screenshot;
};

// What a backend shows, and how.
struct BackendOptions {
    std::string title = "MIRAVU"; // the program's name in the title
    // The board's state in the title also while it shows its picture (a
    // watcher's; the program's says it only when it shows none).
    bool state_always = false;
    MonitorAspect aspect = MonitorAspect::Square;
    WindowScaling scaling = WindowScaling::Sharp;
    // The size at start in multiples of the shape; 0: the largest whole
    // multiple that fits the display's usable area.
    int scale = 0;
    bool vsync = true; // present at the display's retrace
    BackendKeys keys;
    MachineKeyActions actions;
    // Whether fast-forward is on (the title says so).
    std::function<bool()> fast_forward_on;
};

// One service of a backend.
struct BackendService {
    const MonitorSource& source;
    // How long the backend may wait for its events (0: take what is there).
    int timeout_ms = 0;
    // The program waits (for a key, or through a retrace): pictures may take
    // their time. Otherwise one is drawn only when overdue.
    bool idle = false;
    // Pictures paced to a fifteenth of the host's time (FramePacer); false:
    // one at every service where the picture changed (a watcher).
    bool paced = true;
};

class Backend {
  public:
    virtual ~Backend() = default;
    // "none", "terminal", "window", "page": what the backend is.
    virtual const char* name() const = 0;

    // Take the events that came (keys to options.keys, resizes, the close),
    // and draw the source's picture when it changed or the backend needs it
    // drawn. False once the backend has closed for good (a watcher ends).
    // *drew, when given, says whether a picture was drawn.
    virtual bool serve(const BackendService& service, bool* drew = nullptr) = 0;
    // How long the program may wait between services while nothing else
    // happens (the pump's period), as of the last service; 0: for ever.
    virtual uint64_t period_ns() const = 0;
    // Whether the board's picture is on show (the board then hears that a
    // monitor shows it, source.announce).
    virtual bool showing() const = 0;

    // The picture's name (UTF-8), first in the title; words the title shows
    // for two seconds (what a screenshot key did). Nothing where there is no
    // title.
    virtual void set_name(const std::string&) {}
    virtual void note(const std::string&) {}
    // The display's own machine keys: F11 (the square or the tall shape)
    // and Alt+Enter (full screen and back). Nothing where they mean nothing.
    virtual void toggle_aspect() {}
    virtual void toggle_full_screen() {}
    // What the backend shows, read back: width x height RGB; false where it
    // cannot be read.
    virtual bool read_back(std::string& rgb, int* width, int* height);

    // The machine's sleeps: until the monotonic time until_ns (host/clock.h),
    // and until fd (none when negative) has input or timeout_ms passes
    // (negative: no limit; true when fd has input). Both end early at a wake
    // (host::wake(), host::wake_blocked(): the break, fast-forward). A
    // backend on a host with one thread (the page) yields to it here; the
    // defaults are the native host's.
    virtual void nap_until(uint64_t until_ns);
    virtual bool wait_input(int fd, int timeout_ms);
    // A BEL the program wrote to the console (Console::set_beep, set by the
    // machine): the beep. The BEL still goes out with the console's text, so
    // the default does nothing (a terminal beeps itself).
    virtual void beep() {}
};

// The backend that shows nothing and takes no keys.
std::unique_ptr<Backend> make_none_backend();

// The display's backend (the window, or the page): false-y with *error
// saying why when it cannot be had (no display server, no window support).
std::unique_ptr<Backend> make_display_backend(const BackendOptions& options, std::string* error);
// Whether a display may answer (DISPLAY, WAYLAND_DISPLAY or SDL_VIDEODRIVER
// set; always in a page), so that PC98_MONITOR=auto asks for it first.
bool display_available();

// The terminal's backend on the terminal at fd: the board's picture on the
// alternate screen while wanted() says so (the PC-98's text display off and
// the board driving the monitor), the normal screen otherwise. Its keys come
// with the terminal's bytes, which the keyboard reads (machine/keyboard.h).
// replies: what the terminal answered of its graphics (host/terminal.h).
struct TerminalBackendOptions {
    int fd = 1;
    MonitorAspect aspect = MonitorAspect::Square;
    TerminalReplies replies;
    std::function<bool()> wanted;
};
std::unique_ptr<Backend> make_terminal_backend(const TerminalBackendOptions& options);

// A machine key pressed (never repeated, never a PC-98 key), acted on as
// every backend does: fast-forward and the screenshot by the actions, the
// aspect and full screen by the backend, the screenshot's words to its title.
void machine_key_dispatch(MachineKey key, Backend& backend, const MachineKeyActions& actions);

} // namespace pc98::host
