// What shows the board's picture: a window on the desktop (SDL2), the
// terminal's alternate screen (libchafa or half-block symbols), or nothing.
// The program's own machine shows it while the program runs; `veldra monitor`
// watches a board from another process, read-only.
#pragma once
#include "machine/host/screen.h"

#include <cstddef>
#include <string>

namespace pc98 {

// Watch the board named by the settings from this process without driving it:
// in a window, or with terminal set (or without a display server) in the
// terminal. Returns when the window is closed or the terminal watch is ended
// (q, ESC, Ctrl-C); the return value is the process's exit status.
int monitor_watch(bool terminal);

// The machine's own monitor, chosen by PC98_MONITOR at start, is served from
// the machine's pump: the window's events and pictures, the terminal's
// pictures (at most 20 a second).
void monitor_serve();

// The machine's terminal monitor on the terminal at fd (monitor_install
// starts it on standard output), and its end, which gives the normal screen
// back (a shutdown action; safe from a fatal signal's handler).
void monitor_terminal_start(int fd);
void monitor_terminal_stop();

// The console's output while the terminal shows the board's picture on its
// alternate screen: the text is held (as the PC-98 keeps its text screen
// while the text display is off) and written when the normal screen comes
// back; beeps and the cursor's on/off pass at once. Returns false when the
// terminal shows no picture: the caller writes the bytes itself.
bool monitor_hold_text(const char* bytes, size_t n);

// Terminal modes that the keyboard set on the normal screen and that a
// terminal keeps per screen (the kitty keyboard protocol's flags): the
// monitor sets them again on the alternate screen (enter, after switching to
// it) and takes them off before it switches back (leave). Empty: none.
void monitor_set_screen_modes(const char* enter, const char* leave);

// The board in the state file at path, watched read-only: looked for again
// every half second while it is missing or has been replaced, and announced
// as shown (VELDRA_TIMING=auto) each time its generation is asked for.
host::MonitorSource monitor_board_source(const std::string& path);

} // namespace pc98
