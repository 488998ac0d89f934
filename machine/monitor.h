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


// The board in the state file at path, watched read-only: looked for again
// every half second while it is missing or has been replaced, and announced
// as shown (VELDRA_TIMING=auto) each time its generation is asked for.
host::MonitorSource monitor_board_source(const std::string& path);

// Install the monitor chosen by PC98_MONITOR (an empty string means success); machine_start calls
// it.
std::string monitor_install();

} // namespace pc98
