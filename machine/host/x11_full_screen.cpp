// The window manager's full screen, through SDL's own libX11
// (host/x11_full_screen.h).
#include "machine/host/x11_full_screen.h"

#include <dlfcn.h>
#include <type_traits>

namespace pc98::host {

namespace {

// Xlib's client message event, as XSendEvent takes it (an XEvent: 24 longs).
struct XClientMessage {
    int type;
    unsigned long serial;
    int send_event;
    XDisplay* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long l[5];
};

} // namespace

// The pad makes the union a full XEvent of 24 longs: with 8-byte longs that is 192 bytes, while
// the client message alone takes 96. XSendEvent takes a pointer to an XEvent, so the whole size
// must be there to read.
struct X11WindowManager::XEventBytes {
    union {
        XClientMessage client;
        long pad[24];
    };
};

void X11WindowManager::attach(void* display, unsigned long window) {
    // Cleared first, so that an early return below leaves no display or calls from an earlier
    // window.
    detach();
    if (!display) return;
    // RTLD_NOLOAD gives a handle only if the library is already in the process, and loads nothing
    // otherwise.
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) return;
    display_ = static_cast<XDisplay*>(display);
    window_ = window;
    // The cast takes its type from the member passed in. A name that dlsym does not find leaves
    // the member null, which the methods test before calling.
    auto call = [x11](auto& f, const char* name) {
        f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(x11, name));
    };
    call(intern_atom_, "XInternAtom");
    call(selection_owner_, "XGetSelectionOwner");
    call(get_property_, "XGetWindowProperty");
    call(free_, "XFree");
    call(send_event_, "XSendEvent");
    call(root_, "XDefaultRootWindow");
    call(flush_, "XFlush");
    // SDL keeps the library loaded while its video runs.
    dlclose(x11);
}

bool X11WindowManager::running() const {
    if (!display_ || !intern_atom_ || !selection_owner_) return true;
    return selection_owner_(display_, intern_atom_(display_, "WM_S0", 0)) != 0;
}

bool X11WindowManager::full_screen() const {
    if (!display_ || !window_ || !intern_atom_ || !get_property_ || !free_) return false;
    const unsigned long state = intern_atom_(display_, "_NET_WM_STATE", 0);
    const unsigned long full = intern_atom_(display_, "_NET_WM_STATE_FULLSCREEN", 0);
    constexpr unsigned long kAtomType = 4; // XA_ATOM
    unsigned long type = 0, count = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 atoms and deletes nothing. A window without the property still returns 0
    // here, but with type 0, so the type test below rejects it.
    if (get_property_(display_, window_, state, 0, 64, 0, kAtomType, &type, &format, &count, &after,
                      &data) != 0)
        return false;
    bool found = false;
    if (data && type == kAtomType && format == 32) {
        // Format 32 comes as longs, whatever their width.
        const unsigned long* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == full;
    }
    // Xlib allocated the data, so it is freed even when its type or format did not match.
    if (data) free_(data);
    return found;
}

// This only sends a request and does not wait, so full_screen() may still be true just after it.
void X11WindowManager::leave_full_screen() const {
    if (!display_ || !intern_atom_ || !send_event_ || !root_ || !flush_) return;
    XEventBytes e{};
    e.client.type = 33; // ClientMessage
    e.client.display = display_;
    e.client.window = window_;
    e.client.message_type = intern_atom_(display_, "_NET_WM_STATE", 0);
    e.client.format = 32;
    e.client.l[0] = 0; // _NET_WM_STATE_REMOVE
    e.client.l[1] = static_cast<long>(intern_atom_(display_, "_NET_WM_STATE_FULLSCREEN", 0));
    e.client.l[3] = 1; // asked by an application
    constexpr long kRedirectAndNotify = (1L << 20) | (1L << 19);
    // The message goes to the root window, where the window manager listens with these masks;
    // e.client.window names the window meant.
    send_event_(display_, root_(display_), 0, kRedirectAndNotify, &e);
    // Xlib buffers its output, so without the flush the request could wait for a later call.
    flush_(display_);
}

} // namespace pc98::host
