// The board's monitor: which one shows the picture (PC98_MONITOR: a window
// when a display server answers, else the terminal when standard input and
// output are terminals, else none), the machine's own monitor while the
// program runs, and `veldra monitor`, which watches a board from another
// process. The front-ends are the host's window and terminal picture.
// It leaves out the PC-98's own graphics and text screens: the host terminal
// is the text screen.
#include "machine/monitor.h"

#include "machine/console.h"
#include "machine/dos.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/keyboard.h"
#include "machine/settings.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"
#include "machine/veldra/veldra.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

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
    return isatty(0) == 1 && isatty(1) == 1;
}

void sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

MonitorAspect settings_aspect() {
    return settings().monitor_aspect_tall ? MonitorAspect::Tall : MonitorAspect::Square;
}

// --- The machine's own window --------------------------------------------------------

// The window is served from the machine's pump, on the program's thread: its
// events at every service, a redraw when the board's picture changed.
struct OwnWindow {
    bool up = false;
    MonitorSource source;
    Announcer announcer;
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
    window_step(own_window.source, 0);
}

// --- The machine's own terminal picture ------------------------------------------------

// The terminal shows the board's picture on the alternate screen while the
// PC-98's text display is off and the board drives the monitor; the normal
// screen, with what was on it, comes back with the text display, followed by
// the text the program wrote meanwhile. It looks at the board at most 20
// times a second, from the machine's pump.
constexpr uint64_t kTerminalLookNs = 50'000'000;

struct TerminalMonitor {
    bool active = false;
    bool showing = false;
    std::string held;
    int fd = 1;
    MonitorSource source;
    TerminalCaps caps;
    MonitorAspect aspect = MonitorAspect::Square;
    Announcer announcer;
    uint64_t next_look_ns = 0;
    uint64_t shown = 0;
    bool drawn = false;
    TerminalSize size{};
    std::string out;
};
TerminalMonitor terminal_monitor;

// A write of the picture, unless the process is dying of a signal that gives
// the terminal back.
void terminal_put(TerminalMonitor& m, const char* bytes, size_t n) {
    if (!host::terminal_write_begin()) return;
    write_all(m.fd, bytes, n);
    host::terminal_write_end();
}

// Modes the keyboard put on the terminal's normal screen, which the alternate
// screen needs too (a terminal keeps some per screen).
char modes_enter[64], modes_leave[64];

std::string leave_sequence() {
    return std::string(modes_leave) + kTerminalLeave;
}

void terminal_show(TerminalMonitor& m, bool on) {
    if (on) {
        // Kept ready before the screen is taken, for a signal that ends the
        // process meanwhile.
        host::terminal_part_set(host::TerminalPart::Screen, m.fd, leave_sequence());
        std::string enter = std::string(kTerminalEnter) + modes_enter;
        terminal_put(m, enter.data(), enter.size());
        m.showing = true;
        return;
    }
    std::string leave = leave_sequence();
    write_all(m.fd, leave.data(), leave.size());
    host::terminal_part_forget(host::TerminalPart::Screen);
    m.showing = false;
    if (!m.held.empty()) write_all(m.fd, m.held.data(), m.held.size());
    m.held.clear();
}

void terminal_look(TerminalMonitor& m) {
    const veldra::BoardState* state = veldra_live_state();
    bool want = state && veldra::board_has_signal(*state) && !console_text_display();
    if (want != m.showing) {
        terminal_show(m, want);
        m.drawn = false;
        m.size = TerminalSize{0, 0, 0, 0};
    }
    if (!m.showing) return;
    m.announcer.beat(veldra_announce_monitor);
    TerminalSize now = terminal_size(m.fd);
    bool resized = now.cols != m.size.cols || now.rows != m.size.rows ||
                   now.cell_w != m.size.cell_w || now.cell_h != m.size.cell_h;
    uint64_t g = m.source.generation();
    if (!resized && m.drawn && g == m.shown) return;
    static uint8_t rgb[kScreenBytes];
    bool clear = resized && m.size.cols > 0;
    m.size = now;
    m.source.render(rgb);
    terminal_encode(rgb, terminal_layout(m.size, m.caps, m.aspect), m.caps, m.out);
    if (clear) m.out.insert(0, "\x1b[2J");
    terminal_put(m, m.out.data(), m.out.size());
    m.shown = g;
    m.drawn = true;
}

