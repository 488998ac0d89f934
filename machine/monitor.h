// What shows the board's picture: a window on the desktop (SDL2), the
// terminal's alternate screen (libchafa or half-block symbols), or nothing.
// The program's own machine shows it while the program runs; `veldra monitor`
// watches a board from another process, read-only.
#pragma once
#include "machine/host/clock.h"
#include "machine/host/screen.h"
#include "machine/host/terminal_picture.h"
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

// Tell the board that a monitor shows it, so that VELDRA_TIMING=auto paces
// display changes at the retrace; an announcement counts for half a second.
struct Announcer {
    std::chrono::steady_clock::time_point last{};
    template <class F> void beat(F announce) {
        auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(100)) {
            announce();
            last = now;
        }
    }
};

// A monitor's pictures take at most a fifteenth of the host's time: after a
// picture that cost T of processor time to draw (the process's: a window's
// renderer may draw on threads of its own), the next waits at least 14 T (and
// the monitor's own least interval). Pictures are drawn while the program waits
// (for a key, or through a retrace), unless one is overdue, so that a slow
// host (a software-rendered window, a large terminal) shows fewer pictures
// rather than slowing the machine down. A terminal's fine picture at rest
// holds back the next fine picture by its cost, not the quick frames of a
// view that moves again: those wait by their own cost, so a pan begun just
// after the view came to rest shows at once (while the program waits with
// nothing moving only fine pictures are drawn, each at most once).
struct FramePacer {
    uint64_t least_ns;
    uint64_t next_ns = 0;  // the next picture, at the monitor's least interval
    uint64_t share_ns = 0; // the next fine picture that the share alone allows
    static constexpr uint64_t kOverdueNs = 250'000'000;
    uint64_t began_cpu_ns = 0;
    // fine: a terminal's picture at rest, which it draws once after a run of
    // quick ones, as soon as the share allows; idle: the program waits.
    bool due(uint64_t now, bool fine = false, bool idle = false) {
        const uint64_t at = fine ? share_ns : next_ns;
        if (now < at || (!idle && now < at + kOverdueNs)) return false;
        began_cpu_ns = host::process_cpu_ns();
        return true;
    }
    void drew(bool fine = false) {
        const uint64_t cost = host::process_cpu_ns() - began_cpu_ns;
        const uint64_t now = host::now_ns();
        if (fine) {
            share_ns = now + 14 * cost;
            next_ns = now + least_ns;
        } else {
            share_ns = std::max(share_ns, now + 14 * cost);
            next_ns = now + std::max(least_ns, 14 * cost);
        }
    }
};

// The machine's own monitor, chosen by PC98_MONITOR at start and served from
// the machine's pump: the window's events and pictures, or the terminal's
// pictures (at most 20 a second).
class Monitor {
  public:
    // The monitor the settings choose for the machine's board slot (none
    // without a board). A window or terminal that was asked for and cannot
    // be had leaves *error saying why.
    // pump: the machine's pump, whose period the monitor sets (how often it
    // wants serving while the program waits) and whose fast-forward the
    // window's F12 switches.
    Monitor(const Settings& s, Console& console, Pump& pump, MonitorBoard board, MonitorKeys keys,
            std::string* error);
    // The window closed, the normal screen back.
    ~Monitor() { close(); }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void serve();
    // The picture's name (UTF-8) for the window's title.
    void set_picture_name(const std::string& name);
    // Print Screen: the board's screen saved in the current directory (the
    // window's title says where, or why not, for two seconds). Returns what
    // the title says.
    std::string screenshot();
    // What the machine says on standard error at the end, after the terminal
    // is given back: screenshots that failed, and those saved without a
    // window to say so.
    std::vector<std::string> take_notes();
    // Whether a window shows the board (and takes keys).
    bool window() const { return window_up_; }
    // The terminal monitor on the terminal at fd, and its end, which gives
    // the normal screen back.
    void terminal_start(int fd, host::MonitorAspect aspect);
    void terminal_stop();
    // Both ended (shutdown).
    void close();

  private:
    bool open_window(const Settings& s, std::string* error);
    void serve_window();
    void serve_terminal();
    void terminal_look();

    Console& console_;
    Pump& pump_;
    MonitorBoard board_;
    MonitorKeys keys_;

    bool window_up_ = false;
    host::MonitorSource window_source_;
    Announcer window_announcer_;
    FramePacer window_pacer_{0};

    bool terminal_active_ = false;
    int terminal_fd_ = 1;
    uint64_t next_look_ns_ = 0;
    bool looked_text_display_ = true;
    FramePacer terminal_pacer_;
    host::MonitorSource terminal_source_;
    host::TerminalPicture picture_;
    Announcer terminal_announcer_;
    std::string out_;
    std::vector<std::string> notes_;
};

} // namespace pc98
