// The PC-98 keys and the machine's own keys as the host's key sources name
// them, in one table each: the
// terminal's escape sequences (CSI n ~, the final letter of CSI and SS3
// sequences, the kitty keyboard protocol's codes beyond ASCII) and the
// window's SDL keycodes, and the page's KeyboardEvent.code names. Plain data, of no device and no
// library: the terminal's key decoder (machine/terminal_keys.h) and the window's key map
// (machine/host/window.h) each look their codes up in it.
#pragma once
#include "machine/pc_keys.h"

#include <optional>
#include <string_view>

namespace pc98 {

// One row: a PC-98 key and the codes that stand for it; 0 is no code. A key
// that one source names by two codes has a row for each.
struct HostKeyCodes {
    PcKey key;
    int tilde;       // n of CSI n ~
    int letter;      // the final letter of CSI A, CSI 1;m A or SS3 A
    int kitty;       // the kitty keyboard protocol's key code
    int sdl;         // the SDL keycode (SDL2's numbering)
    const char* dom; // the page's KeyboardEvent.code (nullptr: none)
};

// The machine's own keys, which never reach the PC-98: fast-forward (F12),
// the board's screen saved (Print Screen, or Ctrl+F5 where a desktop takes
// Print Screen for itself), the square or the tall shape (F11, the window's),
// full screen (Alt+Enter, the window's).
enum class MachineKey { FastForward, Screenshot, Aspect, FullScreen };

// The modifiers a machine key's row asks for (held with others or alone).
constexpr int kModShift = 1, kModCtrl = 4, kModAlt = 2;

// One row: a machine key, the modifiers it needs, and the codes that stand
// for it, in the columns of HostKeyCodes; 0 is no code.
struct MachineKeyCodes {
    MachineKey key;
    int mods;
    int tilde;
    int letter;
    int kitty;
    int sdl;
    const char* dom; // the page's KeyboardEvent.code (nullptr: none)
};

// The machine key whose code in `column` is `code` with the modifiers mods
// held (kMod*); none for 0 or a code no machine key has.
std::optional<MachineKey> machine_key_of_host_code(int MachineKeyCodes::*column, int code,
                                                   int mods);
// The machine key whose KeyboardEvent.code is `code` with the modifiers mods
// held; none for a code no machine key has.
std::optional<MachineKey> machine_key_of_dom_code(std::string_view code, int mods);

// The key whose code in `column` is `code`; none for 0 or a code no key has.
std::optional<PcKey> pc_key_of_host_code(int HostKeyCodes::*column, int code);
// The key whose KeyboardEvent.code is `code`; none for a code no key has.
std::optional<PcKey> pc_key_of_dom_code(std::string_view code);

} // namespace pc98
