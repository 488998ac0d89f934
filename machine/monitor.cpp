// The monitors that show the board's picture (being filled in).
#include "machine/monitor.h"
#include "machine/machine.h"

#include <cstdio>

std::string pc98::monitor_install() { return {}; }

int pc98::monitor_watch(bool) {
    fprintf(stderr, "veldra: monitor: not available in this build\n");
    return 1;
}
