// The PC-9801's keyboard device and its keyboard and display BIOS (INT 18h),
// as the key sources (terminal, window, key script) and the DOS console see
// them. Keys are PC-98 key numbers; the key buffer holds (key code, key data)
// entries as the BIOS keeps them.
#pragma once
#include "machine/cpu.h"
#include "machine/pc_keys.h"

#include <array>
#include <cstddef>
#include <string>
#include <cstdint>

namespace pc98 {

// Bits of the shift byte (INT 18h 02h).
constexpr uint8_t kShiftBit = 0x01;
constexpr uint8_t kCapsBit = 0x02;
constexpr uint8_t kKanaBit = 0x04;
constexpr uint8_t kGrphBit = 0x08;
constexpr uint8_t kCtrlBit = 0x10;

// One entry of the key buffer: AH and AL of INT 18h 00h.
struct KeyEntry {
    uint8_t code;      // the key number
    uint8_t character; // the key data: ASCII/JIS, 0 for keys without a character
};

class Break;
class Console;
class Trace;

// Where the BIOS asks for keys when the program reads, tests for or senses
// one (the keyboard, machine/keyboard.h): each call may take in what the
// host has typed meanwhile.
class KeySource {
  public:
    // True once the key buffer holds a key, false when the break is pending
    // instead.
    virtual bool wait() = 0;
    // True when the key buffer holds a key; never waits.
    virtual bool test() = 0;
    // The held keys of a key group (INT 18h 04h), and the shift byte.
    virtual uint8_t sense(int group) = 0;
    virtual uint8_t shift() = 0;

  protected:
    ~KeySource() = default;
};

// The keyboard device and INT 18h. A stroke puts one entry into the key
// buffer (a full buffer drops it); STOP raises the break instead. CTRL+C is
// a key like any other (key data 03h); DOS takes it as the break where it
// checks for one.
class Bios {
  public:
    // Sets INT 18h in the vector table, the console's text display on. STOP
    // raises the break.
    Bios(Cpu& cpu, Break& stop, Console& console, Trace& trace);
    ~Bios();
    Bios(const Bios&) = delete;
    Bios& operator=(const Bios&) = delete;

    // Where the program's key reads go; the machine sets it (nullptr: only
    // what the buffer already holds).
    void set_keys(KeySource* keys) { keys_ = keys; }
    // The program waits for a key, or tests for one (the DOS console too).
    bool wait_for_key() { return keys_ ? keys_->wait() : peek_key(nullptr); }
    bool test_for_key() { return keys_ ? keys_->test() : peek_key(nullptr); }

    void key_stroke(PcKey key, bool shift, bool ctrl);
    // Whether a key is held down (the key sense, and the shift byte for the
    // shift keys).
    void key_state(PcKey key, bool down);
    bool key_down(PcKey key) const;
    bool peek_key(KeyEntry* entry) const;
    bool take_key(KeyEntry* entry);
    uint8_t group_state(int group) const;
    uint8_t shift_byte() const;
    // Release every key; the buffer keeps what it holds.
    void release_keys() { down_ = {}; }
    // The PC-98's own graphics display (INT 18h 40h/41h).
    bool graphics_display() const { return graphics_on_; }

  private:
    static constexpr size_t kBufferSize = 16;
    void interrupt(REGS& r);

    Cpu& cpu_;
    Break& break_;
    Console& console_;
    Trace& trace_;
    KeySource* keys_ = nullptr;
    std::array<KeyEntry, kBufferSize> buffer_{};
    size_t head_ = 0, count_ = 0;
    std::array<uint8_t, 16> down_{}; // one bit per key number
    bool graphics_on_ = true;
};

} // namespace pc98
