// Where the PC-98's keys come from.
//
// The key script (PC98_KEYS) types its keys one at a time when the program
// waits for a key (or, after ~N, on a test for a waiting key), holds them for
// a number of key-sense reads, and runs its snap:/status:/wait:/break actions
// when the next key would be typed. It replaces the keyboard until it is used
// up; then the terminal (and a window, when one takes keys) carry on.
//
// The terminal is put into a raw mode that keeps ISIG, so that Ctrl-C still
// raises the break through SIGINT and Ctrl-Z stops the job (the terminal
// given back meanwhile; under the kitty protocol, which reports it as a key,
// the keyboard raises SIGTSTP for it).
// Ctrl-C from the terminal or the window is always the host's break, never
// the PC-98 key CTRL+C, so that a user can always stop the program; the key
// script's CTRL+c is that key.
// Where the terminal speaks the kitty keyboard protocol, key presses and
// releases come as events and the key sense sees real held keys, once the
// terminal has shown that it sends releases: the flags read back after the
// push include them, or a release has come. Until then, and in any other
// terminal, a key counts as held for HOLD_TIME after each arrival, which the
// terminal's key repeat keeps extending while the key stays down. After the
// job was stopped and goes on, no key is held: the terminal had its modes
// back meanwhile, and a release then comes in a form without releases.
// However short a press, from any of them, the program sees it: a key
// released before a key sense of its group has read it down stays down until
// that read. A tap that comes and goes between two of the program's reads (a
// window's press and release taken in one service, as `xdotool key` types
// them) still pans the view by its one pixel. SHIFT and CTRL are not held
// so: the program reads them as the state the next key finds, and a SHIFT
// left over from a key the program never sensed would stop the next glide
// after its first pixel.
//
// Host signals: SIGINT, SIGTERM and SIGHUP raise the break. The terminal's
// mode is kept ready for the signals that end the process (host/signals.h).
// While a break is pending every key counts as released and the script holds
// no key, so that a program panning with a held key leaves its loop for its
// next DOS call, where the break is taken. Left out: mouse input,
// kana input, and the host's text beyond ASCII (ignored).
#include "machine/keyboard.h"

#include "machine/dos_break.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"
#include "machine/output_file.h"
#include "machine/pump.h"
#include "machine/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

