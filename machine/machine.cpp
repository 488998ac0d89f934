// Start-up and shutdown of the emulated machine.
#include "machine/machine.h"

#include "machine/console.h"
#include "machine/dos.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"
#include "machine/monitor.h"
#include "machine/program_files.h"
#include "machine/settings.h"
#include "machine/the_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pc98 {

void machine_shutdown() {
    host::run_shutdown();
    machine().power_off();
}

std::string machine_start() {
    const Settings& s = settings();
    Machine& m = machine();
    host::set_service([] { machine().serve(); });
    // From here on the machine changes the terminal: every signal that ends
    // the process gives it back first.
    host::fatal_signals_install();
    // Stopped (Ctrl-Z), the job gives the terminal back; continued, takes it again.
    host::stop_signals_install();
    // Last of the shutdown actions (dos_exit runs them): the machine powered
    // off, the terminal given back, its board out and its trace closed.
    host::at_shutdown([] { machine().power_off(); });
    // The keyboard reads standard input when it is a terminal.
    return m.start(s, host::is_terminal(0) ? 0 : -1);
}

[[noreturn]] void machine_run(int argc, char** argv, ProgramMain program) {
    if (auto error = settings_parse(settings(), [](const char* n) { return getenv(n); })) {
        fprintf(stderr, "%s\n", error->c_str());
        exit(125);
    }
    // The command line as a DOS program receives it: in Shift-JIS. Under a
    // UTF-8 locale the host's arguments are converted; anything that cannot
    // be passes as it is. The program runs inside this call, so the strings
    // last as long as it does.
    std::vector<std::string> args;
    std::vector<char*> pointers;
    if (machine().console().host().utf8_locale) {
        for (int i = 0; i < argc; ++i) args.push_back(host::utf8_to_sjis(argv[i]));
        for (std::string& a : args) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        argv = pointers.data();
    }
    // The machine's outputs (the trace among them) keep off the files the
    // program is given.
    settings().program = program_files_of(argc, argv);
    std::string error = machine_start();
    if (!error.empty()) {
        fprintf(stderr, "%s\n", host::printable(error).c_str());
        machine_shutdown();
        exit(125);
    }
    machine().monitor().set_picture_name(host::text_for_display(settings().program.argument));
    dos_exit(program(argc, argv));
}

} // namespace pc98
