// The lost display's handler: the watching window told, the guarded window
// call left (host/display_lost.h).
#include "machine/host/display_lost.h"

#include "machine/host/signals.h"

#include <dlfcn.h>
#include <unistd.h>

namespace pc98::host {

jmp_buf* display_return = nullptr;

namespace {

struct XDisplay;
using XIoHandler = int (*)(XDisplay*);
using XSetIoHandler = XIoHandler (*)(XIoHandler);

void (*watcher)(void*) = nullptr;
void* watcher_context = nullptr;

int on_display_io_error(XDisplay*) {
    if (watcher) watcher(watcher_context);
    if (display_return) longjmp(*display_return, 1);
    run_shutdown();
    _exit(2);
}

} // namespace

void display_watch(void (*lost)(void*), void* context) {
    watcher = lost;
    watcher_context = context;
    if (!lost) return;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) return;
    auto set_handler = reinterpret_cast<XSetIoHandler>(dlsym(x11, "XSetIOErrorHandler"));
    if (set_handler) set_handler(on_display_io_error);
    // SDL keeps the library loaded while its video runs.
    dlclose(x11);
}

} // namespace pc98::host
