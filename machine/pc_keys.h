// The PC-98 keyboard's key numbers: the names the keyboard device, the key
// sources and the host's key table (machine/host_keys.h) share; the characters the keys type, and
// the key script's names of the keys. What the keys do is the keyboard
// device's (machine/bios.h).
#pragma once
#include <cstdint>
#include <string_view>

namespace pc98 {

// PC-98 key numbers, as the keyboard reports them and as INT 18h returns
// them in AH. Group n of the key sense (INT 18h 04h) holds keys 8n .. 8n+7,
// bit k for key 8n + k.
enum class PcKey : uint8_t {
    Esc = 0x00,
    Digit1 = 0x01,
    Digit2 = 0x02,
    Digit3 = 0x03,
    Digit4 = 0x04,
    Digit5 = 0x05,
    Digit6 = 0x06,
    Digit7 = 0x07,
    Digit8 = 0x08,
    Digit9 = 0x09,
    Digit0 = 0x0A,
    Minus = 0x0B,
    Caret = 0x0C,
    Yen = 0x0D,
    Bs = 0x0E,
    Tab = 0x0F,
    Q = 0x10,
    W = 0x11,
    E = 0x12,
    R = 0x13,
    T = 0x14,
    Y = 0x15,
    U = 0x16,
    I = 0x17,
    O = 0x18,
    P = 0x19,
    At = 0x1A,
    LBracket = 0x1B,
    Return = 0x1C,
    A = 0x1D,
    S = 0x1E,
    D = 0x1F,
    F = 0x20,
    G = 0x21,
    H = 0x22,
    J = 0x23,
    K = 0x24,
    L = 0x25,
    Semicolon = 0x26,
    Colon = 0x27,
    RBracket = 0x28,
    Z = 0x29,
    X = 0x2A,
    C = 0x2B,
    V = 0x2C,
    B = 0x2D,
    N = 0x2E,
    M = 0x2F,
    Comma = 0x30,
    Period = 0x31,
    Slash = 0x32,
    Underscore = 0x33,
    Space = 0x34,
    Xfer = 0x35,
    RollUp = 0x36,
    RollDown = 0x37,
    Ins = 0x38,
    Del = 0x39,
    Up = 0x3A,
    Left = 0x3B,
    Right = 0x3C,
    Down = 0x3D,
    HomeClr = 0x3E,
    Help = 0x3F,
    KpMinus = 0x40,
    KpSlash = 0x41,
    Kp7 = 0x42,
    Kp8 = 0x43,
    Kp9 = 0x44,
    KpStar = 0x45,
    Kp4 = 0x46,
    Kp5 = 0x47,
    Kp6 = 0x48,
    KpPlus = 0x49,
    Kp1 = 0x4A,
    Kp2 = 0x4B,
    Kp3 = 0x4C,
    KpEqual = 0x4D,
    Kp0 = 0x4E,
    KpComma = 0x4F,
    KpPeriod = 0x50,
    Nfer = 0x51,
    Stop = 0x60,
    Copy = 0x61,
    F1 = 0x62,
    F2 = 0x63,
    F3 = 0x64,
    F4 = 0x65,
    F5 = 0x66,
    F6 = 0x67,
    F7 = 0x68,
    F8 = 0x69,
    F9 = 0x6A,
    F10 = 0x6B,
    Shift = 0x70,
    Caps = 0x71,
    Kana = 0x72,
    Grph = 0x73,
    Ctrl = 0x74,
};

// The key data a key gives with the shift keys in the given state (0 for a
// key without a character).
uint8_t pc_key_character(PcKey key, bool shift, bool ctrl);
// The key that types an ASCII character on the PC-98 keyboard, and whether
// SHIFT is needed for it. False for characters no key types.
bool pc_key_for_character(char c, PcKey* key, bool* shift);
// A key by its key-script name (ROLLUP, F1, ...). False for other names.
bool pc_key_by_name(std::string_view name, PcKey* key);

} // namespace pc98
