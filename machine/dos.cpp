// Placeholder for DOS files, output and exit.
#include "machine/dos.h"
#include "machine/machine.h"

#include <cstdlib>

std::string pc98::dos_install() { return {}; }
[[noreturn]] void dos_exit(int code) {
    pc98::machine_shutdown();
    exit(code);
}
