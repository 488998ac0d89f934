// Where the PC-98's keys come from: the key script (PC98_KEYS), the host
// terminal and the monitor's window. The BIOS and the DOS console ask here
// when the program reads, tests for or senses a key; the sources feed the
// keyboard device (machine/bios.h).
#pragma once
#include "machine/bios.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pc98 {

// ---- The program's side (called by the BIOS and the DOS console) ----

// The program waits for a key: returns true once the key buffer holds one,
// false when the break is pending instead (deliver it, then ask again).
bool keyboard_wait();
// A test for a waiting key: true when the key buffer holds one. Never waits.
bool keyboard_test();
// A key-sense read of a key group (INT 18h 04h): the group's held keys.
uint8_t keyboard_sense(int group);
// The shift byte (INT 18h 02h).
uint8_t keyboard_shift();

// Serve the host's keyboard: take in what the terminal has sent (unless the
// key script replaces the keyboard). Part of the machine's pump.
void keyboard_serve();

// ---- The window's side ----

// A key pressed (down; again while held: a repeat) or released in the
// window, with the state of SHIFT and CTRL at that moment.
void keyboard_host_key(PcKey key, bool down, bool shift, bool ctrl = false);
// The window was closed: the STOP key (the break).
void keyboard_stop();
// Whether a window takes keys. When there is no key script and no terminal
// is attached, the program then waits for the window's keys instead of being
// given the break. A used-up script still ends in the break without a
// terminal, window or not.
void keyboard_set_window(bool attached);


// ---- The terminal's byte stream as keys ----

struct HostKeyEvent {
    enum Type : uint8_t { Press, Repeat, Release };
    Type type = Press;
    PcKey key = PcKey::Esc;
    bool shift = false;
    bool ctrl = false;
    bool operator==(const HostKeyEvent&) const = default;
};

// Decodes what a terminal sends: characters, CSI and SS3 sequences of the
// cursor and editing keys (xterm, rxvt, the Linux console) with modifiers,
// the kitty keyboard protocol's key events, and the terminal's replies to
// the protocol query. A lone ESC becomes the ESC key once ESCAPE_DELAY has
// passed without the rest of a sequence.
class TerminalDecoder {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds ESCAPE_DELAY{50};

    void feed(const char* bytes, size_t n, Clock::time_point now);
    // The events complete by now.
    std::vector<HostKeyEvent> take(Clock::time_point now);
    // When an incomplete sequence waits: the time by which it is given up.
    bool waiting(Clock::time_point* deadline) const;

    bool kitty_reply = false;  // CSI ? flags u
    bool device_reply = false; // CSI ? ... c (primary device attributes)
    bool kitty_events = false; // events carry their own releases
    int fast_forward_presses = 0; // F12 pressed (the machine's key), not yet taken

  private:
    size_t parse(size_t at, bool give_up);
    void key(PcKey key, HostKeyEvent::Type type, bool shift, bool ctrl);
    void character(uint8_t c);
    void csi(const std::string& body, char final);
    void ss3(const std::string& body, char final);

    std::string pending_;
    Clock::time_point since_;
    std::vector<HostKeyEvent> out_;
};

// Install the key sources (an empty string means success); machine_start calls it.
std::string keyboard_install();

} // namespace pc98