namespace pc98 {

namespace {

using Clock = std::chrono::steady_clock;
using Token = Keyboard::Token;
using Type = HostKeyEvent::Type;

// Without key releases from the terminal, a key counts as held this long
// after it arrived; a repeat arriving within it extends it.
constexpr std::chrono::milliseconds HOLD_TIME{120};

} // namespace

// A wait's poll timeout (ms, -1: none) cut to the pump's service period, so
// that a window or a terminal monitor is served while the program waits.
int Keyboard::poll_timeout(int timeout_ms) const {
    const uint64_t period = pump_.period();
    if (!period) return timeout_ms;
    const int period_ms = static_cast<int>((period + 999'999) / 1'000'000);
    return timeout_ms < 0 ? period_ms : std::min(timeout_ms, period_ms);
}

Keyboard::Keyboard(const Settings& s, int terminal_fd, Bios& bios, Break& stop, Pump& pump,
                   KeyScriptBoard board, std::string* error)
    : bios_(bios), break_(stop), pump_(pump), board_(std::move(board)) {
    terminal_.fd = terminal_fd;
    break_.set_hangup_taken(false);
    scripted_ = s.keys_scripted;
    if (scripted_) {
        if (auto message = key_script_parse(s.keys, script_)) *error = *message;
    } else {
        open_terminal();
    }
}

Keyboard::~Keyboard() {
    close_terminal();
}

bool Keyboard::script_active() const {
    return scripted_ && (holding_ || script_next_ < script_.size());
}

void Keyboard::release_held() {
    bios_.key_state(held_.key, false);
    if (held_.shift) bios_.key_state(PcKey::Shift, false);
    if (held_.ctrl) bios_.key_state(PcKey::Ctrl, false);
    holding_ = false;
    tests_without_key_ = 0;
}

void Keyboard::type_next() {
    held_ = script_[script_next_++];
    holding_ = true;
    reads_left_ = held_.hold;
    if (held_.shift) bios_.key_state(PcKey::Shift, true);
    if (held_.ctrl) bios_.key_state(PcKey::Ctrl, true);
    bios_.key_state(held_.key, true);
    bios_.key_stroke(held_.key, held_.shift, held_.ctrl);
    if (held_.hold <= 0 || held_.key == PcKey::Stop) release_held();
}

// The actions before the next key; none while the break is pending (it is
// taken first).
void Keyboard::run_actions() {
    while (!break_.pending() && script_next_ < script_.size() &&
           script_[script_next_].kind != Token::Key) {
        Token t = script_[script_next_++];
        switch (t.kind) {
        case Token::Snap: {
            std::string error;
            if (!board_.snapshot(t.path, &error))
                host::text_message(2, "PC98_KEYS: snap:" + host::printable(t.path + ": " + error) +
                                          "\n");
            break;
        }
        case Token::Status: {
            std::string error;
            if (!output_write(t.path, board_.kept, board_.status(), &error))
                host::text_message(
                    2, "PC98_KEYS: status:" + host::printable(t.path + ": " + error) + "\n");
            break;
        }
        case Token::Wait: {
            // The pause ends early for the break (Ctrl-C, a signal, the
            // window's close), which is then taken before anything after it.
            auto until = Clock::now() + std::chrono::milliseconds(t.ms);
            while (!break_.pending()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) break;
                pump_.serve_idle();
                pump_.wait_input(-1, poll_timeout(static_cast<int>(left.count())));
            }
            if (break_.pending()) return;
            break;
        }
        case Token::Break:
            break_.raise(SIGINT);
            return;
        case Token::Key:
            break;
        }
    }
}

// ---- the terminal ----

void Keyboard::open_terminal() {
    Terminal& t = terminal_;
    if (t.open || t.lost || t.fd < 0) return;
    if (!host::keys_open(t.fd)) {
        t.lost = true;
        return;
    }
    t.open = true;
    t.continues = host::continues();
    ask(std::string(host::kAskFlags) + std::string(host::kAskDevice));
    if (t.decoder.kitty_reply) {
        host::keys_kitty_on();
        t.kitty = true;
    }
    // A terminal (or a multiplexer in front of it) may answer the query and
    // still send no releases: its flags are read back, and without the
    // release events among them a key counts as held for a while, as in any
    // other terminal, until a release is seen.
    const std::string again = t.decoder.follow_up(t.kitty);
    if (!again.empty()) {
        ask(again);
        t.releases = t.kitty && t.decoder.kitty_flags >= 0 && (t.decoder.kitty_flags & 2);
    }
    host::keys_set_replies(t.decoder.replies());
}

// Questions to the terminal, its answers (and any keys typed meanwhile) fed
// to the decoder until the device attributes come or the time is up.
void Keyboard::ask(std::string_view questions) {
    Terminal& t = terminal_;
    host::keys_query(
        questions, [&t](const char* bytes, size_t n) { t.decoder.feed(bytes, n, Clock::now()); },
        [&t] { return t.decoder.device_reply; });
}

void Keyboard::close_terminal() {
    if (!terminal_.open) return;
    host::keys_close();
    terminal_.open = false;
}

// A key typed on the host: Ctrl-C is the host's break.
void Keyboard::host_stroke(PcKey key, bool shift, bool ctrl) {
    if (ctrl && key == PcKey::C)
        break_.raise(SIGINT);
    else
        bios_.key_stroke(key, shift, ctrl);
}

// What a press or a repeat types: nothing for SHIFT and CTRL alone. A held
// STOP or CTRL+C is one break: its repeats would raise more while the
// program's break handler runs, which then ends the program the default way.
void Keyboard::key_stroke(const HostKeyEvent& e) {
    if (e.type == Type::Release || e.key == PcKey::Shift || e.key == PcKey::Ctrl) return;
    if (e.type == Type::Repeat && (e.key == PcKey::Stop || (e.ctrl && e.key == PcKey::C))) return;
    host_stroke(e.key, e.shift, e.ctrl);
}

// A repeat says the key is down too: a key let go while the job was stopped,
// or by the first release, is down again with its next repeat.
void Keyboard::apply_event(const HostKeyEvent& e) {
    switch (e.type) {
    case Type::Press:
        press_key(e.key);
        break;
    case Type::Repeat:
        if (!held_by_host(e.key)) press_key(e.key);
        break;
    case Type::Release:
        release_key(e.key);
        break;
    }
    key_stroke(e);
}

void Keyboard::hold_for_a_while(PcKey key, bool down, Clock::time_point now) {
    if (down)
        press_key(key);
    else
        release_key(key);
    terminal_.held_until[static_cast<size_t>(key) & 0x7F] =
        down ? now + HOLD_TIME : Clock::time_point{};
}

// ---- a host key's state as the program reads it ----

void Keyboard::press_key(PcKey key) {
    const size_t k = static_cast<size_t>(key) & 0x7F;
    bios_.key_state(key, true);
    unread_[k] = key != PcKey::Shift && key != PcKey::Ctrl;
    release_due_[k] = false;
}

// Released: up at once when the program has read it down, else at its read.
void Keyboard::release_key(PcKey key) {
    const size_t k = static_cast<size_t>(key) & 0x7F;
    if (unread_[k] && bios_.key_down(key))
        release_due_[k] = true;
    else
        bios_.key_state(key, false);
}

// Down on the host (not only waiting for its read).
bool Keyboard::held_by_host(PcKey key) const {
    return bios_.key_down(key) && !release_due_[static_cast<size_t>(key) & 0x7F];
}

// A key sense has read the keys of `group`: their releases due take effect.
void Keyboard::group_read(int group) {
    for (size_t k = static_cast<size_t>(group & 15) * 8, end = k + 8; k < end; ++k) {
        unread_[k] = false;
        if (release_due_[k]) {
            release_due_[k] = false;
            bios_.key_state(static_cast<PcKey>(k), false);
        }
    }
}

void Keyboard::release_all() {
    bios_.release_keys();
    unread_ = {};
    release_due_ = {};
}

// Where the next key can come from once no script key is left. A used-up
// script hands over to the terminal only: a scripted run ends the same way
// whether or not a window is open.
bool Keyboard::has_source() const {
    return (window_attached_ && !scripted_) || (terminal_.fd >= 0 && !terminal_.lost);
}

// No key can come any more: the machine says so on standard error, once,
// and raises the break. When the terminal went away, its loss is that break:
// the hangup the kernel sends for the same loss is not a second one arriving
// while the program's break handler runs.
void Keyboard::no_keyboard_left() {
    if (no_keys_reported_) return;
    no_keys_reported_ = true;
    if (terminal_.lost) break_.set_hangup_taken(true);
    // Said again under the user's command when the terminal's alternate
    // screen covered it.
    host::text_message(2, scripted_ ? "PC98_KEYS: the key script is used up and no terminal is "
                                      "attached: break\n"
                          : terminal_.lost
                              ? "pc98: no keyboard (the terminal has gone): break\n"
                              : "pc98: no keyboard (standard input is not a terminal): break\n");
    break_.raise(SIGINT);
}

// While the break is pending no key is held: the script's hold ends, and
// whatever the terminal or the window holds down counts as released.
void Keyboard::release_for_break() {
    if (!break_.pending()) return;
    if (holding_) release_held();
    release_all();
    terminal_.held_until = {};
}

// Take in what the terminal has sent, without waiting. A terminal that goes
// away releases the keys it held down, and is the break when no other
// keyboard is left.
void Keyboard::pump_terminal() {
    Terminal& t = terminal_;
    if (!t.open) return;
    if (host::continues() != t.continues) {
        // The job was stopped and goes on: the terminal had its modes back
        // meanwhile, so a key held at the stop sent its release in the
        // legacy form (none) or not at all. What it held is let go.
        t.continues = host::continues();
        release_all();
        t.held_until = {};
    }
    while (!t.lost) {
        char buffer[256];
        ssize_t n = host::keys_read(buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            t.lost = true;
            release_all();
            t.held_until = {};
            if (!has_source()) no_keyboard_left();
            return;
        }
        t.decoder.feed(buffer, static_cast<size_t>(n), Clock::now());
    }
    auto now = Clock::now();
    for (MachineKey k : std::exchange(t.decoder.machine_keys, {}))
        if (machine_key_) machine_key_(k);
    if (!t.releases && t.decoder.release_seen) {
        // The first release: from now on keys are held until theirs. What
        // the timers held is let go, to be pressed again by events.
        t.releases = true;
        release_timed(now, true);
    }
    for (const HostKeyEvent& e : t.decoder.take(now)) {
        if (t.kitty && e.type == Type::Press && e.ctrl && e.key == PcKey::Z) {
            // Ctrl-Z as the kitty protocol reports it: the terminal's suspend
            // key, as where the terminal driver sees it.
            release_all();
            raise(SIGTSTP);
            continue;
        }
        if (t.releases) {
            apply_event(e);
        } else {
            hold_for_a_while(PcKey::Shift, e.shift, now);
            hold_for_a_while(PcKey::Ctrl, e.ctrl, now);
            hold_for_a_while(e.key, true, now);
            key_stroke(e);
        }
    }
    release_timed(now, false);
}

// The keys held for a while whose time is up (all: every one of them).
void Keyboard::release_timed(Clock::time_point now, bool all) {
    Terminal& t = terminal_;
    for (size_t k = 0; k < t.held_until.size(); ++k) {
        if (t.held_until[k] != Clock::time_point{} && (all || now >= t.held_until[k])) {
            release_key(static_cast<PcKey>(k));
            t.held_until[k] = Clock::time_point{};
        }
    }
}

// ---------------------------------------------------------------------------
// The program's side

bool Keyboard::wait() {
    release_for_break();
    if (script_active()) {
        if (!holding_) run_actions();
        while (!bios_.peek_key(nullptr)) {
            if (break_.pending()) return false;
            if (holding_) {
                release_held();
                run_actions();
            } else if (script_next_ < script_.size()) {
                type_next();
            } else {
                break; // used up
            }
        }
        if (bios_.peek_key(nullptr)) return true;
    }
    for (;;) {
        open_terminal();
        // The machine's service takes in the terminal's keys; without it
        // (a keyboard on its own) they are taken in here.
        if (!pump_.serve_idle()) pump_terminal();
        if (bios_.peek_key(nullptr)) return true;
        if (break_.pending()) return false;
        if (!has_source() && !no_keys_reported_) {
            no_keyboard_left();
            return false;
        }
        int timeout = -1;
        Clock::time_point deadline;
        if (terminal_.open && terminal_.decoder.waiting(&deadline)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 1));
        }
        pump_.wait_input(terminal_.open && !terminal_.lost ? terminal_.fd : -1,
                         poll_timeout(timeout));
    }
}

