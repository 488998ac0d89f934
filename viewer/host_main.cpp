// The host's entry point: start the emulated PC-9801 and run MIRAVU on it.
#include "machine/machine.h"
#include "viewer/viewer.h"

int main(int argc, char** argv) {
    pc98::machine_run(argc, argv, miravu_main);
}
