// What the machine's tests, fuzz targets and benchmarks cannot get from a
// machine they build (machine/machine.h, whose parts they reach directly):
// the tests' own machine, running whenever a test has none of its own; its
// parts powered on afresh from the settings, several at a time; and what
// the machine's parts do together with the settings() the program runs
// with (the terminal monitor in their shape, the files kept, DOS names, the
// board's state with the bus settled, its snapshot and status).
#pragma once
#include "machine/bios.h"
#include "machine/console.h"
#include "machine/cpu.h"
#include "machine/dos_break.h"
#include "machine/dos_files.h"
#include "machine/dos_names.h"
#include "machine/ems.h"
#include "machine/io_bus.h"
#include "machine/keyboard.h"
#include "machine/monitor.h"
#include "machine/output_file.h"
#include "machine/settings.h"
#include "machine/trace.h"
#include "machine/machine.h"
#include "machine/veldra/board_device.h"
#include "machine/veldra/veldra.h"

#include <csignal>
#include <cstdarg>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace pc98::testing {

// The machine a test works on: the running one (a machine the test made),
// else the tests' own, made at first use and running again once the test's
// own machines are taken down.
inline Machine& machine() {
    static std::unique_ptr<Machine> own;
    if (!running_machine) {
        if (own)
            own->make_running();
        else
            own = std::make_unique<Machine>();
    }
    return *running_machine;
}

} // namespace pc98::testing

namespace pc98 {

// The machine's terminal monitor on the terminal at fd (a machine started
// with it has it on standard output), in the shape the settings give; its
// end, which gives the normal screen back; its service.
inline void monitor_terminal_start(int fd) {
    testing::machine().monitor().terminal_start(fd, monitor_aspect(settings()));
}

// What the current machine's outputs keep off: its settings' board file and
// program files, their DOS names found as its console reaches the host.
inline KeptFiles machine_kept_files() {
    return kept_files_of(settings(), testing::machine().console().host().utf8_locale);
}

// A DOS name as the current machine's program finds it.
inline std::string dos_host_path(const char* dos_name) {
    return host_path_of_dos_name(dos_name, testing::machine().console().host().utf8_locale);
}

// The current machine's trace, and the bus's accesses traced into it.
inline bool trace_open(const std::string& path, std::string* error = nullptr) {
    return testing::machine().trace().open(path, machine_kept_files(), error);
}
__attribute__((format(printf, 1, 2))) inline void trace_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    testing::machine().trace().vline(format, ap);
    va_end(ap);
}
inline void ports_trace_accesses(bool on) {
    testing::machine().bus().trace_accesses(on ? &testing::machine().trace() : nullptr);
}

// The current machine's board, as the key script and the monitors reach it:
// its state with what the bus still holds for it (nullptr: no board), the
// monitor's beat, its snapshot and its status lines.
inline const veldra::BoardState* veldra_live_state() {
    testing::machine().bus().settle();
    return testing::machine().veldra() ? &testing::machine().veldra()->state() : nullptr;
}
inline void veldra_announce_monitor() {
    veldra_announce_monitor(testing::machine().veldra());
}
inline bool veldra_write_snapshot(const std::string& png_path, std::string* error) {
    testing::machine().bus().settle();
    return veldra_write_snapshot(testing::machine().veldra(), settings(), machine_kept_files(),
                                 png_path, error);
}
inline std::string veldra_status_text() {
    testing::machine().bus().settle();
    return veldra_status_text(testing::machine().veldra(), settings());
}

} // namespace pc98

namespace pc98::testing {

using Part = Machine::Part;

// Build these parts afresh from s, in the order given, each with what
// depends on it (Part::Bios: the keyboard too); the others stay as they are. Empty on success, else
// the first part's message.
inline std::string power_on(const Settings& s, std::initializer_list<Part> parts) {
    for (Part part : parts) {
        std::string error = testing::machine().build(part, s);
        if (!error.empty()) return error;
    }
    return {};
}
inline std::string power_on(const Settings& s, Part part) {
    return power_on(s, {part});
}
// The same from the machine's settings().
inline std::string power_on(Part part) {
    return power_on(settings(), {part});
}

// Take the board out of the machine: off the bus, its state written back and
// its lock released.
inline void remove_board() {
    Settings none;
    none.board_present = false;
    testing::machine().build(Part::Board, none);
}

} // namespace pc98::testing