bool Keyboard::test() {
    const bool served = pump_.serve();
    release_for_break();
    if (script_active()) {
        if (!holding_) {
            run_actions();
            if (break_.pending()) return bios_.peek_key(nullptr);
        }
        if (!holding_ && !bios_.peek_key(nullptr)) {
            if (script_next_ < script_.size() && script_[script_next_].early >= 0 &&
                tests_without_key_ >= script_[script_next_].early)
                type_next();
            else
                ++tests_without_key_;
        }
        return bios_.peek_key(nullptr);
    }
    if (!served) pump_terminal();
    return bios_.peek_key(nullptr);
}

uint8_t Keyboard::sense(int group) {
    const bool served = pump_.serve();
    bool script_keys = script_active();
    if (!script_keys && !served) pump_terminal();
    release_for_break();
    uint8_t bits = bios_.group_state(group);
    group_read(group);
    if (script_keys && holding_ && (static_cast<int>(held_.key) >> 3) == group) {
        if (--reads_left_ <= 0) release_held();
    }
    return bits;
}

uint8_t Keyboard::shift() {
    if (!pump_.serve() && !script_active()) pump_terminal();
    release_for_break();
    return bios_.shift_byte();
}

// ---------------------------------------------------------------------------
// The window's side

void Keyboard::host_key(PcKey key, bool down, bool shift, bool ctrl) {
    if (script_active()) return; // the script replaces the keyboard
    if (key != PcKey::Shift) bios_.key_state(PcKey::Shift, shift);
    if (key != PcKey::Ctrl) bios_.key_state(PcKey::Ctrl, ctrl);
    Type type = !down ? Type::Release : held_by_host(key) ? Type::Repeat : Type::Press;
    apply_event(HostKeyEvent{type, key, shift, ctrl});
}

void Keyboard::serve() {
    if (!script_active()) pump_terminal();
}

void Keyboard::stop() {
    break_.raise(SIGINT);
}

std::optional<std::string> Keyboard::check_script(const std::string& text) {
    std::vector<Token> tokens;
    return key_script_parse(text, tokens);
}

} // namespace pc98
