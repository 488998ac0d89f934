// Start-up and shutdown of the emulated machine.
#include "machine/machine.h"

#include "machine/bios.h"
#include "machine/console.h"
#include "machine/host/text.h"
#include "machine/dos.h"
#include "machine/ems.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/keyboard.h"
#include "machine/monitor.h"
#include "machine/ports.h"
#include "machine/settings.h"
#include "machine/the_machine.h"
#include "machine/trace.h"
#include "machine/veldra/veldra.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pc98 {
namespace {

// The command line as a DOS program receives it: in Shift-JIS. Under a UTF-8
// locale the host's arguments are converted; anything that cannot be passes
// as it is.
char** sjis_command_line(int argc, char** argv) {
    if (!host_locale_utf8()) return argv;
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    for (int i = 0; i < argc; ++i) args.push_back(host::utf8_to_sjis(argv[i]));
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return pointers.data();
}
} // namespace

void machine_shutdown() {
    host::run_shutdown();
    machine().power_off();
}

// The machine's service of its host, run from the program's calls (the pump):
// the terminal's keys, the window's events and the monitors' pictures.
void machine_serve() {
    keyboard_serve();
    monitor_serve();
}

std::string machine_start() {
    const Settings& s = settings();
    Machine& m = machine();
    using Part = Machine::Part;
    host::set_service(machine_serve);
    // From here on the machine changes the terminal: every signal that ends
    // the process gives it back first.
    host::fatal_signals_install();
    // Last of the shutdown actions (dos_exit runs them): the machine powered
    // off, its board out and its trace closed.
    host::at_shutdown([] { machine().power_off(); });
    std::string error = m.build(Part::Trace, s);
    if (!error.empty()) return error;
    ports_trace_accesses(s.trace_detail && m.trace().enabled());
    // The devices in the order they depend on each other: the BIOS sets the
    // console's text display, the key script may stop the machine before
    // the board is taken.
    using Step = std::function<std::string()>;
    const Step steps[] = {console_install,
                          [&] { return m.build(Part::Bios, s); },
                          [&] { return m.build(Part::Dos, s); },
                          [&] { return m.build(Part::Ems, s); },
                          keyboard_install,
                          [&] { return m.build(Part::Board, s); },
                          monitor_install};
    for (const Step& step : steps) {
        error = step();
        if (!error.empty()) return error;
    }
    return {};
}

[[noreturn]] void machine_run(int argc, char** argv, ProgramMain program) {
    if (auto error = settings_parse(settings(), [](const char* n) { return getenv(n); })) {
        fprintf(stderr, "%s\n", error->c_str());
        exit(125);
    }
    std::string error = machine_start();
    if (!error.empty()) {
        fprintf(stderr, "%s\n", error.c_str());
        machine_shutdown();
        exit(125);
    }
    char** args = sjis_command_line(argc, argv);
    dos_exit(program(argc, args));
}

} // namespace pc98
