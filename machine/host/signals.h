// Host signals: the break's (SIGINT, SIGTERM, SIGHUP), handed to the machine;
// the wake of a wait the machine is blocked in; the actions that give the
// host back what the machine took, at shutdown; and the signals that end the
// process, with what the machine gives the host's terminal back before it
// goes; the job stopped and continued (SIGTSTP, SIGSTOP, SIGCONT): the
// terminal given back before the stop and taken again after it. It leaves
// out SIGKILL.
//
// Every signal whose default action ends the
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
#include <functional>
#include <string_view>
#include <termios.h>

namespace pc98::host {

// --- The break ------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP call handler (from the signal: it must be
// async-signal-safe). They interrupt a blocked wait (no SA_RESTART).
using BreakHandler = void (*)(int sig);
void break_signals_install(BreakHandler handler);

// End a wait_input under way, or the next one (async-signal-safe).
void wake_blocked();
// Wait until fd (none when negative) has input, wake_blocked() is called or
// timeout_ms passes (negative: no limit). True when fd has input.
bool wait_input(int fd, int timeout_ms);

// --- Shutdown -------------------------------------------------------------------

// Actions that give the host back what the machine took (terminal modes, the
// board's lock, the window, EMS memory), run once by run_shutdown, last
// registered first. A signal that ends the process only gives the terminal
// back (below).
void at_shutdown(std::function<void()> action);
void run_shutdown();

// --- Signals that end the process -------------------------------------------------

// The parts of the terminal the machine changes, given back in this order.
enum class TerminalPart {
    Screen, // the monitor's alternate screen (and the modes repeated on it)
    Cursor, // the cursor hidden by the program
    Keys,   // the keyboard's raw mode and keyboard protocol
    Count,
};

// Keep ready what gives one part back: bytes (at most 127) written to fd,
// then, with mode, that mode set on fd. Replaces what the part had: a signal
// at any instant of the replacement gives back the one before or the new
// one, whole.
void terminal_part_set(TerminalPart part, int fd, std::string_view bytes,
                       const termios* mode = nullptr);
// The part is back as it was: nothing left to give back for it.
void terminal_part_forget(TerminalPart part);
// Give one part back now, if anything is kept for it (async-signal-safe).
void terminal_part_give_back(TerminalPart part);
// Give every part back, in order, as the process ends (async-signal-safe):
// the text kept for the normal screen follows the Screen part's bytes.
void terminal_give_back();

// The text the program's text screen holds while it is the alternate screen
// (at most kTerminalTextKept bytes): written on the normal screen after the
// Screen part's bytes when the process ends, not when it stops.
constexpr size_t kTerminalTextKept = 16384;
void terminal_text_keep(std::string_view text);

// SIGTSTP held back in a scope where the terminal's screens change, so that
// a stop never comes between a change and what gives it back; a stop sent
// meanwhile is taken at the end of the scope. Scopes nest.
class StopsHeld {
  public:
    StopsHeld();
    ~StopsHeld();
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

  private:
    sigset_t saved_;
};
// Whether what gives a part back is kept ready (the part is changed).
bool terminal_part_armed(TerminalPart part);

// A writer to the terminal that must not go on once the terminal has been
// given back (the monitor's picture): false when the process is dying; else
// the caller writes and then calls terminal_write_end. A dying process waits
// a little for writes in progress before it gives the terminal back.
bool terminal_write_begin();
void terminal_write_end();

// Catch every deadly signal as described above (once; later calls do
// nothing). A signal ignored when the process started stays ignored.
void fatal_signals_install();

// --- The job stopped and continued -----------------------------------------------

// SIGTSTP (Ctrl-Z, unless the terminal sends it as a key) gives the terminal
// back as a signal that ends the process would (without the text kept for
// the normal screen: the shell's screen as the user left it), then stops the process with
// the signal's default action; SIGCONT (after that stop, or after a SIGSTOP,
// which has no handler) marks the terminal to be taken again and wakes a
// blocked wait. A SIGTSTP ignored when the process started stays ignored.
void stop_signals_install();
// Whether the process was continued since the last call (then the terminal
// is to be taken again: host/terminal.h's take_again).
bool take_continued();
// How many times the process has been continued (SIGCONT): a reader of the
// terminal that sees it change knows its modes were given back meanwhile.
unsigned continues();

// A bus error at an address inside [begin, begin + size) means the file
// mapped there was cut short: the terminal is given back, "message" goes to
// standard error and the process exits with kFileCutStatus. A null begin
// ends the watch of that slot. Up to four mappings are watched at once.
void fatal_signals_watch_mapping(int slot, const void* begin, size_t size,
                                 std::string_view message);
constexpr int kFileCutStatus = 128 + SIGBUS;

} // namespace pc98::host
