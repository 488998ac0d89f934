// The PC-98 keyboard's keys: the characters the main keys type (JIS layout)
// and the names the key script gives the keys without one.
#include "machine/pc_keys.h"

#include <array>
#include <cstddef>

namespace pc98 {
namespace {

// Key data of the main keys, unshifted and with SHIFT (JIS layout).
struct Characters {
    uint8_t normal, shifted;
};
// Indexed by key number, 0x00 to 0x51. An entry that no set() call fills stays 0, meaning no
// character, as for Xfer and the cursor keys. Each string below runs in key-number order from its
// loop's base, so a character added or dropped shifts every later key of that row.
constexpr std::array<Characters, 0x52> CHARACTERS = [] {
    std::array<Characters, 0x52> t{};
    auto set = [&t](PcKey k, char n, char s) {
        t[static_cast<size_t>(k)] = {static_cast<uint8_t>(n), static_cast<uint8_t>(s)};
    };
    set(PcKey::Esc, 0x1B, 0x1B);
    const char* digits_n = "1234567890-^\\";
    // The tenth character is '0' again, so the 0 key gives the same data with SHIFT.
    const char* digits_s = "!\"#$%&'()0=`|";
    for (int i = 0; i < 13; ++i) set(static_cast<PcKey>(0x01 + i), digits_n[i], digits_s[i]);
    set(PcKey::Bs, 0x08, 0x08);
    set(PcKey::Tab, 0x09, 0x09);
    const char* row1 = "qwertyuiop@[";
    const char* row1s = "QWERTYUIOP~{";
    for (int i = 0; i < 12; ++i) set(static_cast<PcKey>(0x10 + i), row1[i], row1s[i]);
    set(PcKey::Return, 0x0D, 0x0D);
    const char* row2 = "asdfghjkl;:]";
    const char* row2s = "ASDFGHJKL+*}";
    for (int i = 0; i < 12; ++i) set(static_cast<PcKey>(0x1D + i), row2[i], row2s[i]);
    const char* row3 = "zxcvbnm,./_";
    const char* row3s = "ZXCVBNM<>?_";
    for (int i = 0; i < 11; ++i) set(static_cast<PcKey>(0x29 + i), row3[i], row3s[i]);
    set(PcKey::Space, ' ', ' ');
    const char* keypad = "-/789*456+123=0,.";
    // The keypad ignores SHIFT: both states hold the same character.
    for (int i = 0; i < 17; ++i) set(static_cast<PcKey>(0x40 + i), keypad[i], keypad[i]);
    return t;
}();

} // namespace

uint8_t pc_key_character(PcKey key, bool shift, bool ctrl) {
    size_t k = static_cast<size_t>(key);
    // Stop, the function keys and the shift keys are numbered past the table's end.
    if (k >= CHARACTERS.size()) return 0;
    uint8_t c = shift ? CHARACTERS[k].shifted : CHARACTERS[k].normal;
    // CTRL keeps the low five bits of 0x40 to 0x7F: 'c' (0x63) and 'C' (0x43) both give 0x03.
    // Digits and other data below 0x40 pass unchanged.
    if (ctrl && c >= 0x40 && c < 0x80) return static_cast<uint8_t>(c & 0x1F);
    return c;
}

// Searches the table in key order; on false, *key and *shift are left untouched.
bool pc_key_for_character(char c, PcKey* key, bool* shift) {
    // Control characters are refused here, so 0 can't match the empty entries.
    if (c <= ' ' && c != ' ') return false;
    // The main keys first, so that digits come from the top row.
    for (size_t k = 0; k < 0x40; ++k) {
        // Unshifted comes first, so '0' and '_', which their keys give in both states, are
        // reported without SHIFT.
        for (int s = 0; s < 2; ++s) {
            uint8_t v = s ? CHARACTERS[k].shifted : CHARACTERS[k].normal;
            if (v == static_cast<uint8_t>(c) && v >= ' ') {
                *key = static_cast<PcKey>(k);
                *shift = s == 1 && CHARACTERS[k].normal != v;
                return true;
            }
        }
    }
    return false;
}

// The match is exact and case-sensitive: "F1" is found, "f1" is not, and *key is then left as it
// was.
bool pc_key_by_name(std::string_view name, PcKey* key) {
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

} // namespace pc98
