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
// releases come as events and the key sense sees real held keys; elsewhere a
// key counts as held for HOLD_TIME after each arrival, which the terminal's
// key repeat keeps extending while the key stays down.
//
// Host signals: SIGINT, SIGTERM and SIGHUP raise the break. The terminal's
// mode is kept ready for the signals that end the process (host/signals.h).
// While a break is pending every key counts as released and the script holds
// no key, so that a program panning with a held key leaves its loop for its
// next DOS call, where the break is taken. Left out: mouse input,
// kana input, and the host's text beyond ASCII (ignored).
#include "machine/keyboard.h"

#include "machine/dos_break.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"
#include "machine/output_file.h"
#include "machine/settings.h"
#include "machine/veldra/veldra.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace pc98 {

// ---------------------------------------------------------------------------
// The terminal's byte stream

namespace {

using Type = HostKeyEvent::Type;

// The shifted characters of a US keyboard, for kitty's unshifted key codes.
char us_shifted(char c) {
    static const char plain[] = "`1234567890-=[]\\;',./";
    static const char shifted[] = "~!@#$%^&*()_+{}|:\"<>?";
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    const char* p = strchr(plain, c);
    return p && c ? shifted[p - plain] : c;
}

std::optional<PcKey> tilde_key(int n) {
    switch (n) {
    case 1:
    case 7:
        return PcKey::HomeClr;
    case 2:
        return PcKey::Ins;
    case 3:
        return PcKey::Del;
    case 5:
        return PcKey::RollDown; // Page Up
    case 6:
        return PcKey::RollUp; // Page Down
    case 11:
        return PcKey::F1;
    case 12:
        return PcKey::F2;
    case 13:
        return PcKey::F3;
    case 14:
        return PcKey::F4;
    case 15:
        return PcKey::F5;
    case 17:
        return PcKey::F6;
    case 18:
        return PcKey::F7;
    case 19:
        return PcKey::F8;
    case 20:
        return PcKey::F9;
    case 21:
        return PcKey::F10;
    default:
        return std::nullopt;
    }
}

std::optional<PcKey> letter_key(char final) {
    switch (final) {
    case 'A':
        return PcKey::Up;
    case 'B':
        return PcKey::Down;
    case 'C':
        return PcKey::Right;
    case 'D':
        return PcKey::Left;
    case 'H':
        return PcKey::HomeClr;
    case 'P':
        return PcKey::F1;
    case 'Q':
        return PcKey::F2;
    case 'R':
        return PcKey::F3;
    case 'S':
        return PcKey::F4;
    default:
        return std::nullopt;
    }
}

// kitty's codes for keys beyond ASCII.
std::optional<PcKey> kitty_key(int code) {
    if (code >= 57399 && code <= 57408) { // KP_0 .. KP_9
        static const PcKey digits[] = {PcKey::Kp0, PcKey::Kp1, PcKey::Kp2, PcKey::Kp3, PcKey::Kp4,
                                       PcKey::Kp5, PcKey::Kp6, PcKey::Kp7, PcKey::Kp8, PcKey::Kp9};
        return digits[code - 57399];
    }
    switch (code) {
    case 27:
        return PcKey::Esc;
    case 13:
    case 57414: // KP_ENTER
        return PcKey::Return;
    case 9:
        return PcKey::Tab;
    case 8:
    case 127:
        return PcKey::Bs;
    case 57362: // PAUSE
        return PcKey::Stop;
    case 57409:
        return PcKey::KpPeriod;
    case 57410:
        return PcKey::KpSlash;
    case 57411:
        return PcKey::KpStar;
    case 57412:
        return PcKey::KpMinus;
    case 57413:
        return PcKey::KpPlus;
    case 57415:
        return PcKey::KpEqual;
    case 57416:
        return PcKey::KpComma;
    case 57417:
        return PcKey::Left;
    case 57418:
        return PcKey::Right;
    case 57419:
        return PcKey::Up;
    case 57420:
        return PcKey::Down;
    case 57421: // KP_PAGE_UP
        return PcKey::RollDown;
    case 57422: // KP_PAGE_DOWN
        return PcKey::RollUp;
    case 57423:
        return PcKey::HomeClr;
    case 57425:
        return PcKey::Ins;
    case 57426:
        return PcKey::Del;
    case 57441: // LEFT_SHIFT, RIGHT_SHIFT
    case 57447:
        return PcKey::Shift;
    case 57442: // LEFT_CONTROL, RIGHT_CONTROL
    case 57448:
        return PcKey::Ctrl;
    default:
        return std::nullopt;
    }
}

// The numbers of a CSI body: fields separated by ';', sub-fields by ':'.
struct Fields {
    std::vector<std::vector<int>> f;
    explicit Fields(const std::string& body) {
        f.emplace_back();
        int value = -1;
        for (char c : body) {
            if (c >= '0' && c <= '9') {
                value = (value < 0 ? 0 : value) * 10 + (c - '0');
                if (value > 1000000) value = 1000000;
            } else if (c == ';' || c == ':') {
                f.back().push_back(value);
                value = -1;
                if (c == ';') f.emplace_back();
            }
        }
        f.back().push_back(value);
    }
    int get(size_t field, size_t sub, int fallback) const {
        if (field >= f.size() || sub >= f[field].size() || f[field][sub] < 0) return fallback;
        return f[field][sub];
    }
};

} // namespace

