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

// How the console reaches the host.
struct ConsoleHost {
    bool utf8_locale = false; // the locale's codeset is UTF-8 (file names, command line)
    bool to_utf8 = false;     // output is converted from Shift-JIS to UTF-8
    bool terminal = false;    // output is a terminal: console sequences are translated
    int fd = 1;               // where output goes
};

// The host as the environment (LC_ALL, LC_CTYPE, LANG) and the kind of
// standard output decide it: UTF-8 output under a UTF-8 locale, or under
// C/POSIX on a terminal; raw Shift-JIS otherwise.
ConsoleHost console_host_for(const std::function<const char*(const char*)>& env, bool terminal);
// The host as this process's environment and standard output decide it.
ConsoleHost console_host_of_process();

class Console {
  public:
    // The host as the process's environment and standard output decide it;
    // the text display on.
    Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Write program output bytes (Shift-JIS, PC-98 sequences). A Shift-JIS
    // lead byte at the end of one write is held until the next, and so is
    // the start of a console sequence on a terminal.
    void write(const void* bytes, size_t n);
    // Write out whatever a previous write held back, as it stands.
    void flush();

    // What sounds the beep: called once for each BEL the program writes,
    // which the host's output still gets (a terminal beeps itself).
    void set_beep(std::function<void()> beep) { beep_ = std::move(beep); }

    void set_text_display(bool on) { text_display_ = on; }
    bool text_display() const { return text_display_; }

    const ConsoleHost& host() const { return host_; }
    // Reach the host this way from now on; nothing held, the cursor as the
    // host's own.
    void configure(const ConsoleHost& host);
    // At shutdown: a byte still held back is written out, the terminal's
    // normal screen comes back with the text written after the program's
    // last clear (host/terminal.h), and the terminal gets its cursor back if
    // the program left it hidden.
    void finish();

  private:
    void set_cursor_hidden(bool hidden);
    // Bytes in the host's terms to the host: on a terminal, to its text screen.
    void put(std::string_view bytes);

    ConsoleHost host_;
    std::string held_;           // bytes held back for the next write
    bool cursor_hidden_ = false; // the program has hidden the host terminal's cursor
    bool text_display_ = true;
    std::function<void()> beep_;
};

// Shift-JIS byte classes: the first byte of a double-byte character, and the
// bytes that may follow it.
constexpr bool sjis_lead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
constexpr bool sjis_trail(unsigned char c) {
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

} // namespace pc98
