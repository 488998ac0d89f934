// The host terminal: writing to it, what it is (a terminal, its size), the
// keyboard's raw mode (ISIG kept, so Ctrl-C stays the host's break) with the
// kitty keyboard protocol's query and flags, reads of its bytes without
// waiting, and the alternate screen, which holds the program's text screen
// and the board's picture, with the modes repeated on it and the text held
// while the picture shows. Everything it
// changes is kept ready to be given back (host/signals.h) and is given back
// at shutdown. It leaves out what the bytes mean (the keyboard decodes them)
// and what is drawn (host/terminal_picture.h).
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace pc98::host {

// Write every byte (async-signal-safe); stops quietly when fd refuses.
void write_all(int fd, std::string_view bytes);

bool is_terminal(int fd);

struct TerminalSize {
    int cols = 80, rows = 24;
    int cell_w = 0, cell_h = 0; // pixels per cell, 0 when the terminal does not say
};
TerminalSize terminal_size(int fd);

// The PC-98 console sequences (cursor on and off, the function-key line,
// clearing the screen) in the host terminal's own terms.
struct ConsoleSequence {
    std::string_view pc98;
    std::string_view host;
    int cursor;         // 1: hides the cursor, 0: shows it, -1: no change
    bool clear = false; // clears the text screen (text_clear)
};
// A known sequence at the start of p: its entry; *partial when p is cut off
// inside one.
const ConsoleSequence* match_console_sequence(std::string_view p, bool* partial);

// --- Keys ---------------------------------------------------------------------

// Put the terminal at fd into the keyboard's raw mode: no echo, no line
// editing, signals kept (Ctrl-C, and Ctrl-Z, which stops the job). False
// when fd is not a terminal.
bool keys_open(int fd);
// The questions to the terminal: the kitty keyboard protocol's flags, the
// sixel image's size (the graphics attributes) and the primary device
// attributes, which every terminal answers, each question after the others
// it goes with: the end of the answers.
constexpr std::string_view kAskFlags = "\x1b[?u";
constexpr std::string_view kAskSixelSize = "\x1b[?2;1;0S";
constexpr std::string_view kAskDevice = "\x1b[c";
// Ask the terminal questions: every byte read meanwhile goes to feed, until
// answered() (the device attributes' answer, the last one) or 200 ms.
void keys_query(std::string_view questions, const std::function<void(const char*, size_t)>& feed,
                const std::function<bool()>& answered);
// What the terminal answered of its graphics, kept for the monitor
// (host/terminal_picture.h): whether its device attributes name sixel
// graphics, and the sixel image's size (0: not said).
struct TerminalReplies {
    bool sixel = false;
    int sixel_w = 0, sixel_h = 0;
};
void keys_set_replies(const TerminalReplies& replies);
const TerminalReplies& keys_replies();
// Turn the protocol's key events on (disambiguate, press/repeat/release, all
// keys as events), on the normal screen and on the alternate one.
void keys_kitty_on();
// Bytes the terminal has sent, without waiting: the count, 0 when none, -1
// once the terminal has gone.
ssize_t keys_read(char* buffer, size_t size);
// The terminal's mode and protocol given back.
void keys_close();

// --- The text screen and the alternate screen -----------------------------------

// The alternate screen has one owner here, and two users: the program's text
// screen, which is the alternate screen from the program's first clear of it
// (as full-screen programs keep theirs, so that the shell's screen stays as
// the user left it), and the monitor's picture, shown over the text screen.
// At the end the normal screen comes back, followed by the text the program
// wrote after its last clear; a stopped job leaves the normal screen with
// nothing added, and takes the alternate screen again when continued (at
// the machine's next service, or first thing when anything here is asked to
// change or write the screens).

// The program's clear of its text screen, on the terminal at fd: the
// alternate screen taken when it is not yet, and cleared (under a picture
// that shows, when the picture goes).
void text_clear(int fd);
// The program's text for the terminal at fd, in the host's terms: written,
// and kept while the text screen is the alternate screen; while a picture
// shows it waits (screen_hold_text).
void text_write(int fd, std::string_view bytes);
// At the end: the normal screen back, then the text written after the last
// clear (or held under a picture shown on the normal screen's behalf).
void text_give_back();
// The text screen forgotten without a word to the terminal (its host changed).
void text_forget();
// A message of the machine's own, written to fd (standard error) at once,
// and again after the normal screen comes back when it went to the terminal
// that shows the alternate screen.
void text_message(int fd, std::string_view line);

// The monitor's picture on the alternate screen at fd, taken (with the modes
// that the terminal keeps per screen) and cleared, or ended: the text screen
// drawn again where it is the alternate screen, else the normal screen back,
// followed by the text held meanwhile. graphics_end is sent first when the
// picture ends, on every way out: what ends the picture's graphics
// (terminal_picture.h).
void screen_enter(int fd, std::string_view graphics_end);
void screen_leave();
// Whether the picture shows.
bool screen_shown();
// A picture's bytes on the alternate screen, unless the picture no longer
// shows there: the job was stopped meanwhile (the picture is drawn afresh
// once the job goes on) or the process is dying of a signal that gives the
// terminal back.
void screen_write(std::string_view bytes);
// While the picture shows, text waits (as the PC-98 keeps its text screen
// while the text display is off); beeps and the cursor's on and off pass at
// once. False when the picture does not show: the caller writes.
bool screen_hold_text(std::string_view bytes);

// The cursor was hidden (or shown again) on fd: kept ready to be shown at exit.
void cursor_hidden(int fd, bool hidden);

// Everything above given back now (the normal screen, the cursor, the mode).
void give_back();
// After the job was stopped (everything given back) and continued: the
// keyboard's raw mode and protocol and the hidden cursor taken again, the
// text screen's alternate screen taken again with its text, the picture
// marked as not shown, so that its monitor shows it again. True when the job
// was continued since the last call (host/signals.h's take_continued).
bool take_again();

} // namespace pc98::host
