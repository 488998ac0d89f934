// What shows the board's picture: one of the host's backends
// (machine/host/backend.h), a window on the desktop (SDL2), the terminal's
// alternate screen (libchafa or half-block symbols), or nothing. The
// program's own machine shows it while the program runs (monitor.cpp);
// `veldra monitor` watches a board from another process, read-only
// (monitor_watch.cpp).
#pragma once
#include "machine/host/backend.h"
#include "machine/host/pacing.h"
#include "machine/host/screen.h"
#include "machine/pc_keys.h"
#include "machine/pump.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pc98 {

struct Settings;

// Watch the board named by the settings from this process without driving it:
// in a window, or with terminal set (or without a display server) in the
// terminal. Returns when the window is closed or the terminal watch is ended
// (q, ESC, Ctrl-C); the return value is the process's exit status.
int monitor_watch(const Settings& s, bool terminal);

// The board in the state file at path, watched read-only: looked for again
// every half second while it is missing or has been replaced, and announced
// as shown (VELDRA_TIMING=auto) each time its generation is asked for.
host::MonitorSource monitor_board_source(const std::string& path);

class Console;
namespace veldra {
struct BoardState;
}

// What the monitor asks of the machine's board (machine/veldra/veldra.h): its
// state (nullptr: the machine has no board), which the machine's service has
// settled with the bus before the monitor looks, and the word that a monitor
// shows it.
struct MonitorBoard {
    std::function<const veldra::BoardState*()> state;
    std::function<void()> announce;
};

// Where the window's keys go (the keyboard): a key pressed or released, with
// SHIFT and CTRL; the break (Ctrl-C, the window's close).
struct MonitorKeys {
    std::function<void(PcKey key, bool down, bool shift, bool ctrl)> key;
    std::function<void()> stop;
};

// How a monitor paces its pictures and beats (machine/host/pacing.h).
using host::Announcer;
using host::FramePacer;

// The shape and the scaling the settings give a monitor (PC98_ASPECT,
// PC98_SCALE): every monitor takes them from here.
host::MonitorAspect monitor_aspect(const Settings& s);
host::WindowScaling monitor_scaling(const Settings& s);
// Whether standard input and output are both terminals.
bool monitor_terminals();
// The board's screen at state (nullptr: no board, black) into rgb, and its
// state as a monitor's title says it.
host::MonitorSignal monitor_render(const veldra::BoardState* state, uint8_t* rgb);
// Print Screen: the source's screen (as `veldra snapshot` has it) saved in
// the current directory. The title's words; *saved the file's name, or
// *error why it was not saved.
std::string monitor_save_screen(const host::MonitorSource& source, std::string* saved,
                                std::string* error);

// The machine's own monitor, chosen by PC98_MONITOR at start and served from
// the machine's pump: one backend of the host (machine/host/backend.h), the
// display's (the window), the terminal's or none, which it owns and shows
// the machine's board on.
class Monitor {
  public:
    // The monitor the settings choose for the machine's board slot (none
    // without a board). A window or terminal that was asked for and cannot
    // be had leaves *error saying why.
    // pump: the machine's pump, whose period the monitor sets (how often it
    // wants serving while the program waits), whose sleeps its backend makes
    // and whose fast-forward F12 switches.
    Monitor(const Settings& s, Console& console, Pump& pump, MonitorBoard board, MonitorKeys keys,
            std::string* error);
    // The window closed, the normal screen back.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void serve();
    // The picture's name (UTF-8) for the window's title.
    void set_picture_name(const std::string& name);
    // Print Screen: the board's screen saved in the current directory.
    // Returns what the title says (where it went, or why not).
    std::string screenshot();
    // A machine key pressed (F12, Print Screen, Ctrl+F5 in the terminal; the
    // window's come straight from it): acted on as every backend does.
    void machine_key(MachineKey key);
    // What the machine says on standard error at the end, after the terminal
    // is given back: screenshots that failed, and those saved without a
    // window to say so.
    std::vector<std::string> take_notes();
    // Whether a window shows the board (and takes keys).
    bool window() const { return window_; }
    // The backend in use.
    host::Backend& backend() { return *backend_; }
    // The terminal monitor on the terminal at fd, and its end, which gives
    // the normal screen back.
    void terminal_start(int fd, host::MonitorAspect aspect);
    void terminal_stop();
    // The backend ended (shutdown): none from here on.
    void close();

  private:
    void use(std::unique_ptr<host::Backend> backend);
    host::MachineKeyActions actions();

    Console& console_;
    Pump& pump_;
    MonitorBoard board_;
    MonitorKeys keys_;
    host::MonitorSource source_;
    std::unique_ptr<host::Backend> backend_;
    bool window_ = false;
    std::vector<std::string> notes_;
};

} // namespace pc98
