// The PC-9801's keyboard device and its keyboard and display BIOS (INT 18h),
// as the key sources (terminal, window, key script) and the DOS console see
// them. Keys are PC-98 key numbers; the key buffer holds (key code, key data)
// entries as the BIOS keeps them.
#pragma once
#include "machine/cpu.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

// Bits of the shift byte (INT 18h 02h).
constexpr uint8_t SHIFT_BIT = 0x01;
constexpr uint8_t CAPS_BIT = 0x02;
constexpr uint8_t KANA_BIT = 0x04;
constexpr uint8_t GRPH_BIT = 0x08;
constexpr uint8_t CTRL_BIT = 0x10;

// One entry of the key buffer: AH and AL of INT 18h 00h.
struct KeyEntry {
    uint8_t code;      // the key number
    uint8_t character; // the key data: ASCII/JIS, 0 for keys without a character
};

// The key data a key gives with the shift keys in the given state.
uint8_t bios_key_character(PcKey key, bool shift, bool ctrl);
// The key that types an ASCII character on the PC-98 keyboard, and whether
// SHIFT is needed for it. False for characters no key types.
bool bios_key_for_character(char c, PcKey* key, bool* shift);

class Break;
class Trace;

// The keyboard device and INT 18h. A stroke puts one entry into the key
// buffer (a full buffer drops it); STOP raises the break instead. CTRL+C is
// a key like any other (key data 03h); DOS takes it as the break where it
// checks for one.
class Bios {
  public:
    // Sets INT 18h in the vector table, the text display on. STOP raises the
    // break.
    Bios(Cpu& cpu, Break& stop, Trace& trace);
    ~Bios();
    Bios(const Bios&) = delete;
    Bios& operator=(const Bios&) = delete;

    void key_stroke(PcKey key, bool shift, bool ctrl);
    // Whether a key is held down (the key sense, and the shift byte for the
    // shift keys).
    void key_state(PcKey key, bool down);
    bool key_down(PcKey key) const;
    bool peek_key(KeyEntry* entry) const;
    bool take_key(KeyEntry* entry);
    uint8_t group_state(int group) const;
    uint8_t shift_byte() const;
    // Empty the buffer and release every key.
    void reset_keys();
    // Release every key; the buffer keeps what it holds.
    void release_keys() { down_ = {}; }
    // The PC-98's own graphics display (INT 18h 40h/41h).
    bool graphics_display() const { return graphics_on_; }

  private:
    static constexpr size_t BUFFER_SIZE = 16;
    void interrupt(REGS& r);

    Cpu& cpu_;
    Break& break_;
    Trace& trace_;
    std::array<KeyEntry, BUFFER_SIZE> buffer_{};
    size_t head_ = 0, count_ = 0;
    std::array<uint8_t, 16> down_{}; // one bit per key number
    bool graphics_on_ = true;
};

// The current machine's keyboard device, for the key sources.
void bios_key_stroke(PcKey key, bool shift, bool ctrl);
void bios_key_state(PcKey key, bool down);
bool bios_key_down(PcKey key);
bool bios_peek_key(KeyEntry* entry);
bool bios_take_key(KeyEntry* entry);
uint8_t bios_group_state(int group);
uint8_t bios_shift_byte();
void bios_reset_keys();
void bios_release_keys();
bool bios_graphics_display();

// The break as raised by a host signal: the signal number is kept so that a
// program without a break handler ends with 128 + that number.
void dos_raise_break_signal(int sig);

} // namespace pc98
