// The terminal's byte stream decoded into key events: CSI and SS3 sequences
// of xterm, rxvt and the Linux console with their modifiers, the kitty
// keyboard protocol's events and the terminal's replies to its query, and a
// lone ESC once ESCAPE_DELAY has passed without the rest of a sequence.
#include "machine/terminal_keys.h"

#include "machine/host_keys.h"

#include <cstring>
#include <optional>

namespace pc98 {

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

// The keys of the host's key table (machine/host_keys.h) by the terminal's codes.
std::optional<PcKey> tilde_key(int n) {
    return pc_key_of_host_code(&HostKeyCodes::tilde, n);
}

std::optional<PcKey> letter_key(char final) {
    return pc_key_of_host_code(&HostKeyCodes::letter, final);
}

// kitty's codes for keys beyond ASCII.
std::optional<PcKey> kitty_key(int code) {
    return pc_key_of_host_code(&HostKeyCodes::kitty, code);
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

// The terminal's answers to the machine's questions (CSI ? ... final). The
// device attributes' first number is the terminal's class (1 for the VT100
// family, as tmux answers, 6 for the VT102, 62 and up for the VT220 and
// later); the features follow it, 4 being sixel graphics. The graphics
// attributes' answer to the question of the sixel image's size is 2 (sixel),
// 0 (success), its width and height.
void take_reply(TerminalDecoder& d, const Fields& n, char final) {
    switch (final) {
    case 'u':
        d.kitty_reply = true;
        d.kitty_flags = n.get(0, 0, 0);
        break;
    case 'c':
        d.device_reply = true;
        for (size_t i = 1; i < n.f.size(); ++i)
            if (n.get(i, 0, -1) == 4) d.device_sixel = true;
        break;
    case 'S':
        if (n.get(0, 0, -1) == 2 && n.get(1, 0, -1) == 0 && n.get(2, 0, 0) > 0 &&
            n.get(3, 0, 0) > 0) {
            d.sixel_w = n.get(2, 0, 0);
            d.sixel_h = n.get(3, 0, 0);
        }
        break;
    }
}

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
        if (pc_key_for_character(base[c], &k, &shift)) key(k, Type::Press, shift, true);
    } else if (c < 0x7F) {
        if (pc_key_for_character(static_cast<char>(c), &k, &shift))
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
    Fields n(body);
    if (prefix == '?') {
        take_reply(*this, n, final);
        return;
    }
    if (prefix) return;
    int mods = n.get(1, 0, 1) - 1;
    int event = n.get(1, 1, 1);
    Type type = event == 2 ? Type::Repeat : event == 3 ? Type::Release : Type::Press;
    if (type == Type::Release) release_seen = true;
    bool shift = mods & 1, ctrl = mods & 4;
    std::optional<PcKey> k;
    switch (final) {
    case '~':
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
        k = kitty_key(code);
        if (!k && code > ' ' && code < 0x7F) {
            char c = shift ? us_shifted(static_cast<char>(code)) : static_cast<char>(code);
            PcKey typed;
            bool needs_shift = false;
            if (pc_key_for_character(c, &typed, &needs_shift)) {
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
    // The machine's own keys (the host's key table's rows of them: F12,
    // Print Screen, Ctrl+F5 in any of its forms, xterm's CSI 15;5~, the kitty
    // protocol's with its event type, rxvt's CSI 15^) are not PC-98 keys;
    // each press is one, its repeats and release nothing.
    const int held = (shift ? kModShift : 0) | (ctrl ? kModCtrl : 0) | (mods & 2 ? kModAlt : 0);
    std::optional<MachineKey> machine;
    if (strchr("~$^@", final))
        machine = machine_key_of_host_code(&MachineKeyCodes::tilde, n.get(0, 0, 0), held);
    else if (final == 'u')
        machine = machine_key_of_host_code(&MachineKeyCodes::kitty, n.get(0, 0, 0), held);
    if (machine) {
        if (type == Type::Press) machine_keys.push_back(*machine);
        return;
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
    if (i >= p.size()) {
        // An answer of the terminal's cut short (parameters that begin with
        // '?', which no key sends) is dropped whole, not typed as keys.
        if (give_up && intro == '[' && at + 2 < p.size() && p[at + 2] == '?') return i - at;
        return lone_escape();
    }
    char final = p[i];
    if ((final < 0x40 || final > 0x7E) && final != '$') return i - at; // malformed: dropped
    std::string body = p.substr(at + 2, i - at - 2);
    if (intro == '[')
        csi(body, final);
    else
        ss3(body, final);
    return i + 1 - at;
}

std::string TerminalDecoder::follow_up(bool flags_pushed) {
    std::string questions;
    if (!device_reply) return questions;
    if (flags_pushed) questions += host::kAskFlags;
    if (device_sixel) questions += host::kAskSixelSize;
    if (questions.empty()) return questions;
    questions += host::kAskDevice;
    device_reply = false;
    kitty_flags = -1;
    return questions;
}

void TerminalDecoder::feed(const char* bytes, size_t n, Clock::time_point now) {
    if (dropping_) {
        // The rest of the sequence too long to be one, to its final byte (a
        // new sequence's ESC is its own; a pause as long as the delay ends
        // it too). Its bytes are never typed.
        size_t skip = 0;
        if (now - since_ >= ESCAPE_DELAY) {
            dropping_ = false;
        } else {
            while (skip < n && bytes[skip] >= 0x20 && bytes[skip] <= 0x3F) ++skip;
            if (skip < n) {
                dropping_ = false;
                if (bytes[skip] != 0x1B) ++skip;
            }
        }
        since_ = now;
        bytes += skip;
        n -= skip;
        if (n == 0) return;
    }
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
    // A sequence open for longer than any is none: dropped whole, to its
    // end, so that the bytes kept stay few (and are not read again and
    // again) however long a terminal goes on, and none of it is typed.
    if (pending_.size() > kLongestSequence) {
        pending_.clear();
        dropping_ = true;
        since_ = now;
    }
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

} // namespace pc98
