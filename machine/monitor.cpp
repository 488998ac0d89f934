// The board's monitor: which one shows the picture (PC98_MONITOR: a window
// when a display server answers, else the terminal when standard input and
// output are terminals, else none), the machine's own monitor while the
// program runs, and `veldra monitor`, which watches a board from another
// process. The front-ends are the host's window and terminal picture.
// It leaves out the PC-98's own graphics and text screens: the host terminal
// is the text screen.
#include "machine/monitor.h"

#include "machine/console.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/screenshot.h"
#include "machine/settings.h"
#include "machine/terminal_keys.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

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
    m.zoom_x = veldra::zoom_step(state.regs.zoom_x).factor;
    m.zoom_y = veldra::zoom_step(state.regs.zoom_y).factor;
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

// The board in a machine's board slot, as the machine's own monitor sees it.
MonitorSource own_board_source(const MonitorBoard& board) {
    MonitorSource s;
    s.generation = [&board] {
        const veldra::BoardState* state = board.state();
        return state ? veldra::load_generation(*state) : uint64_t{0};
    };
    s.render = [&board](uint8_t* rgb) { return render_state(board.state(), rgb); };
    return s;
}

// The board named by the settings, watched read-only from another process.
// The file may not exist yet, or be removed or replaced: it is looked for
// again every half second, and a new board counts as a change.
// The fatal signals' watch slots of a watched board: its state, and the
// header the announcements write through (a mapping of its own).
constexpr int kViewMapping = 1;
constexpr int kBeatMapping = 2;

struct WatchedBoard {
    std::string path;
    std::unique_ptr<veldra::BoardView> view;
    std::chrono::steady_clock::time_point looked{};
    uint64_t epoch = 0;
    Announcer announcer;

