// The table of the host's codes for the PC-98 keys. Page Down is ROLL UP and
// Page Up ROLL DOWN, as their keycaps sit; in the window the numeric
// keypad's digits type the digits, in the terminal (kitty) they are the
// keypad's own; Pause is STOP. In the page the keys are the browser's
// KeyboardEvent.code, which names the key's place on a US keyboard: the
// PC-98's @ [ ] sit where [ ] \ are, its : where ', its ^ where =.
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
    // {key, tilde, letter, kitty, sdl, dom}
    {K::Esc, 0, 0, 27, 0x1B, "Escape"},
    {K::Digit1, 0, 0, 0, '1', "Digit1"},
    {K::Digit2, 0, 0, 0, '2', "Digit2"},
    {K::Digit3, 0, 0, 0, '3', "Digit3"},
    {K::Digit4, 0, 0, 0, '4', "Digit4"},
    {K::Digit5, 0, 0, 0, '5', "Digit5"},
    {K::Digit6, 0, 0, 0, '6', "Digit6"},
    {K::Digit7, 0, 0, 0, '7', "Digit7"},
    {K::Digit8, 0, 0, 0, '8', "Digit8"},
    {K::Digit9, 0, 0, 0, '9', "Digit9"},
    {K::Digit0, 0, 0, 0, '0', "Digit0"},
    {K::Digit1, 0, 0, 0, kSdlKp1, "Numpad1"},
    {K::Digit2, 0, 0, 0, kSdlKp1 + 1, "Numpad2"},
    {K::Digit3, 0, 0, 0, kSdlKp1 + 2, "Numpad3"},
    {K::Digit4, 0, 0, 0, kSdlKp1 + 3, "Numpad4"},
    {K::Digit5, 0, 0, 0, kSdlKp1 + 4, "Numpad5"},
    {K::Digit6, 0, 0, 0, kSdlKp1 + 5, "Numpad6"},
    {K::Digit7, 0, 0, 0, kSdlKp1 + 6, "Numpad7"},
    {K::Digit8, 0, 0, 0, kSdlKp1 + 7, "Numpad8"},
    {K::Digit9, 0, 0, 0, kSdlKp1 + 8, "Numpad9"},
    {K::Digit0, 0, 0, 0, kSdlKp0, "Numpad0"},
    {K::Minus, 0, 0, 0, '-', "Minus"},
    {K::Caret, 0, 0, 0, '^', "Equal"},
    {K::Yen, 0, 0, 0, '\\', "IntlYen"},
    {K::Bs, 0, 0, 8, '\b', "Backspace"},
    {K::Bs, 0, 0, 127, 0, nullptr},
    {K::Tab, 0, 0, 9, '\t', "Tab"},
    {K::Q, 0, 0, 0, 'q', "KeyQ"},
    {K::W, 0, 0, 0, 'w', "KeyW"},
    {K::E, 0, 0, 0, 'e', "KeyE"},
    {K::R, 0, 0, 0, 'r', "KeyR"},
    {K::T, 0, 0, 0, 't', "KeyT"},
    {K::Y, 0, 0, 0, 'y', "KeyY"},
    {K::U, 0, 0, 0, 'u', "KeyU"},
    {K::I, 0, 0, 0, 'i', "KeyI"},
    {K::O, 0, 0, 0, 'o', "KeyO"},
    {K::P, 0, 0, 0, 'p', "KeyP"},
    {K::At, 0, 0, 0, '@', "BracketLeft"},
    {K::LBracket, 0, 0, 0, '[', "BracketRight"},
    {K::Return, 0, 0, 13, '\r', "Enter"},
    {K::Return, 0, 0, 57414, kSdlKpEnter, "NumpadEnter"},
    {K::A, 0, 0, 0, 'a', "KeyA"},
    {K::S, 0, 0, 0, 's', "KeyS"},
    {K::D, 0, 0, 0, 'd', "KeyD"},
    {K::F, 0, 0, 0, 'f', "KeyF"},
    {K::G, 0, 0, 0, 'g', "KeyG"},
    {K::H, 0, 0, 0, 'h', "KeyH"},
    {K::J, 0, 0, 0, 'j', "KeyJ"},
    {K::K, 0, 0, 0, 'k', "KeyK"},
    {K::L, 0, 0, 0, 'l', "KeyL"},
    {K::Semicolon, 0, 0, 0, ';', "Semicolon"},
    {K::Colon, 0, 0, 0, ':', "Quote"},
    {K::RBracket, 0, 0, 0, ']', "Backslash"},
    {K::Z, 0, 0, 0, 'z', "KeyZ"},
    {K::X, 0, 0, 0, 'x', "KeyX"},
    {K::C, 0, 0, 0, 'c', "KeyC"},
    {K::V, 0, 0, 0, 'v', "KeyV"},
    {K::B, 0, 0, 0, 'b', "KeyB"},
    {K::N, 0, 0, 0, 'n', "KeyN"},
    {K::M, 0, 0, 0, 'm', "KeyM"},
    {K::Comma, 0, 0, 0, ',', "Comma"},
    {K::Period, 0, 0, 0, '.', "Period"},
    {K::Slash, 0, 0, 0, '/', "Slash"},
    {K::Space, 0, 0, 0, ' ', "Space"},
    {K::RollUp, 6, 0, 57422, kSdlPageDown, "PageDown"},
    {K::RollDown, 5, 0, 57421, kSdlPageUp, "PageUp"},
    {K::Ins, 2, 0, 57425, kSdlInsert, "Insert"},
    {K::Del, 3, 0, 57426, 0x7F, "Delete"},
    {K::Up, 0, 'A', 57419, kSdlUp, "ArrowUp"},
    {K::Left, 0, 'D', 57417, kSdlLeft, "ArrowLeft"},
    {K::Right, 0, 'C', 57418, kSdlRight, "ArrowRight"},
    {K::Down, 0, 'B', 57420, kSdlDown, "ArrowDown"},
    {K::HomeClr, 1, 'H', 57423, kSdlHome, "Home"},
    {K::HomeClr, 7, 0, 0, 0, nullptr},
    {K::KpMinus, 0, 0, 57412, kSdlKpMinus, "NumpadSubtract"},
    {K::KpSlash, 0, 0, 57410, kSdlKpDivide, "NumpadDivide"},
    {K::KpStar, 0, 0, 57411, kSdlKpMultiply, "NumpadMultiply"},
    {K::KpPlus, 0, 0, 57413, kSdlKpPlus, "NumpadAdd"},
    {K::KpEqual, 0, 0, 57415, 0, "NumpadEqual"},
    {K::KpComma, 0, 0, 57416, 0, "NumpadComma"},
    {K::KpPeriod, 0, 0, 57409, kSdlKpPeriod, "NumpadDecimal"},
    {K::Kp0, 0, 0, kKittyKp0, 0, nullptr},
    {K::Kp1, 0, 0, kKittyKp0 + 1, 0, nullptr},
    {K::Kp2, 0, 0, kKittyKp0 + 2, 0, nullptr},
    {K::Kp3, 0, 0, kKittyKp0 + 3, 0, nullptr},
    {K::Kp4, 0, 0, kKittyKp0 + 4, 0, nullptr},
    {K::Kp5, 0, 0, kKittyKp0 + 5, 0, nullptr},
    {K::Kp6, 0, 0, kKittyKp0 + 6, 0, nullptr},
    {K::Kp7, 0, 0, kKittyKp0 + 7, 0, nullptr},
    {K::Kp8, 0, 0, kKittyKp0 + 8, 0, nullptr},
    {K::Kp9, 0, 0, kKittyKp0 + 9, 0, nullptr},
    {K::Stop, 0, 0, 57362, kSdlPause, "Pause"},
    {K::F1, 11, 'P', 0, kSdlF1, "F1"},
    {K::F2, 12, 'Q', 0, kSdlF1 + 1, "F2"},
    {K::F3, 13, 'R', 0, kSdlF1 + 2, "F3"},
    {K::F4, 14, 'S', 0, kSdlF1 + 3, "F4"},
    {K::F5, 15, 0, 0, kSdlF1 + 4, "F5"},
    {K::F6, 17, 0, 0, kSdlF1 + 5, "F6"},
    {K::F7, 18, 0, 0, kSdlF1 + 6, "F7"},
    {K::F8, 19, 0, 0, kSdlF1 + 7, "F8"},
    {K::F9, 20, 0, 0, kSdlF1 + 8, "F9"},
    {K::F10, 21, 0, 0, kSdlF1 + 9, "F10"},
    {K::Shift, 0, 0, 57441, 0, "ShiftLeft"}, // left and right
    {K::Shift, 0, 0, 57447, 0, "ShiftRight"},
    {K::Ctrl, 0, 0, 57442, 0, "ControlLeft"},
    {K::Ctrl, 0, 0, 57448, 0, "ControlRight"},
};