void TerminalDecoder::key(PcKey k, Type type, bool shift, bool ctrl) {
    out_.push_back(HostKeyEvent{type, k, shift, ctrl});
}

void TerminalDecoder::character(uint8_t c) {
    PcKey k;
    bool shift = false;
    if (c == 0x0D || c == 0x0A) {
        key(PcKey::Return, Type::Press, false, false);
    } else if (c == 0x09) {
        key(PcKey::Tab, Type::Press, false, false);
    } else if (c == 0x08 || c == 0x7F) {
        key(PcKey::Bs, Type::Press, false, false);
    } else if (c == 0x00) {
        key(PcKey::At, Type::Press, false, true);
    } else if (c < 0x20) {
        // CTRL with a letter or one of @ [ \ ] ^ _
        static const char base[] = "@abcdefghijklmnopqrstuvwxyz[\\]^_";
        if (bios_key_for_character(base[c], &k, &shift)) key(k, Type::Press, shift, true);
    } else if (c < 0x7F) {
        if (bios_key_for_character(static_cast<char>(c), &k, &shift))
            key(k, Type::Press, shift, false);
    }
    // Bytes of characters beyond ASCII: no PC-98 key types them here.
}

void TerminalDecoder::csi(const std::string& raw, char final) {
    std::string body = raw;
    char prefix = 0;
    if (!body.empty() && strchr("<=>?", body[0])) {
        prefix = body[0];
        body.erase(0, 1);
    }
    if (prefix == '?') {
        if (final == 'u') kitty_reply = true;
        if (final == 'c') device_reply = true;
        return;
    }
    if (prefix) return;
    Fields n(body);
    int mods = n.get(1, 0, 1) - 1;
    int event = n.get(1, 1, 1);
    Type type = event == 2 ? Type::Repeat : event == 3 ? Type::Release : Type::Press;
    bool shift = mods & 1, ctrl = mods & 4;
    std::optional<PcKey> k;
    switch (final) {
    case '~':
        if (n.get(0, 0, 0) == 24) { // F12: the machine's fast-forward, not a PC-98 key
            if (type == Type::Press) ++fast_forward_presses;
            return;
        }
        k = tilde_key(n.get(0, 0, 0));
        break;
    case '$': // rxvt: with SHIFT
        k = tilde_key(n.get(0, 0, 0));
        shift = true;
        break;
    case '^': // rxvt: with CTRL
        k = tilde_key(n.get(0, 0, 0));
        ctrl = true;
        break;
    case '@': // rxvt: with CTRL and SHIFT
        k = tilde_key(n.get(0, 0, 0));
        shift = ctrl = true;
        break;
    case 'a': // rxvt: cursor keys with SHIFT
    case 'b':
    case 'c':
    case 'd':
        k = letter_key(static_cast<char>(final - 'a' + 'A'));
        shift = true;
        break;
    case 'Z': // back tab
        k = PcKey::Tab;
        shift = true;
        break;
    case 'R': // F3, unless it is a cursor position report
        if (n.get(0, 0, 1) == 1) k = PcKey::F3;
        break;
    case 'u': {
        int code = n.get(0, 0, 0);
        if (code == 57361) { // PRINT_SCREEN: the machine's screenshot, not a PC-98 key
            if (type == Type::Press) ++screenshot_presses;
            return;
        }
        k = kitty_key(code);
        if (!k && code > ' ' && code < 0x7F) {
            char c = shift ? us_shifted(static_cast<char>(code)) : static_cast<char>(code);
            PcKey typed;
            bool needs_shift = false;
            if (bios_key_for_character(c, &typed, &needs_shift)) {
                k = typed;
                shift = needs_shift;
            }
        } else if (!k && code == ' ') {
            k = PcKey::Space;
        }
        break;
    }
    default:
        k = letter_key(final);
        break;
    }
    if (k) key(*k, type, shift, ctrl);
}