    ~WatchedBoard() { unwatch(); }
    std::string cut_message() const {
        return "veldra: " + path + ": the board's state file was cut short while shown";
    }
    void unwatch() {
        host::fatal_signals_watch_mapping(kViewMapping, nullptr, 0, {});
        host::fatal_signals_watch_mapping(kBeatMapping, nullptr, 0, {});
    }
    void refresh() {
        auto now = std::chrono::steady_clock::now();
        if (view && !view->replaced()) return;
        if (now - looked < std::chrono::milliseconds(500) && !view) return;
        looked = now;
        veldra::FileProblem problem;
        std::string message;
        unwatch();
        view = veldra::BoardView::open(path, &problem, &message);
        // A file cut short under the view is a bus error on the next look:
        // the watcher then ends with a message.
        if (view)
            host::fatal_signals_watch_mapping(kViewMapping, &view->state(), veldra::kStateSize,
                                              cut_message());
        ++epoch;
    }
    uint64_t generation() {
        refresh();
        if (view)
            announcer.beat([this] {
                const bool first = !view->beat_mapping();
                view->announce_monitor();
                if (first && view->beat_mapping())
                    host::fatal_signals_watch_mapping(kBeatMapping, view->beat_mapping(),
                                                      sizeof(veldra::Header), cut_message());
            });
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

// Print Screen: the source's screen (as `veldra snapshot` has it) saved in
// the current directory. The title's words; *saved the file's name.
std::string save_screen(const MonitorSource& source, std::string* saved, std::string* error) {
    std::vector<uint8_t> rgb(kScreenBytes);
    source.render(rgb.data());
    if (auto path = screenshot_save(rgb.data(), ".", time(nullptr), error)) {
        *saved = *path;
        return "saved " + *path;
    }
    return "screenshot not saved: " + *error;
}

MonitorAspect aspect_of(const Settings& s) {
    return s.monitor_aspect_tall ? MonitorAspect::Tall : MonitorAspect::Square;
}

WindowScaling scaling_of(const Settings& s) {
    return s.monitor_scale_integer ? WindowScaling::Integer : WindowScaling::Sharp;
}

} // namespace

// --- The machine's own window --------------------------------------------------------

// The window is served from the machine's pump, on the program's thread: its
// events at every service, a redraw when the board's picture changed.
bool Monitor::open_window(const Settings& s, std::string* error) {
    WindowOptions o;
    o.title = "MIRAVU";
    o.aspect = aspect_of(s);
    o.scaling = scaling_of(s);
    // The pump presents the picture itself, at most once a service: waiting
    // for the display's retrace there would hold the program up.
    o.vsync = false;
    o.key = keys_.key;
    o.ctrl_break = keys_.stop;
    o.close = keys_.stop; // the STOP key
    o.fast_forward = [this] { pump_.toggle_fast_forward(); };
    o.fast_forward_on = [this] { return pump_.fast_forward(); };
    o.screenshot = [this] { return screenshot(); };
    if (!window_open(o, error)) return false;
    window_up_ = true;
    window_source_ = own_board_source(board_);
    return true;
}

void Monitor::serve_window() {
    if (!window_up_) return;
    window_announcer_.beat([this] { board_.announce(); });
    bool drew = false;
    window_step(window_source_, 0, window_pacer_.due(host::now_ns(), false, pump_.serving_idle()),
                &drew);
    if (drew) window_pacer_.drew();
}

// --- The machine's own terminal picture ------------------------------------------------

// The terminal shows the board's picture on the alternate screen while the
// PC-98's text display is off and the board drives the monitor; the normal
// screen, with what was on it, comes back with the text display, followed by
// the text the program wrote meanwhile. From the machine's pump it looks
// whether the picture shows 20 times a second and at once when the text
// display has changed, and draws the picture as the pacer lets: a quick
// frame of each change while it moves (at most 20 a second), and the fine
// picture once it has come to rest. While the picture shows, the board hears
// so at every service: a look and an announcement cost next to nothing, so
// neither waits for the drawing (a busy program, such as a load, leaves the
// pacer no time to draw at all).
constexpr uint64_t kTerminalLookNs = 50'000'000;

void Monitor::terminal_look() {
    const veldra::BoardState* state = board_.state();
    looked_text_display_ = console_.text_display();
    bool want = state && veldra::board_has_signal(*state) && !looked_text_display_;
    if (want == screen_shown()) return;
    if (want)
        screen_enter(terminal_fd_, terminal_graphics_end(picture_.caps));
    else
        screen_leave();
    picture_.reset();
}

void Monitor::serve_terminal() {
    if (!terminal_active_) return;
    const uint64_t now = host::now_ns();
    if (now >= next_look_ns_ || console_.text_display() != looked_text_display_) {
        terminal_look();
        next_look_ns_ = now + kTerminalLookNs;
    }
    if (!screen_shown()) return;
    terminal_announcer_.beat([this] { board_.announce(); });
    // A quick frame of a moving picture comes at most 20 times a second, the
    // picture at rest as soon as the pacer's share allows.
    const TerminalPicture::Need need = picture_.need(terminal_fd_, terminal_source_);
    // While the program waits, the next service comes when the picture at
    // rest is due, else within 1/60 s while a frame waits for the pacer, else
    // (nothing to draw) in 50 ms.
    const uint64_t rest = picture_.rest_due_ns();
    pump_.set_period(rest > now
                         ? std::clamp<uint64_t>(rest - now, 1'000'000, Pump::kServeIntervalNs)
                     : need != TerminalPicture::Need::Nothing ? Pump::kServeIntervalNs
                                                              : kTerminalLookNs);
    if (need == TerminalPicture::Need::Nothing ||
        !terminal_pacer_.due(now, need == TerminalPicture::Need::Rest, pump_.serving_idle()))
        return;
    picture_.draw(need, terminal_source_, out_);
    screen_write(out_);
    terminal_pacer_.drew(need == TerminalPicture::Need::Rest);
}

void Monitor::terminal_stop() {
    if (!terminal_active_) return;
    terminal_active_ = false;
    screen_leave();
}

void Monitor::terminal_start(int fd, MonitorAspect aspect) {
    terminal_stop();
    terminal_fd_ = fd;
    terminal_source_ = own_board_source(board_);
    picture_ = TerminalPicture{};
    picture_.caps = terminal_detect(nullptr, keys_replies());
    picture_.aspect = aspect;
    terminal_pacer_ = FramePacer{kTerminalLookNs};
    next_look_ns_ = 0;
    terminal_active_ = true;
    pump_.set_period(kTerminalLookNs);
}

// --- The machine's monitor -------------------------------------------------------------

Monitor::Monitor(const Settings& s, Console& console, Pump& pump, MonitorBoard board,
                 MonitorKeys keys, std::string* error)
    : console_(console), pump_(pump), board_(std::move(board)),
      keys_(std::move(keys)), terminal_pacer_{kTerminalLookNs} {
    pump_.set_period(0);
    if (!s.board_present || s.monitor == MonitorKind::None) return;
    MonitorKind kind = s.monitor;
    if (kind == MonitorKind::Window || (kind == MonitorKind::Auto && display_server())) {
        std::string message;
        if (open_window(s, &message)) {
            // The window's events are taken at least 60 times a second.
            pump_.set_period(Pump::kServeIntervalNs);
            return;
        }
        if (kind == MonitorKind::Window) {
            *error = "PC98_MONITOR: cannot open a window: " + message;
            return;
        }
    }
    if (kind == MonitorKind::Terminal || (kind == MonitorKind::Auto && terminals())) {
        if (!is_terminal(1)) {
            if (kind == MonitorKind::Terminal)
                *error = "PC98_MONITOR: standard output is not a terminal";
            return;
        }
        terminal_start(1, aspect_of(s));
    }
}

void Monitor::serve() {
    serve_window();
    serve_terminal();
}

void Monitor::set_picture_name(const std::string& name) {
    if (window_up_) window_set_name(name);
}

std::string Monitor::screenshot() {
    if (!board_.state()) return "no board";
    std::string saved, error;
    std::string words = save_screen(own_board_source(board_), &saved, &error);
    if (saved.empty())
        notes_.push_back("miravu: the board's screen was not saved: " + error);
    else if (!window_up_)
        notes_.push_back("miravu: the board's screen saved as " + saved);
    if (window_up_) window_note(words);
    return words;
}

std::vector<std::string> Monitor::take_notes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

void Monitor::close() {
    if (window_up_) {
        window_up_ = false;
        window_close();
    }
    terminal_stop();
}

// --- veldra monitor ---------------------------------------------------------------------

namespace {

volatile sig_atomic_t watch_stop = 0;

void watch_on_stop(int) {
    watch_stop = 1;
}

// The terminal's answers of its graphics, asked as the keyboard asks them;
// q or ESC typed meanwhile end the watch.
TerminalReplies watch_ask() {
    using Clock = std::chrono::steady_clock;
    TerminalDecoder d;
    auto ask = [&d](std::string_view questions) {
        keys_query(
            questions, [&d](const char* bytes, size_t n) { d.feed(bytes, n, Clock::now()); },
            [&d] { return d.device_reply; });
    };
    ask(kAskDevice);
    if (const std::string again = d.follow_up(false); !again.empty()) ask(again);
    for (const HostKeyEvent& e : d.take(Clock::now() + TerminalDecoder::ESCAPE_DELAY))
        if (e.key == PcKey::Q || e.key == PcKey::Esc) watch_stop = 1;
    return d.replies();
}

int watch_terminal(const MonitorSource& source, MonitorAspect aspect) {
    if (!is_terminal(1)) {
        fprintf(stderr, "veldra monitor: standard output is not a terminal\n");
        return 1;
    }
    watch_stop = 0;
    host::break_signals_install(watch_on_stop);
    const bool keys = keys_open(0);
    TerminalPicture picture;
    picture.caps = terminal_detect(nullptr, keys ? watch_ask() : TerminalReplies{});
    picture.aspect = aspect;
    picture.no_signal_card = true;
    cursor_hidden(1, true);

    std::string out;
    uint64_t next_quick_ns = 0;
    while (!watch_stop) {
        // The job stopped (Ctrl-Z) gave the terminal back; continued, the
        // terminal is taken again, and the picture drawn afresh on the
        // alternate screen.
        host::take_again();
        if (!screen_shown()) {
            screen_enter(1, terminal_graphics_end(picture.caps));
            screen_write("\x1b[?25l");
            picture.reset();
        }
        // At most 20 quick frames a second; the picture at rest when it is due.
        uint64_t now = host::now_ns();
        const TerminalPicture::Need need = picture.need(1, source);
        if (need == TerminalPicture::Need::Rest ||
            (need == TerminalPicture::Need::Moving && now >= next_quick_ns)) {
            picture.draw(need, source, out);
            screen_write(out);
            now = host::now_ns();
            next_quick_ns = now + kTerminalLookNs;
        }
        // The next look: in 50 ms, or when a quick frame or the picture at
        // rest is due sooner. Keys: q or ESC end the watch.
        uint64_t wake = now + kTerminalLookNs;
        if (need == TerminalPicture::Need::Moving) wake = std::min(wake, next_quick_ns);
        if (const uint64_t rest = picture.rest_due_ns()) wake = std::min(wake, rest);
        const int wait_ms = static_cast<int>((std::max(wake, now) - now + 999'999) / 1'000'000);
        if (!keys) {
            host::wait_input(-1, wait_ms);
            continue;
        }
        char c[16];
        if (!host::wait_input(0, wait_ms)) continue;
        ssize_t n = keys_read(c, sizeof c);
        for (ssize_t i = 0; i < n; ++i)
            if (c[i] == 'q' || c[i] == 'Q' || c[i] == '\x1b') watch_stop = 1;
    }
    give_back();
    return 0;
}

} // namespace

int monitor_watch(const Settings& s, bool terminal) {
    host::fatal_signals_install();
    // Stopped (Ctrl-Z), the watch gives the terminal back; continued, takes it again.
    host::stop_signals_install();
    MonitorSource source = monitor_board_source(s.board_path);
    if (!terminal && display_server()) {
        WindowOptions o;
        o.title = "veldra monitor";
        o.state_always = true;
        o.aspect = aspect_of(s);
        o.scaling = scaling_of(s);
        std::vector<std::string> failed;
        o.screenshot = [&source, &failed] {
            std::string saved, error;
            std::string words = save_screen(source, &saved, &error);
            if (saved.empty())
                failed.push_back("veldra monitor: the board's screen was not saved: " + error);
            return words;
        };
        std::string error;
        if (window_open(o, &error)) {
            while (window_step(source, 17)) {
            }
            window_close();
            for (const std::string& f : failed) fprintf(stderr, "%s\n", f.c_str());
            return 0;
        }
        fprintf(stderr, "veldra monitor: cannot open a window: %s\n", error.c_str());
        if (!terminals()) return 1;
    }
    return watch_terminal(source, aspect_of(s));
}

} // namespace pc98