// The machine's own keys. Print Screen reaches a terminal only through the
// kitty protocol; F11 and Alt+Enter are the window's and the page's (in a
// terminal F11 is no key, and Alt+Enter is RETURN; in a browser F11 is the
// browser's own full screen).
using M = MachineKey;
constexpr MachineKeyCodes kMachineRows[] = {
    // {key, mods, tilde, letter, kitty, sdl, dom}
    {M::FastForward, 0, 24, 0, 0, kSdlF12, "F12"},
    {M::Screenshot, 0, 0, 0, 57361, kSdlPrintScreen, "PrintScreen"},
    {M::Screenshot, kModCtrl, 15, 0, 0, kSdlF5, nullptr},
    {M::Aspect, 0, 0, 0, 0, kSdlF11, nullptr},
    {M::FullScreen, kModAlt, 0, 0, 0, '\r', "Enter"},
    {M::FullScreen, kModAlt, 0, 0, 0, kSdlKpEnter, "NumpadEnter"},
};

} // namespace

std::optional<MachineKey> machine_key_of_host_code(int MachineKeyCodes::*column, int code,
                                                   int mods) {
    if (code == 0) return std::nullopt;
    for (const MachineKeyCodes& row : kMachineRows)
        if (row.*column == code && (mods & row.mods) == row.mods) return row.key;
    return std::nullopt;
}

std::optional<MachineKey> machine_key_of_dom_code(std::string_view code, int mods) {
    for (const MachineKeyCodes& row : kMachineRows)
        if (row.dom && code == row.dom && (mods & row.mods) == row.mods) return row.key;
    return std::nullopt;
}

std::optional<PcKey> pc_key_of_dom_code(std::string_view code) {
    for (const HostKeyCodes& row : kRows)
        if (row.dom && code == row.dom) return row.key;
    return std::nullopt;
}

std::optional<PcKey> pc_key_of_host_code(int HostKeyCodes::*column, int code) {
    if (code == 0) return std::nullopt;
    for (const HostKeyCodes& row : kRows)
        if (row.*column == code) return row.key;
    return std::nullopt;
}

} // namespace pc98
