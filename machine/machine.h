// The emulated PC-9801 as a whole: start-up of every device and service, the
// run of the program, and the shutdown that gives the host back what the
// machine took (terminal modes, the board's lock, the window).
#pragma once
#include <string>

namespace pc98 {

using ProgramMain = int (*)(int argc, char** argv);

// Parse the settings (a bad value: message on standard error, exit 125),
// start the machine, pass the command line to the program in Shift-JIS and
// run it. The program ends through dos_exit; a return from it is taken as
// dos_exit with its value.
[[noreturn]] void machine_run(int argc, char** argv, ProgramMain program);

// Start the machine's devices and services from settings() without running a
// program (tests, tools). Returns an error message on failure.
std::string machine_start();

// Give the host back what the machine took: the devices' shutdown actions
// (host/signals.h), then the trace. Called by dos_exit.
void machine_shutdown();

// The machine's parts are built by machine_start in the order they depend on
// each other (machine/the_machine.h): trace, console, BIOS, DOS, EMS,
// keyboard, board, monitor.

} // namespace pc98
