// The page's entry point: the machine started and the program run as on the
// host (viewer/host_main.cpp); the page is the display's backend
// (web/page_backend.cpp). At the end, before the machine powers off, the
// page is given the screen the board shows then, with every pixel the
// program sent.
#include "machine/host/signals.h"
#include "machine/io_bus.h"
#include "machine/machine.h"
#include "viewer/viewer.h"

#include <cstdint>

extern "C" {
const uint8_t* page_screen();
void page_final_screen(const uint8_t* rgb);
}

namespace {

int page_program(int argc, char** argv) {
    pc98::host::at_shutdown([] {
        pc98::running_machine->bus().settle();
        page_final_screen(page_screen());
    });
    return miravu_main(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    pc98::machine_run(argc, argv, page_program);
}
