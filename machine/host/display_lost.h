// The display going away under a window: Xlib takes a connection that fails
// (the X server ended, killed or gone with its machine) as fatal, reporting
// it and ending the process with status 1 from inside whatever call met the
// failure, so that the terminal stayed raw and the board as the program left
// it. Here the window that watches the display hears of its loss, and the
// window call under way (display_guarded) is left at once, out of Xlib, SDL
// and the GL driver, none of which is called again: it returns as if the
// display had answered, and the program ends through its own exit path.
// Returning from the handler instead (libX11's exit handler allows it) would
// go on in the GL driver and SDL with a dead connection, which they do not
// all survive. Outside a guarded call no X call is made; should one fail
// there, the machine's shutdown actions run and the process ends with the
// break's status 2. Only the window (host/window_sdl.cpp) uses it.
#pragma once
#include <csetjmp>

namespace pc98::host {

// Every X connection of the process gets the handler, once SDL has loaded
// libX11 (its own, loaded with SDL's video); lost(context) is called when
// one fails. One window watches at a time; nullptr: none.
void display_watch(void (*lost)(void* context), void* context);

// Where a display lost in the middle of a window call returns to.
extern jmp_buf* display_return;

// Run the window's calls f so that a display lost meanwhile comes back here.
// What f and the calls it makes keep on the stack need no destructor.
template <class F> void display_guarded(F&& f) {
    jmp_buf here;
    jmp_buf* const outer = display_return;
    if (setjmp(here) == 0) {
        display_return = &here;
        f();
    }
    display_return = outer;
}

} // namespace pc98::host
