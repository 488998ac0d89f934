// The board's monitor: which backend of the host shows the picture
// (PC98_MONITOR: the display's, a window, when a display server answers, else
// the terminal's when standard input and output are terminals, else none),
// served from the machine's pump while the program runs. It leaves out the
// PC-98's own graphics and text screens: the host terminal is the text
// screen.
#include "machine/monitor.h"

#include "machine/console.h"
#include "machine/host/terminal.h"
#include "machine/screenshot.h"
#include "machine/settings.h"
#include "machine/terminal_keys.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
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

} // namespace

MonitorSignal monitor_render(const veldra::BoardState* state, uint8_t* rgb) {
    if (!state) {
        memset(rgb, 0, kScreenBytes);
        MonitorSignal m;
        m.state = "no board, no signal";
        return m;
    }
    veldra::render_screen(*state, rgb);
    return signal_of(*state);
}

namespace {

// The board in a machine's board slot, as the machine's own monitor sees it.
MonitorSource own_board_source(const MonitorBoard& board) {
    MonitorSource s;
    s.generation = [&board] {
        const veldra::BoardState* state = board.state();
        return state ? veldra::load_generation(*state) : uint64_t{0};
    };
    s.render = [&board](uint8_t* rgb) { return monitor_render(board.state(), rgb); };
    s.announce = [&board] { board.announce(); };
    return s;
}

} // namespace

MonitorAspect monitor_aspect(const Settings& s) {
    return s.monitor_aspect_tall ? MonitorAspect::Tall : MonitorAspect::Square;
}

WindowScaling monitor_scaling(const Settings& s) {
    return s.monitor_scale_integer ? WindowScaling::Integer : WindowScaling::Sharp;
}

bool monitor_terminals() {
    return is_terminal(0) && is_terminal(1);
}

std::string monitor_save_screen(const MonitorSource& source, std::string* saved,
                                std::string* error) {
    std::vector<uint8_t> rgb(kScreenBytes);
    source.render(rgb.data());
    if (auto path = screenshot_save(rgb.data(), ".", time(nullptr), error)) {
        *saved = *path;
        return "saved " + *path;
    }
    return "screenshot not saved: " + *error;
}

// --- The machine's monitor -------------------------------------------------------------

Monitor::Monitor(const Settings& s, Console& console, Pump& pump, MonitorBoard board,
                 MonitorKeys keys, std::string* error)
    : console_(console), pump_(pump), board_(std::move(board)), keys_(std::move(keys)),
      source_(own_board_source(board_)) {
    use(make_none_backend());
    if (!s.board_present || s.monitor == MonitorKind::None) return;
    MonitorKind kind = s.monitor;
    if (kind == MonitorKind::Window || (kind == MonitorKind::Auto && display_available())) {
        // The window is served from the machine's pump, on the program's
        // thread: its events at every service, a redraw when the board's
        // picture changed.
        BackendOptions o;
        o.title = "MIRAVU";
        o.aspect = monitor_aspect(s);
        o.scaling = monitor_scaling(s);
        // The pump presents the picture itself, at most once a service:
        // waiting for the display's retrace there would hold the program up.
        o.vsync = false;
        o.keys.key = keys_.key;
        o.keys.stop = keys_.stop;
        o.keys.close = keys_.stop; // the STOP key
        o.actions = actions();
        o.fast_forward_on = [this] { return pump_.fast_forward(); };
        std::string message;
        if (auto window = make_display_backend(o, &message)) {
            use(std::move(window));
            window_ = true;
            return;
        }
        if (kind == MonitorKind::Window) {
            *error = "PC98_MONITOR: cannot open a window: " + message;
            return;
        }
    }
    if (kind == MonitorKind::Terminal || (kind == MonitorKind::Auto && monitor_terminals())) {
        if (!is_terminal(1)) {
            if (kind == MonitorKind::Terminal)
                *error = "PC98_MONITOR: standard output is not a terminal";
            return;
        }
        terminal_start(1, monitor_aspect(s));
    }
}

Monitor::~Monitor() {
    backend_.reset();
    pump_.set_host(nullptr);
}

// The backend in use from now on: its sleeps are the pump's, its period the
// pump's period.
void Monitor::use(std::unique_ptr<Backend> backend) {
    backend_.reset();
    backend_ = std::move(backend);
    window_ = false;
    pump_.set_host(backend_.get());
    pump_.set_period(backend_->period_ns());
}

MachineKeyActions Monitor::actions() {
    MachineKeyActions a;
    a.fast_forward = [this] { pump_.toggle_fast_forward(); };
    a.screenshot = [this] { return screenshot(); };
    return a;
}

void Monitor::serve() {
    backend_->serve(BackendService{source_, 0, pump_.serving_idle(), true});
    pump_.set_period(backend_->period_ns());
}

void Monitor::terminal_stop() {
    if (std::string_view(backend_->name()) == "terminal") use(make_none_backend());
}

void Monitor::terminal_start(int fd, MonitorAspect aspect) {
    TerminalBackendOptions o;
    o.fd = fd;
    o.aspect = aspect;
    o.replies = keys_replies();
    // The picture shows while the PC-98's text display is off and the board
    // drives the monitor.
    o.wanted = [this] {
        const veldra::BoardState* state = board_.state();
        return state && veldra::board_has_signal(*state) && !console_.text_display();
    };
    use(make_terminal_backend(o));
}

void Monitor::set_picture_name(const std::string& name) {
    backend_->set_name(name);
}

std::string Monitor::screenshot() {
    if (!board_.state()) return "no board";
    std::string saved, error;
    std::string words = monitor_save_screen(source_, &saved, &error);
    if (saved.empty())
        notes_.push_back("miravu: the board's screen was not saved: " + error);
    else if (!window_)
        notes_.push_back("miravu: the board's screen saved as " + saved);
    return words;
}

void Monitor::machine_key(MachineKey key) {
    machine_key_dispatch(key, *backend_, actions());
}

std::vector<std::string> Monitor::take_notes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

void Monitor::close() {
    use(make_none_backend());
}

} // namespace pc98
