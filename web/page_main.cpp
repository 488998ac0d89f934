// The page's entry point: the machine started and the program run as on the
// host (viewer/host_main.cpp), with the page standing where the window
// stands: the keyboard takes the page's keys, and the page draws the board's
// screen from the machine at its animation frames. The page calls these from
// its script between the program's yields (web/page.js).
#include "machine/keyboard.h"
#include "machine/host_keys.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/pump.h"
#include "machine/io_bus.h"
#include "machine/ports.h"
#include "machine/machine.h"
#include "machine/monitor.h"
#include "machine/veldra/render.h"
#include "machine/veldra/veldra.h"
#include "viewer/viewer.h"

#include <algorithm>
#include <emscripten.h>
#include <optional>

extern "C" const uint8_t* page_screen();

namespace {

uint8_t screen[pc98::veldra::kScreenBytes];

extern "C" {
void page_final_screen(const uint8_t* rgb);
void page_sleep(int ms);
}

// The machine's service, then the thread given to the browser when it has
// not had it for 1/60 s: the page's keys and frames come in between even
// while the program runs without waiting (a load at instant timing, a pan
// while a key is held).
uint64_t last_yield_ns = 0;
// Whether a canvas shows the board: the board then hears that a monitor
// shows it, and VELDRA_TIMING=auto paces its display changes at the retrace
// as under the window.
bool canvas_shown = false;
pc98::Announcer announcer;
void serve_and_yield() {
    pc98::running_machine->serve();
    if (canvas_shown)
        announcer.beat([] { pc98::veldra_announce_monitor(pc98::running_machine->veldra()); });
    if (pc98::host::now_ns() - last_yield_ns < pc98::Pump::kServeIntervalNs) return;
    page_sleep(0);
    last_yield_ns = pc98::host::now_ns();
}

int page_program(int argc, char** argv) {
    // The page's keys are a window's: the keyboard waits for them.
    pc98::running_machine->keyboard().set_window(true);
    pc98::running_machine->pump().set_service(serve_and_yield);
    // At the end, before the machine powers off, the page is given the
    // screen the board shows then, with every pixel the program sent.
    pc98::host::at_shutdown([] {
        pc98::running_machine->bus().settle();
        page_final_screen(page_screen());
    });
    return miravu_main(argc, argv);
}

} // namespace

extern "C" {

// A key pressed (again while held: the browser's repeat) or released, by
// its KeyboardEvent.code; false when no PC-98 key sits there.
EMSCRIPTEN_KEEPALIVE int page_key(const char* code, int down, int shift, int ctrl) {
    const std::optional<pc98::PcKey> key = pc98::pc_key_of_dom_code(code);
    if (!key) return 0;
    pc98::running_machine->keyboard().host_key(*key, down != 0, shift != 0, ctrl != 0);
    return 1;
}

// Whether the run's board is shown on a canvas (before the program starts).
EMSCRIPTEN_KEEPALIVE void page_show(int shown) {
    canvas_shown = shown != 0;
}

// The break (Ctrl+C at the page, its STOP key held, the page closed).
EMSCRIPTEN_KEEPALIVE void page_stop() {
    pc98::running_machine->keyboard().stop();
}

// Fast-forward (F12) switched.
EMSCRIPTEN_KEEPALIVE void page_fast_forward() {
    pc98::running_machine->pump().toggle_fast_forward();
}

// What the board shows changes with this number (0: no board).
EMSCRIPTEN_KEEPALIVE double page_generation() {
    pc98::Veldra* board = pc98::running_machine->veldra();
    return board ? static_cast<double>(pc98::veldra::load_generation(board->state())) : 0;
}

// The board's 640 x 400 RGB screen as it shows now (black without a board).
EMSCRIPTEN_KEEPALIVE const uint8_t* page_screen() {
    pc98::Veldra* board = pc98::running_machine->veldra();
    if (board)
        pc98::veldra::render_screen(board->state(), screen);
    else
        std::fill(std::begin(screen), std::end(screen), 0);
    return screen;
}

} // extern "C"

int main(int argc, char** argv) {
    pc98::machine_run(argc, argv, page_program);
}
