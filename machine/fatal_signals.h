// Host signals that end the process, and what the machine gives the host's
// terminal back before it goes. Every signal whose default action ends the
// process (SIGPIPE, SIGUSR1, SIGALRM, SIGQUIT, SIGSEGV, the real-time
// signals, ...) except the break's SIGINT, SIGTERM and SIGHUP is caught: the
// handler writes the bytes kept ready for each part of the terminal the
// machine changed, sets the terminal's saved mode, and raises the signal
// again with its default action, so the process still dies of it. Everything
// the handler does is async-signal-safe: the bytes and modes are kept ready
// beforehand. A bus error inside a watched mapping (a state file cut short by
// its owner while in use) ends the process with a message instead.
#pragma once
#include <csignal>
#include <cstddef>
#include <string_view>
#include <termios.h>

namespace pc98 {

// The parts of the terminal the machine changes, given back in this order.
enum class TerminalPart {
    Screen, // the monitor's alternate screen (and the modes repeated on it)
    Cursor, // the cursor hidden by the program
    Keys,   // the keyboard's raw mode and keyboard protocol
    Count,
};

// Keep ready what gives one part back: bytes (at most 127) written to fd,
// then, with mode, that mode set on fd. Replaces what the part had.
void terminal_part_set(TerminalPart part, int fd, std::string_view bytes,
                       const termios* mode = nullptr);
// The part is back as it was: nothing left to give back for it.
void terminal_part_forget(TerminalPart part);
// Give one part back now, if anything is kept for it (async-signal-safe).
void terminal_part_give_back(TerminalPart part);
// Give every part back, in order (async-signal-safe).
void terminal_give_back();

// A writer to the terminal that must not go on once the terminal has been
// given back (the monitor's picture): false when the process is dying; else
// the caller writes and then calls terminal_write_end. A dying process waits
// a little for writes in progress before it gives the terminal back.
bool terminal_write_begin();
void terminal_write_end();

// Catch every deadly signal as described above (once; later calls do
// nothing). A signal ignored when the process started stays ignored.
void fatal_signals_install();

// The signals caught, for tests: fills up to max, returns how many.
size_t fatal_signals_list(int* out, size_t max);

// A bus error at an address inside [begin, begin + size) means the file
// mapped there was cut short: the terminal is given back, "message" goes to
// standard error and the process exits with kFileCutStatus. A null begin
// ends the watch of that slot. Up to four mappings are watched at once.
void fatal_signals_watch_mapping(int slot, const void* begin, size_t size,
                                 std::string_view message);
constexpr int kFileCutStatus = 128 + SIGBUS;

} // namespace pc98
