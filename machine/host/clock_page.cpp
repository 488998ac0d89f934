// The host's clock in the page (host/clock.h): the browser's monotonic time,
// and naps that give the page's one thread back to the browser until they
// end (the machine's waits are yields: ASYNCIFY unwinds the program's stack
// and the browser goes on with its events and frames). A wake (the break,
// fast-forward) ends the nap under way at once. The processor time is the
// program's time less its naps: a page has no processor clock of its own.
#include "machine/host/clock.h"

#include <emscripten.h>

extern "C" {
// web/page_library.js: sleep for ms milliseconds (0: just let the browser
// run), unless woken first; and the wake.
void page_sleep(int ms);
void page_wake();
}

namespace pc98::host {

namespace {

bool woken_mark = false;
uint64_t asleep_ns = 0;

} // namespace

uint64_t now_ns() {
    return static_cast<uint64_t>(emscripten_get_now() * 1e6);
}

uint64_t process_cpu_ns() {
    return now_ns() - asleep_ns;
}

void nap_until(uint64_t until_ns) {
    const uint64_t began = now_ns();
    if (until_ns <= began || woken_mark) return;
    page_sleep(static_cast<int>((until_ns - began + 999'999) / 1'000'000));
    asleep_ns += now_ns() - began;
}

void wake() {
    woken_mark = true;
    page_wake();
}

bool woken() {
    return woken_mark;
}

void woken_clear() {
    woken_mark = false;
}

} // namespace pc98::host
