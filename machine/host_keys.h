// The PC-98 keys as the host's key sources name them, in one table: the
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

// The key whose code in `column` is `code`; none for 0 or a code no key has.
std::optional<PcKey> pc_key_of_host_code(int HostKeyCodes::*column, int code);
// The key whose KeyboardEvent.code is `code`; none for a code no key has.
std::optional<PcKey> pc_key_of_dom_code(std::string_view code);

} // namespace pc98
