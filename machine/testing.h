// Entry points of the machine for its own tests, fuzz targets and benchmarks,
// not used by the program: the machine, or a part of it, powered on afresh
// from the settings without running a program; settings a test makes that
// the program never does (which terminal the keyboard reads, how the console
// reaches the host, the terminal monitor on a terminal of the test's); and
// the current machine's devices reached directly (the keyboard device, the
// expanded memory, the trace, the break, the board), where the machine's own
// devices are handed them by constructor.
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

// The terminal the keyboard reads keys from when it is next powered on
// (Part::Keyboard, or with the BIOS). -1, the default: none.
inline void keyboard_set_terminal(int fd) {
    testing::machine().set_key_terminal(fd);
}

// Read a key script's text (PC98_KEYS) as the keyboard does when powered on,
// without building one: the message naming its first unknown token, or nothing.
inline std::optional<std::string> keyboard_check_script(const std::string& text) {
    return Keyboard::check_script(text);
}

// The current machine's keyboard as the window gives it keys.
inline void keyboard_host_key(PcKey key, bool down, bool shift, bool ctrl = false) {
    testing::machine().keyboard().host_key(key, down, shift, ctrl);
}
inline void keyboard_stop() {
    testing::machine().keyboard().stop();
}
inline void keyboard_set_window(bool attached) {
    testing::machine().keyboard().set_window(attached);
}

// The current machine's console: the host in use (decided from the
// process's environment and standard output when the machine is made and
// again at Part::Console; tests may set it), its output and text display.
inline ConsoleHost console_host() {
    return testing::machine().console().host();
}
inline void console_configure(const ConsoleHost& host) {
    testing::machine().console().configure(host);
}
inline void console_write(const void* bytes, size_t n) {
    testing::machine().console().write(bytes, n);
}
inline void console_flush() {
    testing::machine().console().flush();
}
inline void console_set_text_display(bool on) {
    testing::machine().console().set_text_display(on);
}
inline bool console_text_display() {
    return testing::machine().console().text_display();
}

// The machine's terminal monitor on the terminal at fd (a machine started
// with it has it on standard output), in the shape the settings give; its
// end, which gives the normal screen back; its service.
inline void monitor_terminal_start(int fd) {
    testing::machine().monitor().terminal_start(fd, settings().monitor_aspect_tall
                                                        ? host::MonitorAspect::Tall
                                                        : host::MonitorAspect::Square);
}
inline void monitor_terminal_stop() {
    testing::machine().monitor().terminal_stop();
}
inline void monitor_serve() {
    testing::machine().monitor().serve();
}

// dos_exit intercepted: the hook runs in place of ending the process and must
// not return (throw instead).
inline void dos_set_exit_hook(std::function<void(int)> hook) {
    testing::machine().dos_files().set_exit_hook(std::move(hook));
}

// The break as a host signal raises it: the signal number is kept, so that a
// program without a break handler ends with 128 + that number.
inline void dos_raise_break_signal(int sig) {
    testing::machine().stop().raise(sig);
}

// The current machine's keyboard device, as the key sources give it keys
// and the program reads them.
inline void bios_key_stroke(PcKey key, bool shift, bool ctrl) {
    testing::machine().bios().key_stroke(key, shift, ctrl);
}
inline void bios_key_state(PcKey key, bool down) {
    testing::machine().bios().key_state(key, down);
}
inline bool bios_peek_key(KeyEntry* entry) {
    return testing::machine().bios().peek_key(entry);
}
inline bool bios_take_key(KeyEntry* entry) {
    return testing::machine().bios().take_key(entry);
}
inline uint8_t bios_group_state(int group) {
    return testing::machine().bios().group_state(group);
}
inline uint8_t bios_shift_byte() {
    return testing::machine().bios().shift_byte();
}
inline bool bios_graphics_display() {
    return testing::machine().bios().graphics_display();
}

// The current machine's expanded memory in use.
inline int ems_pages_in_use() {
    return testing::machine().ems().pages_in_use();
}
inline int ems_handles_open() {
    return testing::machine().ems().handles_open();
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
inline void trace_close() {
    testing::machine().trace().close();
}
inline void trace_set_detail(bool all) {
    testing::machine().trace().set_detail(all);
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

// The break raised, as STOP raises it, and whether one waits.
inline void dos_raise_break() {
    testing::machine().stop().raise(SIGINT);
}
inline bool dos_break_pending() {
    return testing::machine().stop().pending();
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

// Real time a busy status read takes, in nanoseconds (1,000 normally; tests
// set 0 so that waits on a board that stays busy end at once).
inline void veldra_set_busy_read_ns(uint32_t ns) {
    testing::machine().set_board_busy_read_ns(ns);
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

// The vector table and memory map.
inline Cpu& cpu() {
    return testing::machine().cpu();
}

} // namespace pc98::testing
