// The board's monitor: which one shows the picture (PC98_MONITOR: a window
// when a display server answers, else the terminal when standard input and
// output are terminals, else none), the machine's own monitor while the
// program runs, and `veldra monitor`, which watches a board from another
// process. The front-ends are the host's window and terminal picture.
// It leaves out the PC-98's own graphics and text screens: the host terminal
// is the text screen.
#include "machine/monitor.h"
#include "machine/testing.h"

#include "machine/console.h"
#include "machine/dos.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/keyboard.h"
#include "machine/settings.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"
#include "machine/veldra/veldra.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace pc98 {

using namespace host;

namespace {

// --- Where the picture comes from -------------------------------------------------

// The title's words for a board state: its mode and whether it shows the frame.
MonitorSignal signal_of(const veldra::BoardState& state) {
    MonitorSignal m;
    uint16_t power = state.regs.power;
    m.signal = veldra::board_has_signal(state);
    m.picture = m.signal && state.regs.display_mode != 0;
    const char* mode = power == veldra::kRunning      ? "running"
                       : power == veldra::kCompatible ? "compatible"
                                                      : "extended";
    m.state = std::string(mode) +
              (m.signal ? (m.picture ? ", display on" : ", display off") : ", no signal");
    return m;
}

MonitorSignal render_state(const veldra::BoardState* state, uint8_t* rgb) {
    if (!state) {
        memset(rgb, 0, kScreenBytes);
        MonitorSignal m;
        m.state = "no board, no signal";
        return m;
    }
    veldra::render_screen(*state, rgb);
    return signal_of(*state);
}

// The board of this machine, as the machine's own monitor sees it.
MonitorSource own_board_source() {
    MonitorSource s;
    s.generation = [] {
        const veldra::BoardState* state = veldra_live_state();
        return state ? veldra::load_generation(*state) : uint64_t{0};
    };
    s.render = [](uint8_t* rgb) { return render_state(veldra_live_state(), rgb); };
    return s;
}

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

// The board named by the settings, watched read-only from another process.
// The file may not exist yet, or be removed or replaced: it is looked for
// again every half second, and a new board counts as a change.
constexpr int kViewMapping = 1; // the fatal signals' watch slot of a watched board

struct WatchedBoard {
    std::string path;
    std::unique_ptr<veldra::BoardView> view;
    std::chrono::steady_clock::time_point looked{};
    uint64_t epoch = 0;
    Announcer announcer;

    ~WatchedBoard() {
        if (view) host::fatal_signals_watch_mapping(kViewMapping, nullptr, 0, {});
    }
    void refresh() {
        auto now = std::chrono::steady_clock::now();
        if (view && !view->replaced()) return;
        if (now - looked < std::chrono::milliseconds(500) && !view) return;
        looked = now;
        veldra::FileProblem problem;
        std::string message;
        host::fatal_signals_watch_mapping(kViewMapping, nullptr, 0, {});
        view = veldra::BoardView::open(path, &problem, &message);
        // A file cut short under the view is a bus error on the next look:
        // the watcher then ends with a message.
        if (view)
            host::fatal_signals_watch_mapping(kViewMapping, &view->state(), veldra::kStateSize,
                                              "veldra: " + path +
                                                  ": the board's state file was cut short while "
                                                  "shown");
        ++epoch;
    }
    uint64_t generation() {
        refresh();
        if (view) announcer.beat([this] { view->announce_monitor(); });
        return (epoch << 40) ^ (view ? view->generation() : 0);
    }
};

} // namespace

MonitorSource monitor_board_source(const std::string& path) {
    auto board = std::make_shared<WatchedBoard>();
    board->path = path;
    MonitorSource s;
    s.generation = [board] { return board->generation(); };
    s.render = [board](uint8_t* rgb) {
        board->refresh();
        return render_state(board->view ? &board->view->state() : nullptr, rgb);
    };
    return s;
}