void TerminalDecoder::ss3(const std::string& body, char final) {
    Fields n(body);
    int mods = n.get(0, 0, 1) - 1;
    bool shift = mods & 1, ctrl = mods & 4;
    std::optional<PcKey> k;
    if (final == 'M') {
        k = PcKey::Return;
    } else if (final >= 'a' && final <= 'd') { // rxvt: cursor keys with CTRL
        k = letter_key(static_cast<char>(final - 'a' + 'A'));
        ctrl = true;
    } else if (final >= 'j' && final <= 'y') { // the keypad in application mode
        static const PcKey pad[] = {PcKey::KpStar,   PcKey::KpPlus,  PcKey::KpComma, PcKey::KpMinus,
                                    PcKey::KpPeriod, PcKey::KpSlash, PcKey::Kp0,     PcKey::Kp1,
                                    PcKey::Kp2,      PcKey::Kp3,     PcKey::Kp4,     PcKey::Kp5,
                                    PcKey::Kp6,      PcKey::Kp7,     PcKey::Kp8,     PcKey::Kp9};
        k = pad[final - 'j'];
    } else {
        k = letter_key(final);
    }
    if (k) key(*k, Type::Press, shift, ctrl);
}

// Decode one unit at `at`: the bytes used, or 0 when the unit is incomplete
// and may still be completed. With give_up, an incomplete sequence's ESC is
// taken as the ESC key.
size_t TerminalDecoder::parse(size_t at, bool give_up) {
    const std::string& p = pending_;
    uint8_t c = static_cast<uint8_t>(p[at]);
    if (c != 0x1B) {
        character(c);
        return 1;
    }
    auto lone_escape = [&]() -> size_t {
        if (!give_up) return 0;
        key(PcKey::Esc, Type::Press, false, false);
        return 1;
    };
    if (at + 1 >= p.size()) return lone_escape();
    char intro = p[at + 1];
    if (intro == 0x1B) { // ESC ESC: the first one stands alone
        key(PcKey::Esc, Type::Press, false, false);
        return 1;
    }
    if (intro != '[' && intro != 'O') { // ESC as the Meta prefix: the character alone
        character(static_cast<uint8_t>(intro));
        return 2;
    }
    size_t i = at + 2;
    if (intro == '[' && i < p.size() && p[i] == '[') { // the Linux console's F1-F5
        if (i + 1 >= p.size()) return lone_escape();
        char f = p[i + 1];
        if (f >= 'A' && f <= 'E')
            key(static_cast<PcKey>(static_cast<int>(PcKey::F1) + (f - 'A')), Type::Press, false,
                false);
        return i + 2 - at;
    }
    while (i < p.size() && p[i] >= 0x30 && p[i] <= 0x3F) ++i; // parameters
    if (i < p.size() && p[i] != '$')
        while (i < p.size() && p[i] >= 0x20 && p[i] <= 0x2F) ++i; // intermediates
    if (i >= p.size()) return lone_escape();
    char final = p[i];
    if ((final < 0x40 || final > 0x7E) && final != '$') return i - at; // malformed: dropped
    std::string body = p.substr(at + 2, i - at - 2);
    if (intro == '[')
        csi(body, final);
    else
        ss3(body, final);
    return i + 1 - at;
}

