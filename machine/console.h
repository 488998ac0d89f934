// The PC-98 text console on the host terminal: output bytes in Shift-JIS
// converted for the host, the PC-98 console sequences translated for a
// terminal, and the text display's on/off state (INT 18h 0Ch/0Dh), which a
// monitor uses to decide whether the board's picture or the text is shown.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pc98 {

// Write program output bytes (Shift-JIS, PC-98 sequences) to standard output.
// A Shift-JIS lead byte at the end of one write is held until the next, and
// so is the start of a console sequence on a terminal.
void console_write(const void* bytes, size_t n);

// Write out whatever a previous write held back, as it stands.
void console_flush();

void console_set_text_display(bool on);
bool console_text_display();

// How the console reaches the host.
struct ConsoleHost {
    bool utf8_locale = false; // the locale's codeset is UTF-8 (file names, command line)
    bool to_utf8 = false;     // output is converted from Shift-JIS to UTF-8
    bool terminal = false;    // output is a terminal: console sequences are translated
    int fd = 1;               // where output goes
};

// True when the host's names and command line are UTF-8.
bool host_locale_utf8();

// Shift-JIS byte classes: the first byte of a double-byte character, and the
// bytes that may follow it.
constexpr bool sjis_lead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
constexpr bool sjis_trail(unsigned char c) {
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

// Install the console: its host, the cursor given back at shutdown (an empty string means success);
// machine_start calls it.
std::string console_install();

} // namespace pc98
