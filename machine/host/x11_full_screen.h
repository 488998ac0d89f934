// What the window asks of the X window manager itself, where SDL does not:
// whether a window manager runs, whether it holds the window in full screen
// of its own doing (its key or menu), and the client message that takes the
// window out of it. The Xlib calls come from SDL's own libX11 (looked up
// when the window is made, never linked), the structures they take declared
// here as Xlib lays them out. Nothing on another video driver.
#pragma once

namespace pc98::host {

struct XDisplay;

class X11WindowManager {
  public:
    // The X display and window SDL's window is on (nullptr, 0: none, every
    // call below then answers as without X).
    void attach(void* display, unsigned long window);
    void detach() { *this = X11WindowManager{}; }
    // Whether a window manager runs (it holds the WM_S0 selection): SDL's
    // full screen is asked of it, and without one nothing would resize the
    // window. True without X.
    bool running() const;
    // Whether the window manager holds the window in full screen itself.
    bool full_screen() const;
    // Ask the window manager to take the window out of its full screen (it
    // puts back the place and size the window had before).
    void leave_full_screen() const;

  private:
    struct XEventBytes;
    XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long (*intern_atom_)(XDisplay*, const char*, int) = nullptr;
    unsigned long (*selection_owner_)(XDisplay*, unsigned long) = nullptr;
    int (*get_property_)(XDisplay*, unsigned long, unsigned long, long, long, int, unsigned long,
                         unsigned long*, int*, unsigned long*, unsigned long*,
                         unsigned char**) = nullptr;
    int (*free_)(void*) = nullptr;
    int (*send_event_)(XDisplay*, unsigned long, int, long, XEventBytes*) = nullptr;
    unsigned long (*root_)(XDisplay*) = nullptr;
    int (*flush_)(XDisplay*) = nullptr;
};

} // namespace pc98::host
