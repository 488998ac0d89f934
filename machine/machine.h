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

// Each device and service installs itself (ports, vectors, memory) here; an
// empty string means success. Called by machine_start in this order.
std::string console_install();  // machine/console.cpp
std::string bios_install();     // machine/bios.cpp
std::string dos_install();      // machine/dos.cpp
std::string ems_install();      // machine/ems.cpp
std::string keyboard_install(); // machine/keyboard.cpp
std::string veldra_install();   // machine/veldra/
std::string monitor_install();  // machine/monitor.cpp

} // namespace pc98