void TerminalDecoder::feed(const char* bytes, size_t n, Clock::time_point now) {
    bool was_empty = pending_.empty();
    pending_.append(bytes, n);
    size_t at = 0;
    while (at < pending_.size()) {
        size_t used = parse(at, false);
        if (used == 0) break;
        at += used;
    }
    pending_.erase(0, at);
    if (was_empty || at > 0) since_ = now;
}

std::vector<HostKeyEvent> TerminalDecoder::take(Clock::time_point now) {
    if (!pending_.empty() && now - since_ >= ESCAPE_DELAY) {
        size_t at = 0;
        while (at < pending_.size()) at += parse(at, true);
        pending_.clear();
    }
    std::vector<HostKeyEvent> events;
    events.swap(out_);
    return events;
}

bool TerminalDecoder::waiting(Clock::time_point* deadline) const {
    if (pending_.empty()) return false;
    if (deadline) *deadline = since_ + ESCAPE_DELAY;
    return true;
}

// ---------------------------------------------------------------------------
// The sources

namespace {

using Clock = std::chrono::steady_clock;
using Token = Keyboard::Token;

// Without key releases from the terminal, a key counts as held this long
// after it arrived; a repeat arriving within it extends it.
constexpr std::chrono::milliseconds HOLD_TIME{120};

bool whole_number(const std::string& s, long* out) {
    if (s.empty() || s.size() > 9) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

bool named_key(const std::string& name, PcKey* key) {
    static const struct {
        const char* name;
        PcKey key;
    } names[] = {
        {"ROLLUP", PcKey::RollUp}, {"ROLLDOWN", PcKey::RollDown},
        {"INS", PcKey::Ins},       {"DEL", PcKey::Del},
        {"UP", PcKey::Up},         {"LEFT", PcKey::Left},
        {"RIGHT", PcKey::Right},   {"DOWN", PcKey::Down},
        {"HOME", PcKey::HomeClr},  {"RETURN", PcKey::Return},
        {"SPACE", PcKey::Space},   {"ESC", PcKey::Esc},
        {"TAB", PcKey::Tab},       {"BS", PcKey::Bs},
        {"STOP", PcKey::Stop},     {"F1", PcKey::F1},
        {"F2", PcKey::F2},         {"F3", PcKey::F3},
        {"F4", PcKey::F4},         {"F5", PcKey::F5},
        {"F6", PcKey::F6},         {"F7", PcKey::F7},
        {"F8", PcKey::F8},         {"F9", PcKey::F9},
        {"F10", PcKey::F10},
    };
    for (const auto& n : names)
        if (name == n.name) {
            *key = n.key;
            return true;
        }
    return false;
}

bool parse_key(std::string t, Token* out) {
    for (;;) {
        if (t.size() > 6 && t.compare(0, 6, "SHIFT+") == 0) {
            out->shift = true;
            t.erase(0, 6);
        } else if (t.size() > 5 && t.compare(0, 5, "CTRL+") == 0) {
            out->ctrl = true;
            t.erase(0, 5);
        } else {
            break;
        }
    }
    long hold = -1;
    size_t star = t.rfind('*');
    if (star != std::string::npos && star > 0 && whole_number(t.substr(star + 1), &hold))
        t.erase(star);
    if (named_key(t, &out->key)) {
    } else if (t.size() == 1) {
        bool shift = false;
        if (!bios_key_for_character(t[0], &out->key, &shift)) return false;
        out->shift = out->shift || shift;
    } else {
        return false;
    }
    bool cursor = out->key == PcKey::Up || out->key == PcKey::Down || out->key == PcKey::Left ||
                  out->key == PcKey::Right;
    out->hold = hold >= 0 ? hold : cursor ? 1 : 0;
    return true;
}

std::optional<std::string> parse_script(const std::string& text, std::vector<Token>& tokens) {
    long early = -1;
    size_t i = 0;
    while (i < text.size()) {
        if (isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string t = text.substr(i, end - i);
        i = end;
        Token tok;
        long n = 0;
        if (t.size() > 1 && t[0] == '~' && whole_number(t.substr(1), &n)) {
            early = n;
            continue;
        }
        if (t.compare(0, 5, "snap:") == 0 && t.size() > 5) {
            tok.kind = Token::Snap;
            tok.path = t.substr(5);
        } else if (t.compare(0, 7, "status:") == 0 && t.size() > 7) {
            tok.kind = Token::Status;
            tok.path = t.substr(7);
        } else if (t.compare(0, 5, "wait:") == 0 && whole_number(t.substr(5), &n)) {
            tok.kind = Token::Wait;
            tok.ms = n;
        } else if (t == "break") {
            tok.kind = Token::Break;
        } else if (parse_key(t, &tok)) {
            tok.early = early;
            early = -1;
        } else {
            return "PC98_KEYS: unknown key script token '" + settings_shown_value(t) + "'";
        }
        tokens.push_back(tok);
    }
    return std::nullopt;
}

// A wait's poll timeout (ms, -1: none) cut to the host's service period, so
// that a window or a terminal monitor is served while the program waits.
int poll_timeout(int timeout_ms) {
    const uint64_t period = host::service_period();
    if (!period) return timeout_ms;
    const int period_ms = static_cast<int>((period + 999'999) / 1'000'000);
    return timeout_ms < 0 ? period_ms : std::min(timeout_ms, period_ms);
}

} // namespace

Keyboard::Keyboard(const Settings& s, int terminal_fd, Bios& bios, Break& stop,
                   const std::unique_ptr<Veldra>& board, std::string* error)
    : bios_(bios), break_(stop), board_(board) {
    terminal_.fd = terminal_fd;
    break_.set_hangup_taken(false);
    scripted_ = s.keys_scripted;
    if (scripted_) {
        if (auto message = parse_script(s.keys, script_)) *error = *message;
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
            if (!veldra_write_snapshot(board_.get(), t.path, &error))
                fprintf(stderr, "PC98_KEYS: snap:%s\n",
                        host::printable(t.path + ": " + error).c_str());
            break;
        }
        case Token::Status: {
            std::string error;
            if (!output_write(t.path, veldra_status_text(board_.get()), &error))
                fprintf(stderr, "PC98_KEYS: status:%s\n",
                        host::printable(t.path + ": " + error).c_str());
            break;
        }
        case Token::Wait: {
            // The pause ends early for the break (Ctrl-C, a signal, the
            // window's close), which is then taken before anything after it.
            auto until = Clock::now() + std::chrono::milliseconds(t.ms);
            while (!break_.pending()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) break;
                host::serve_idle();
                host::wait_input(-1, poll_timeout(static_cast<int>(left.count())));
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
    host::keys_query([&t](const char* bytes, size_t n) { t.decoder.feed(bytes, n, Clock::now()); },
                     [&t] { return t.decoder.device_reply; });
    if (t.decoder.kitty_reply) {
        host::keys_kitty_on();
        t.kitty = true;
    }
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

void Keyboard::apply_event(const HostKeyEvent& e) {
    bool modifier = e.key == PcKey::Shift || e.key == PcKey::Ctrl;
    switch (e.type) {
    case Type::Press:
        bios_.key_state(e.key, true);
        if (!modifier) host_stroke(e.key, e.shift, e.ctrl);
        break;
    case Type::Repeat:
        // A held STOP or CTRL+C is one break: its repeats would raise more
        // while the program's break handler runs, which then ends the program
        // the default way.
        if (!modifier && e.key != PcKey::Stop && !(e.ctrl && e.key == PcKey::C))
            host_stroke(e.key, e.shift, e.ctrl);
        break;
    case Type::Release:
        bios_.key_state(e.key, false);
        break;
    }
}

void Keyboard::hold_for_a_while(PcKey key, bool down, Clock::time_point now) {
    bios_.key_state(key, down);
    terminal_.held_until[static_cast<size_t>(key) & 0x7F] =
        down ? now + HOLD_TIME : Clock::time_point{};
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
    if (scripted_)
        fprintf(stderr, "PC98_KEYS: the key script is used up and no terminal is "
                        "attached: break\n");
    else if (terminal_.lost)
        fprintf(stderr, "pc98: no keyboard (the terminal has gone): break\n");
    else
        fprintf(stderr, "pc98: no keyboard (standard input is not a terminal): break\n");
    break_.raise(SIGINT);
}

// While the break is pending no key is held: the script's hold ends, and
// whatever the terminal or the window holds down counts as released.
void Keyboard::release_for_break() {
    if (!break_.pending()) return;
    if (holding_) release_held();
    bios_.release_keys();
    terminal_.held_until = {};
}

// Take in what the terminal has sent, without waiting. A terminal that goes
// away releases the keys it held down, and is the break when no other
// keyboard is left.
void Keyboard::pump_terminal() {
    Terminal& t = terminal_;
    if (!t.open) return;
    while (!t.lost) {
        char buffer[256];
        ssize_t n = host::keys_read(buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            t.lost = true;
            bios_.release_keys();
            t.held_until = {};
            if (!has_source()) no_keyboard_left();
            return;
        }
        t.decoder.feed(buffer, static_cast<size_t>(n), Clock::now());
    }
    auto now = Clock::now();
    for (; t.decoder.fast_forward_presses > 0; --t.decoder.fast_forward_presses)
        host::toggle_fast_forward();
    for (; t.decoder.screenshot_presses > 0; --t.decoder.screenshot_presses)
        if (screenshot_) screenshot_();
    for (const HostKeyEvent& e : t.decoder.take(now)) {
        if (t.kitty && e.type == Type::Press && e.ctrl && e.key == PcKey::Z) {
            // Ctrl-Z as the kitty protocol reports it: the terminal's suspend
            // key, as where the terminal driver sees it.
            bios_.release_keys();
            raise(SIGTSTP);
        } else if (t.kitty) {
            apply_event(e);
        } else {
            hold_for_a_while(PcKey::Shift, e.shift, now);
            hold_for_a_while(PcKey::Ctrl, e.ctrl, now);
            hold_for_a_while(e.key, true, now);
            host_stroke(e.key, e.shift, e.ctrl);
        }
    }
    for (size_t k = 0; k < t.held_until.size(); ++k) {
        if (t.held_until[k] != Clock::time_point{} && now >= t.held_until[k]) {
            bios_.key_state(static_cast<PcKey>(k), false);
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
        if (!host::serve_idle()) pump_terminal();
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
        host::wait_input(terminal_.open && !terminal_.lost ? terminal_.fd : -1,
                         poll_timeout(timeout));
    }
}

bool Keyboard::test() {
    const bool served = host::serve();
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
    const bool served = host::serve();
    bool script_keys = script_active();
    if (!script_keys && !served) pump_terminal();
    release_for_break();
    uint8_t bits = bios_.group_state(group);
    if (script_keys && holding_ && (static_cast<int>(held_.key) >> 3) == group) {
        if (--reads_left_ <= 0) release_held();
    }
    return bits;
}

uint8_t Keyboard::shift() {
    if (!host::serve() && !script_active()) pump_terminal();
    release_for_break();
    return bios_.shift_byte();
}

// ---------------------------------------------------------------------------
// The window's side

void Keyboard::host_key(PcKey key, bool down, bool shift, bool ctrl) {
    if (script_active()) return; // the script replaces the keyboard
    if (key != PcKey::Shift) bios_.key_state(PcKey::Shift, shift);
    if (key != PcKey::Ctrl) bios_.key_state(PcKey::Ctrl, ctrl);
    Type type = !down ? Type::Release : bios_.key_down(key) ? Type::Repeat : Type::Press;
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
    return parse_script(text, tokens);
}

} // namespace pc98