void serve_terminal_monitor() {
    TerminalMonitor& m = terminal_monitor;
    if (!m.active) return;
    const uint64_t now = host::now_ns();
    if (now < m.next_look_ns) return;
    m.next_look_ns = now + kTerminalLookNs;
    terminal_look(m);
}

} // namespace

void monitor_terminal_stop() {
    TerminalMonitor& m = terminal_monitor;
    if (!m.active) return;
    m.active = false;
    if (m.showing) terminal_show(m, false);
    m.held.clear();
}

void monitor_terminal_start(int fd) {
    monitor_terminal_stop();
    TerminalMonitor& m = terminal_monitor;
    m.held.clear();
    m.fd = fd;
    m.source = own_board_source();
    m.caps = terminal_detect(nullptr);
    m.aspect = settings_aspect();
    m.next_look_ns = 0;
    m.drawn = false;
    m.size = TerminalSize{};
    m.active = true;
    host::set_service_period(kTerminalLookNs);
}

// --- The machine's monitor -------------------------------------------------------------

void monitor_set_screen_modes(const char* enter, const char* leave) {
    snprintf(modes_enter, sizeof modes_enter, "%s", enter ? enter : "");
    snprintf(modes_leave, sizeof modes_leave, "%s", leave ? leave : "");
}

bool monitor_hold_text(const char* bytes, size_t n) {
    TerminalMonitor& m = terminal_monitor;
    if (!m.active || !m.showing) return false;
    // Beeps and the cursor's on and off act at once; the rest waits.
    static const char* const at_once[] = {"\a", "\x1b[?25l", "\x1b[?25h"};
    std::string_view rest(bytes, n);
    while (!rest.empty()) {
        bool passed = false;
        for (const char* seq : at_once) {
            size_t len = strlen(seq);
            if (rest.substr(0, len) == seq) {
                write_all(m.fd, seq, len);
                rest.remove_prefix(len);
                passed = true;
                break;
            }
        }
        if (!passed) {
            m.held += rest[0];
            rest.remove_prefix(1);
        }
    }
    return true;
}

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
        if (isatty(1) != 1) {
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
termios watch_saved;
bool watch_saved_valid = false;
const char kWatchLeave[] = "\x1b\\\x1b_Ga=d\x1b\\\x1b[0m\x1b[?1049l\x1b[?25h";

void watch_on_stop(int) {
    watch_stop = 1;
}

int watch_terminal(const MonitorSource& source) {
    if (isatty(1) != 1) {
        fprintf(stderr, "veldra monitor: standard output is not a terminal\n");
        return 1;
    }
    watch_stop = 0;
    host::break_signals_install(watch_on_stop);
    if (isatty(0) == 1 && tcgetattr(0, &watch_saved) == 0) {
        watch_saved_valid = true;
        host::terminal_part_set(host::TerminalPart::Keys, 0, "", &watch_saved);
        termios raw = watch_saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    host::terminal_part_set(host::TerminalPart::Screen, 1, kWatchLeave);
    std::string enter = std::string(kTerminalEnter) + "\x1b[?25l";
    write_all(1, enter.data(), enter.size());

    TerminalCaps caps = terminal_detect(nullptr);
    MonitorAspect aspect = settings_aspect();
    static uint8_t rgb[kScreenBytes];
    std::string out;
    TerminalSize size{};
    uint64_t shown = 0;
    bool drawn = false;
    while (!watch_stop) {
        TerminalSize now = terminal_size(1);
        bool resized = now.cols != size.cols || now.rows != size.rows ||
                       now.cell_w != size.cell_w || now.cell_h != size.cell_h;
        uint64_t g = source.generation();
        if (resized || !drawn || g != shown) {
            size = now;
            MonitorSignal s = source.render(rgb);
            if (s.signal)
                terminal_encode(rgb, terminal_layout(size, caps, aspect), caps, out);
            else
                terminal_encode_no_signal(size, out);
            if (resized && s.signal) out.insert(0, "\x1b[2J");
            write_all(1, out.data(), out.size());
            shown = g;
            drawn = true;
        }
        // Keys: q or ESC end the watch. At most about 20 pictures a second.
        pollfd p{0, POLLIN, 0};
        if (watch_saved_valid && poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char c[16];
            ssize_t n = read(0, c, sizeof c);
            for (ssize_t i = 0; i < n; ++i)
                if (c[i] == 'q' || c[i] == 'Q' || c[i] == '\x1b') watch_stop = 1;
        } else if (!watch_saved_valid) {
            sleep_ms(50);
        }
    }
    host::terminal_give_back();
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
