// `veldra monitor`: the board of another process watched read-only, in a
// window (its own, host/window.h) or on the terminal, until the window is
// closed or the watch ended (q, ESC, Ctrl-C).
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/monitor.h"
#include "machine/settings.h"
#include "machine/terminal_keys.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pc98 {

using namespace host;

namespace {

// The terminal's looks: 20 a second.
constexpr uint64_t kLookNs = 50'000'000;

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
        return monitor_render(board->view ? &board->view->state() : nullptr, rgb);
    };
    return s;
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
            next_quick_ns = now + kLookNs;
        }
        // The next look: in 50 ms, or when a quick frame or the picture at
        // rest is due sooner. Keys: q or ESC end the watch.
        uint64_t wake = now + kLookNs;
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
        o.aspect = monitor_aspect(s);
        o.scaling = monitor_scaling(s);
        std::vector<std::string> failed;
        o.actions.screenshot = [&source, &failed] {
            std::string saved, error;
            std::string words = monitor_save_screen(source, &saved, &error);
            if (saved.empty())
                failed.push_back("veldra monitor: the board's screen was not saved: " + error);
            return words;
        };
        std::string error;
        Window window;
        if (window.open(o, &error)) {
            while (window.step(source, 17)) {
            }
            window.close();
            for (const std::string& f : failed) fprintf(stderr, "%s\n", f.c_str());
            return 0;
        }
        fprintf(stderr, "veldra monitor: cannot open a window: %s\n", error.c_str());
        if (!monitor_terminals()) return 1;
    }
    return watch_terminal(source, monitor_aspect(s));
}

} // namespace pc98
