// The emulated PC-9801 as a whole: start-up of every device and service, the
// run of the program, and the shutdown that gives the host back what the
// machine took (terminal modes, the board's lock, the window).
#pragma once
#include <functional>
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

// Shutdown actions, run once, last registered first, by machine_shutdown
// (called by dos_exit; a signal that ends the process only gives the terminal
// back, see fatal_signals.h).
void machine_at_shutdown(std::function<void()> action);
void machine_shutdown();

// The devices not yet built as parts of the machine (machine/the_machine.h)
// install themselves here; an empty string means success. Called by
// machine_start in their places among the machine's parts.
std::string console_install();  // machine/console.cpp
std::string keyboard_install(); // machine/keyboard.cpp
std::string monitor_install();  // machine/monitor.cpp

} // namespace pc98
