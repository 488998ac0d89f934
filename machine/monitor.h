// What shows the board's picture: a window on the desktop (SDL2), the
// terminal's alternate screen (libchafa or half-block symbols), or nothing.
// The program's own machine shows it while the program runs; `veldra monitor`
// watches a board from another process, read-only.
#pragma once

namespace pc98 {

// Watch the board named by the settings from this process without driving it:
// in a window, or with terminal set (or without a display server) in the
// terminal. Returns when the window is closed or the terminal watch is ended
// (q, Ctrl-C); the return value is the process's exit status.
int monitor_watch(bool terminal);

} // namespace pc98