namespace {

bool terminals() {
    return is_terminal(0) && is_terminal(1);
}

MonitorAspect settings_aspect() {
    return settings().monitor_aspect_tall ? MonitorAspect::Tall : MonitorAspect::Square;
}

// A monitor's pictures take at most a fifteenth of the host's time: after a
// picture that cost T of processor time to draw (the process's: a window's
// renderer may draw on threads of its own), the next waits at least 14 T (and
// the monitor's own least interval). Pictures are drawn while the program waits
// (for a key, or through a retrace), unless one is overdue, so that a slow
// host (a software-rendered window, a large terminal) shows fewer pictures
// rather than slowing the machine down.
struct FramePacer {
    uint64_t least_ns;
    uint64_t next_ns = 0;
    static constexpr uint64_t kOverdueNs = 250'000'000;
    uint64_t began_cpu_ns = 0;
    bool due(uint64_t now) {
        if (now < next_ns || (!host::serving_idle() && now < next_ns + kOverdueNs)) return false;
        began_cpu_ns = host::process_cpu_ns();
        return true;
    }
    void drew() {
        const uint64_t cost = host::process_cpu_ns() - began_cpu_ns;
        next_ns = host::now_ns() + std::max(least_ns, 14 * cost);
    }
};

// --- The machine's own window --------------------------------------------------------

// The window is served from the machine's pump, on the program's thread: its
// events at every service, a redraw when the board's picture changed.
struct OwnWindow {
    bool up = false;
    MonitorSource source;
    Announcer announcer;
    FramePacer pacer{0};
};
OwnWindow own_window;

void close_own_window() {
    if (!own_window.up) return;
    own_window.up = false;
    window_close();
}

bool open_own_window(std::string* error) {
    WindowOptions o;
    o.title = "MIRAVU";
    o.aspect = settings_aspect();
    // The pump presents the picture itself, at most once a service: waiting
    // for the display's retrace there would hold the program up.
    o.vsync = false;
    o.key = keyboard_host_key;
    o.ctrl_break = keyboard_stop;
    o.close = keyboard_stop; // the STOP key
    o.fast_forward = host::toggle_fast_forward;
    o.fast_forward_on = [] { return host::fast_forward(); };
    if (!window_open(o, error)) return false;
    keyboard_set_window(true);
    own_window.up = true;
    own_window.source = own_board_source();
    host::at_shutdown(close_own_window);
    return true;
}

void serve_own_window() {
    if (!own_window.up) return;
    own_window.announcer.beat(veldra_announce_monitor);
    bool drew = false;
    window_step(own_window.source, 0, own_window.pacer.due(host::now_ns()), &drew);
    if (drew) own_window.pacer.drew();
}

// --- The machine's own terminal picture ------------------------------------------------

// The terminal shows the board's picture on the alternate screen while the
// PC-98's text display is off and the board drives the monitor; the normal
// screen, with what was on it, comes back with the text display, followed by
// the text the program wrote meanwhile. It looks at the board at most 20
// times a second, from the machine's pump.
constexpr uint64_t kTerminalLookNs = 50'000'000;

struct TerminalMonitor {
    FramePacer pacer{kTerminalLookNs};
    bool active = false;
    int fd = 1;
    MonitorSource source;
    TerminalPicture picture;
    Announcer announcer;
    std::string out;
};
TerminalMonitor terminal_monitor;

void terminal_look(TerminalMonitor& m) {
    const veldra::BoardState* state = veldra_live_state();
    bool want = state && veldra::board_has_signal(*state) && !machine().console().text_display();
    if (want != screen_shown()) {
        if (want)
            screen_enter(m.fd);
        else
            screen_leave();
        m.picture.reset();
    }
    if (!screen_shown()) return;
    m.announcer.beat(veldra_announce_monitor);
    if (m.picture.draw(m.fd, m.source, m.out)) screen_write(m.out);
}

void serve_terminal_monitor() {
    TerminalMonitor& m = terminal_monitor;
    if (!m.active) return;
    if (!m.pacer.due(host::now_ns())) return;
    terminal_look(m);
    m.pacer.drew();
}

} // namespace

