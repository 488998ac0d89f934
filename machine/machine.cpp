// Start-up and shutdown of the emulated machine.
#include "machine/machine.h"

#include "machine/console.h"
#include "machine/dos.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"
#include "machine/monitor.h"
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
    // Last of the shutdown actions (dos_exit runs them): the machine powered
    // off, the terminal given back, its board out and its trace closed.
    host::at_shutdown([] { machine().power_off(); });
    // The keyboard reads standard input when it is a terminal.
    return m.start(s, host::is_terminal(0) ? 0 : -1);
}

namespace {

// The picture's name as the user gave it, for the window's title: the last
// argument that is no switch in the DOS manner (a '-', or a '/' with no
// further '/', begins one).
std::string picture_argument(int argc, char** argv) {
    std::string name;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool option = a[0] == '-' || (a[0] == '/' && !strchr(a + 1, '/'));
        if (!option && *a) name = a;
    }
    return name;
}

} // namespace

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
    machine().monitor().set_picture_name(host::text_for_display(picture_argument(argc, argv)));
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
    dos_exit(program(argc, argv));
}

} // namespace pc98
