// The table of the host's codes for the PC-98 keys. Page Down is ROLL UP and
// Page Up ROLL DOWN, as their keycaps sit; in the window the numeric
// keypad's digits type the digits, in the terminal (kitty) they are the
// keypad's own; Pause is STOP.
#include "machine/host_keys.h"

namespace pc98 {

namespace {

// SDL2's keycode of a key without a character: its scancode (the USB usage)
// with bit 30 set.
constexpr int sdl_scancode(int usage) {
    return usage | 1 << 30;
}
constexpr int kSdlF1 = sdl_scancode(58), kSdlPause = sdl_scancode(72),
              kSdlInsert = sdl_scancode(73), kSdlHome = sdl_scancode(74),
              kSdlPageUp = sdl_scancode(75), kSdlPageDown = sdl_scancode(78),
              kSdlRight = sdl_scancode(79), kSdlLeft = sdl_scancode(80),
              kSdlDown = sdl_scancode(81), kSdlUp = sdl_scancode(82),
              kSdlKpDivide = sdl_scancode(84), kSdlKpMultiply = sdl_scancode(85),
              kSdlKpMinus = sdl_scancode(86), kSdlKpPlus = sdl_scancode(87),
              kSdlKpEnter = sdl_scancode(88), kSdlKp1 = sdl_scancode(89),
              kSdlKp0 = sdl_scancode(98), kSdlKpPeriod = sdl_scancode(99);
constexpr int kSdlF5 = sdl_scancode(62), kSdlF11 = sdl_scancode(68), kSdlF12 = sdl_scancode(69),
              kSdlPrintScreen = sdl_scancode(70);
// kitty's code of the keypad's 0 (KP_0); its 1 to 9 follow.
constexpr int kKittyKp0 = 57399;

using K = PcKey;
constexpr HostKeyCodes kRows[] = {
    // {key, tilde, letter, kitty, sdl}
    {K::Esc, 0, 0, 27, 0x1B},
    {K::Digit1, 0, 0, 0, '1'},
    {K::Digit2, 0, 0, 0, '2'},
    {K::Digit3, 0, 0, 0, '3'},
    {K::Digit4, 0, 0, 0, '4'},
    {K::Digit5, 0, 0, 0, '5'},
    {K::Digit6, 0, 0, 0, '6'},
    {K::Digit7, 0, 0, 0, '7'},
    {K::Digit8, 0, 0, 0, '8'},
    {K::Digit9, 0, 0, 0, '9'},
    {K::Digit0, 0, 0, 0, '0'},
    {K::Digit1, 0, 0, 0, kSdlKp1},
    {K::Digit2, 0, 0, 0, kSdlKp1 + 1},
    {K::Digit3, 0, 0, 0, kSdlKp1 + 2},
    {K::Digit4, 0, 0, 0, kSdlKp1 + 3},
    {K::Digit5, 0, 0, 0, kSdlKp1 + 4},
    {K::Digit6, 0, 0, 0, kSdlKp1 + 5},
    {K::Digit7, 0, 0, 0, kSdlKp1 + 6},
    {K::Digit8, 0, 0, 0, kSdlKp1 + 7},
    {K::Digit9, 0, 0, 0, kSdlKp1 + 8},
    {K::Digit0, 0, 0, 0, kSdlKp0},
    {K::Minus, 0, 0, 0, '-'},
    {K::Caret, 0, 0, 0, '^'},
    {K::Yen, 0, 0, 0, '\\'},
    {K::Bs, 0, 0, 8, '\b'},
    {K::Bs, 0, 0, 127, 0},
    {K::Tab, 0, 0, 9, '\t'},
    {K::Q, 0, 0, 0, 'q'},
    {K::W, 0, 0, 0, 'w'},
    {K::E, 0, 0, 0, 'e'},
    {K::R, 0, 0, 0, 'r'},
    {K::T, 0, 0, 0, 't'},
    {K::Y, 0, 0, 0, 'y'},
    {K::U, 0, 0, 0, 'u'},
    {K::I, 0, 0, 0, 'i'},
    {K::O, 0, 0, 0, 'o'},
    {K::P, 0, 0, 0, 'p'},
    {K::At, 0, 0, 0, '@'},
    {K::LBracket, 0, 0, 0, '['},
    {K::Return, 0, 0, 13, '\r'},
    {K::Return, 0, 0, 57414, kSdlKpEnter},
    {K::A, 0, 0, 0, 'a'},
    {K::S, 0, 0, 0, 's'},
    {K::D, 0, 0, 0, 'd'},
    {K::F, 0, 0, 0, 'f'},
    {K::G, 0, 0, 0, 'g'},
    {K::H, 0, 0, 0, 'h'},
    {K::J, 0, 0, 0, 'j'},
    {K::K, 0, 0, 0, 'k'},
    {K::L, 0, 0, 0, 'l'},
    {K::Semicolon, 0, 0, 0, ';'},
    {K::Colon, 0, 0, 0, ':'},
    {K::RBracket, 0, 0, 0, ']'},
    {K::Z, 0, 0, 0, 'z'},
    {K::X, 0, 0, 0, 'x'},
    {K::C, 0, 0, 0, 'c'},
    {K::V, 0, 0, 0, 'v'},
    {K::B, 0, 0, 0, 'b'},
    {K::N, 0, 0, 0, 'n'},
    {K::M, 0, 0, 0, 'm'},
    {K::Comma, 0, 0, 0, ','},
    {K::Period, 0, 0, 0, '.'},
    {K::Slash, 0, 0, 0, '/'},
    {K::Space, 0, 0, 0, ' '},
    {K::RollUp, 6, 0, 57422, kSdlPageDown},
    {K::RollDown, 5, 0, 57421, kSdlPageUp},
    {K::Ins, 2, 0, 57425, kSdlInsert},
    {K::Del, 3, 0, 57426, 0x7F},
    {K::Up, 0, 'A', 57419, kSdlUp},
    {K::Left, 0, 'D', 57417, kSdlLeft},
    {K::Right, 0, 'C', 57418, kSdlRight},
    {K::Down, 0, 'B', 57420, kSdlDown},
    {K::HomeClr, 1, 'H', 57423, kSdlHome},
    {K::HomeClr, 7, 0, 0, 0},
    {K::KpMinus, 0, 0, 57412, kSdlKpMinus},
    {K::KpSlash, 0, 0, 57410, kSdlKpDivide},
    {K::KpStar, 0, 0, 57411, kSdlKpMultiply},
    {K::KpPlus, 0, 0, 57413, kSdlKpPlus},
    {K::KpEqual, 0, 0, 57415, 0},
    {K::KpComma, 0, 0, 57416, 0},
    {K::KpPeriod, 0, 0, 57409, kSdlKpPeriod},
    {K::Kp0, 0, 0, kKittyKp0, 0},
    {K::Kp1, 0, 0, kKittyKp0 + 1, 0},
    {K::Kp2, 0, 0, kKittyKp0 + 2, 0},
    {K::Kp3, 0, 0, kKittyKp0 + 3, 0},
    {K::Kp4, 0, 0, kKittyKp0 + 4, 0},
    {K::Kp5, 0, 0, kKittyKp0 + 5, 0},
    {K::Kp6, 0, 0, kKittyKp0 + 6, 0},
    {K::Kp7, 0, 0, kKittyKp0 + 7, 0},
    {K::Kp8, 0, 0, kKittyKp0 + 8, 0},
    {K::Kp9, 0, 0, kKittyKp0 + 9, 0},
    {K::Stop, 0, 0, 57362, kSdlPause},
    {K::F1, 11, 'P', 0, kSdlF1},
    {K::F2, 12, 'Q', 0, kSdlF1 + 1},
    {K::F3, 13, 'R', 0, kSdlF1 + 2},
    {K::F4, 14, 'S', 0, kSdlF1 + 3},
    {K::F5, 15, 0, 0, kSdlF1 + 4},
    {K::F6, 17, 0, 0, kSdlF1 + 5},
    {K::F7, 18, 0, 0, kSdlF1 + 6},
    {K::F8, 19, 0, 0, kSdlF1 + 7},
    {K::F9, 20, 0, 0, kSdlF1 + 8},
    {K::F10, 21, 0, 0, kSdlF1 + 9},
    {K::Shift, 0, 0, 57441, 0}, // left and right
    {K::Shift, 0, 0, 57447, 0},
    {K::Ctrl, 0, 0, 57442, 0},
    {K::Ctrl, 0, 0, 57448, 0},
};

// The machine's own keys. Print Screen reaches a terminal only through the
// kitty protocol; F11 and Alt+Enter are the window's (in a terminal F11 is
// no key, and Alt+Enter is RETURN).
using M = MachineKey;
constexpr MachineKeyCodes kMachineRows[] = {
    // {key, mods, tilde, letter, kitty, sdl}
    {M::FastForward, 0, 24, 0, 0, kSdlF12},      {M::Screenshot, 0, 0, 0, 57361, kSdlPrintScreen},
    {M::Screenshot, kModCtrl, 15, 0, 0, kSdlF5}, {M::Aspect, 0, 0, 0, 0, kSdlF11},
    {M::FullScreen, kModAlt, 0, 0, 0, '\r'},     {M::FullScreen, kModAlt, 0, 0, 0, kSdlKpEnter},
};

} // namespace

std::optional<MachineKey> machine_key_of_host_code(int MachineKeyCodes::*column, int code,
                                                   int mods) {
    if (code == 0) return std::nullopt;
    for (const MachineKeyCodes& row : kMachineRows)
        if (row.*column == code && (mods & row.mods) == row.mods) return row.key;
    return std::nullopt;
}

std::optional<PcKey> pc_key_of_host_code(int HostKeyCodes::*column, int code) {
    if (code == 0) return std::nullopt;
    for (const HostKeyCodes& row : kRows)
        if (row.*column == code) return row.key;
    return std::nullopt;
}

} // namespace pc98