void monitor_terminal_stop() {
    TerminalMonitor& m = terminal_monitor;
    if (!m.active) return;
    m.active = false;
    screen_leave();
}

void monitor_terminal_start(int fd) {
    monitor_terminal_stop();
    TerminalMonitor& m = terminal_monitor;
    m.fd = fd;
    m.source = own_board_source();
    m.picture = TerminalPicture{};
    m.picture.caps = terminal_detect(nullptr);
    m.picture.aspect = settings_aspect();
    m.pacer.next_ns = 0;
    m.active = true;
    host::set_service_period(kTerminalLookNs);
}

// --- The machine's monitor -------------------------------------------------------------

void monitor_serve() {
    serve_own_window();
    serve_terminal_monitor();
}

std::string monitor_install() {
    const Settings& s = settings();
    close_own_window();
    host::set_service_period(0);
    if (!s.board_present || s.monitor == MonitorKind::None) return {};
    MonitorKind kind = s.monitor;
    if (kind == MonitorKind::Window || (kind == MonitorKind::Auto && display_server())) {
        std::string error;
        if (open_own_window(&error)) {
            // The window's events are taken at least 60 times a second.
            host::set_service_period(host::kServeIntervalNs);
            return {};
        }
        if (kind == MonitorKind::Window) return "PC98_MONITOR: cannot open a window: " + error;
    }
    if (kind == MonitorKind::Terminal || (kind == MonitorKind::Auto && terminals())) {
        if (!is_terminal(1)) {
            if (kind == MonitorKind::Terminal)
                return "PC98_MONITOR: standard output is not a terminal";
            return {};
        }
        monitor_terminal_start(1);
        host::at_shutdown(monitor_terminal_stop);
    }
    return {};
}

// --- veldra monitor ---------------------------------------------------------------------

namespace {

volatile sig_atomic_t watch_stop = 0;

void watch_on_stop(int) {
    watch_stop = 1;
}

int watch_terminal(const MonitorSource& source) {
    if (!is_terminal(1)) {
        fprintf(stderr, "veldra monitor: standard output is not a terminal\n");
        return 1;
    }
    watch_stop = 0;
    host::break_signals_install(watch_on_stop);
    const bool keys = keys_open(0);
    screen_enter(1);
    screen_write("\x1b[?25l");
    cursor_hidden(1, true);

    TerminalPicture picture;
    picture.caps = terminal_detect(nullptr);
    picture.aspect = settings_aspect();
    picture.no_signal_card = true;
    std::string out;
    while (!watch_stop) {
        if (picture.draw(1, source, out)) screen_write(out);
        // Keys: q or ESC end the watch. At most about 20 pictures a second.
        if (!keys) {
            host::wait_input(-1, 50);
            continue;
        }
        char c[16];
        if (!host::wait_input(0, 50)) continue;
        ssize_t n = keys_read(c, sizeof c);
        for (ssize_t i = 0; i < n; ++i)
            if (c[i] == 'q' || c[i] == 'Q' || c[i] == '\x1b') watch_stop = 1;
    }
    give_back();
    return 0;
}

} // namespace

int monitor_watch(bool terminal) {
    host::fatal_signals_install();
    MonitorSource source = monitor_board_source(settings().board_path);
    if (!terminal && display_server()) {
        WindowOptions o;
        o.title = "veldra monitor";
        o.aspect = settings_aspect();
        std::string error;
        if (window_open(o, &error)) {
            while (window_step(source, 17)) {
            }
            window_close();
            return 0;
        }
        fprintf(stderr, "veldra monitor: cannot open a window: %s\n", error.c_str());
        if (!terminals()) return 1;
    }
    return watch_terminal(source);
}

} // namespace pc98
