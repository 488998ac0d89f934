// The board's monitor as a window on the desktop (SDL2): the 640 x 400
// screen scaled to fill the window at its shape's aspect, sharp (enlarged by
// whole factors, nearest, then blended to the final size: each board pixel a
// block of whole pixels, blended at its edges), or by the largest whole
// multiple that fits (PC98_SCALE=integer); square or in the PC-98 monitor's
// 640 x 480 shape, presented at the display's retrace; in a window opened at
// the largest whole multiple that fits the display, or full screen
// (Alt+Enter). The window's keys go to the
// PC-98 keyboard, its wheel types ROLL UP and ROLL DOWN. Every call is made on
// the thread that opened the window. It leaves out any sound.
#include "machine/host/window.h"

#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/host_keys.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#ifdef PC98_HAVE_SDL2
#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>
#endif

namespace pc98::host {

WindowRect window_fit(int area_w, int area_h, MonitorAspect aspect, WindowScaling scaling) {
    const int shape_h = monitor_shape_height(aspect);
    WindowRect r{0, 0, kScreenWidth, shape_h};
    int k = std::min(area_w / kScreenWidth, area_h / shape_h);
    if (scaling == WindowScaling::Sharp) {
        // The whole width or the whole height, the other at the shape's aspect.
        const long wide = static_cast<long>(area_w) * shape_h,
                   high = static_cast<long>(area_h) * kScreenWidth;
        if (wide <= high) {
            r.w = area_w;
            r.h = static_cast<int>((wide + kScreenWidth / 2) / kScreenWidth);
        } else {
            r.h = area_h;
            r.w = static_cast<int>((high + shape_h / 2) / shape_h);
        }
        r.w = std::max(1, r.w);
        r.h = std::max(1, r.h);
    } else if (k >= 1) {
        r.w = kScreenWidth * k;
        r.h = shape_h * k;
    } else {
        double s = std::min(static_cast<double>(area_w) / kScreenWidth,
                            static_cast<double>(area_h) / shape_h);
        r.w = std::max(1, static_cast<int>(std::lround(kScreenWidth * s)));
        r.h = std::max(1, static_cast<int>(std::lround(shape_h * s)));
    }
    r.x = (area_w - r.w) / 2;
    r.y = (area_h - r.h) / 2;
    return r;
}

bool display_server() {
    const char* d = getenv("DISPLAY");
    const char* wl = getenv("WAYLAND_DISPLAY");
    const char* driver = getenv("SDL_VIDEODRIVER");
    return (d && *d) || (wl && *wl) || (driver && *driver);
}

#ifdef PC98_HAVE_SDL2

// The PC-98 keys of the keys a host keyboard has, from the host's key table
// (machine/host_keys.h).
std::optional<PcKey> window_key_for(int sdl_keycode) {
    static_assert(SDLK_F1 == (58 | 1 << 30) && SDLK_KP_1 == (89 | 1 << 30),
                  "SDL2's keycodes, as the key table numbers them");
    return pc_key_of_host_code(&HostKeyCodes::sdl, sdl_keycode);
}

namespace {

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    // The screen enlarged by whole factors, to be blended to the window's size.
    SDL_Texture* enlarged = nullptr;
    int enlarged_w = 0, enlarged_h = 0;
    WindowOptions options;
    uint64_t shown = 0;
    bool drawn = false;
    bool dirty = true;
    bool closed = false;
    bool close_asked = false; // the close action ran: one STOP per window
    bool video = false;       // SDL's video started for it
    bool open = false;        // made and shown: a display lost now is the window closed
    bool lost = false;        // the display went away: no call reaches it again
    std::string name;         // the picture's, first in the title
    MonitorSignal signal;     // the board as last drawn, for the title
    std::string title;
    std::string note; // what Print Screen did, in the title until note_until_ns
    uint64_t note_until_ns = 0;
    int cap_w = 0, cap_h = 0; // the largest drawing area: the desktop's size
    bool covering = false;    // full screen without a window manager: covering the display
    SDL_Rect windowed{};      // where the window was before it covered the display
};
Window w;
uint8_t screen[kScreenBytes];
// A window whose display went away, kept as it was: its memory belongs to a
// connection that no longer answers, and it is never taken down.
Window lost_window;

// Where a display lost in the middle of a window call returns to (see "The
// display going away" below).
jmp_buf* display_return = nullptr;

// Run the window's calls into SDL so that a display lost meanwhile comes
// back here at once, out of Xlib, SDL and the GL driver, none of which is
// called again. What f and the calls it makes keep on the stack need no
// destructor (the title is built in a buffer of its own for that).
template <class F> void guarded(F&& f) {
    jmp_buf here;
    jmp_buf* const outer = display_return;
    if (setjmp(here) == 0) {
        display_return = &here;
        f();
    }
    display_return = outer;
}

constexpr uint64_t kNoteNs = 2'000'000'000;

// The zoom as the title says it: x8, x2, x1/4; each axis when they differ.
std::string zoom_words(int zx, int zy) {
    auto one = [](int z) { return z < 0 ? "x1/" + std::to_string(-z) : "x" + std::to_string(z); };
    return zx == zy ? one(zx) : one(zx) + "," + one(zy);
}

void set_title() {
    static std::string title;
    title = w.name.empty() ? w.options.title : w.name + " - " + w.options.title;
    const MonitorSignal& m = w.signal;
    if (m.picture && (m.zoom_x != 1 || m.zoom_y != 1))
        title += " - " + zoom_words(m.zoom_x, m.zoom_y);
    if (w.options.state_always || !m.picture) title += " - VELDRA " + m.state;
    if (w.options.fast_forward_on && w.options.fast_forward_on()) title += " - fast-forward";
    if (!w.note.empty() && now_ns() < w.note_until_ns)
        title += " - " + w.note;
    else
        w.note.clear();
    if (title != w.title) {
        w.title = title;
        SDL_SetWindowTitle(w.window, title.c_str());
    }
}

// The size of the desktop: the box around every display. No window needs
// more to draw in.
void find_cap() {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    const int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
        SDL_Rect b;
        if (SDL_GetDisplayBounds(i, &b) != 0) continue;
        if (x1 == x0) {
            x0 = b.x, y0 = b.y, x1 = b.x + b.w, y1 = b.y + b.h;
        } else {
            x0 = std::min(x0, b.x), y0 = std::min(y0, b.y);
            x1 = std::max(x1, b.x + b.w), y1 = std::max(y1, b.y + b.h);
        }
    }
    w.cap_w = std::max(x1 - x0, kScreenWidth);
    w.cap_h = std::max(y1 - y0, monitor_shape_height(MonitorAspect::Tall));
}

bool over_cap(int width, int height) {
    return width > w.cap_w || height > w.cap_h;
}

// A window made larger than the desktop (without a window manager nothing
// stops a client from asking for 20,000 x 20,000): back to the desktop's
// size before anything is drawn at the larger one, since a renderer's
// buffers follow the window's size.
void keep_within_cap() {
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w.window, &ww, &wh);
    if (over_cap(ww, wh)) SDL_SetWindowSize(w.window, std::min(ww, w.cap_w), std::min(wh, w.cap_h));
}

// What is drawn at dw x dh: the screen itself at a whole multiple of it
// (nearest) or where it is no larger (blended); else the screen enlarged,
// nearest, by the whole factors that reach dw x dh or just pass it, each axis
// its own, which is then blended to dw x dh ("sharp bilinear"): each board
// pixel stays a block of whole pixels, blended only at its edges, where a
// plain blend would blur every pixel and whole multiples alone would leave
// the rest of the area black.
SDL_Texture* sharp_source(int dw, int dh) {
    if (dw % kScreenWidth == 0 && dh % kScreenHeight == 0) {
        SDL_SetTextureScaleMode(w.texture, SDL_ScaleModeNearest);
        return w.texture;
    }
    const int ew = (dw + kScreenWidth - 1) / kScreenWidth * kScreenWidth;
    const int eh = (dh + kScreenHeight - 1) / kScreenHeight * kScreenHeight;
    if (ew == kScreenWidth && eh == kScreenHeight) {
        SDL_SetTextureScaleMode(w.texture, SDL_ScaleModeLinear);
        return w.texture;
    }
    if (!w.enlarged || w.enlarged_w != ew || w.enlarged_h != eh) {
        if (w.enlarged) SDL_DestroyTexture(w.enlarged);
        w.enlarged = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_ARGB8888,
                                       SDL_TEXTUREACCESS_TARGET, ew, eh);
        w.enlarged_w = ew;
        w.enlarged_h = eh;
    }
    // A renderer that cannot draw into a texture blends the screen itself.
    SDL_SetTextureScaleMode(w.texture, SDL_ScaleModeNearest);
    if (!w.enlarged || SDL_SetRenderTarget(w.renderer, w.enlarged) != 0 ||
        SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr) != 0) {
        SDL_SetRenderTarget(w.renderer, nullptr);
        SDL_SetTextureScaleMode(w.texture, SDL_ScaleModeLinear);
        return w.texture;
    }
    SDL_SetRenderTarget(w.renderer, nullptr);
    SDL_SetTextureScaleMode(w.enlarged, SDL_ScaleModeLinear);
    return w.enlarged;
}

// The texture drawn into the window's area, not yet presented. False, with
// nothing drawn, while the area is larger than the desktop.
bool compose() {
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
    if (over_cap(ow, oh)) return false;
    WindowRect r = window_fit(ow, oh, w.options.aspect, w.options.scaling);
    SDL_Texture* source = sharp_source(r.w, r.h);
    SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
    SDL_RenderClear(w.renderer);
    SDL_Rect dst{r.x, r.y, r.w, r.h};
    SDL_RenderCopy(w.renderer, source, nullptr, &dst);
    return true;
}

// The usable area of the display the window is on (without panels and docks).
SDL_Rect usable_area() {
    int display = w.window ? SDL_GetWindowDisplayIndex(w.window) : 0;
    SDL_Rect area{0, 0, 0, 0};
    if (display < 0 || SDL_GetDisplayUsableBounds(display, &area) != 0 || area.w <= 0 ||
        area.h <= 0)
        area = SDL_Rect{0, 0, kScreenWidth * 2, kScreenHeight * 2};
    return area;
}

// A window's size for the shape: k times it (k >= 1) where that fits the
// area, else the largest that fits (a whole multiple, or smaller than 1x).
WindowRect size_for(int k, MonitorAspect aspect, const SDL_Rect& area) {
    const int shape_h = monitor_shape_height(aspect);
    if (k >= 1 && kScreenWidth * k <= area.w && shape_h * k <= area.h)
        return WindowRect{0, 0, kScreenWidth * k, shape_h * k};
    return window_fit(area.w, area.h, aspect, WindowScaling::Integer);
}

bool wm_full_screen();

void set_aspect(MonitorAspect aspect) {
    if (aspect == w.options.aspect) return;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w.window, &ww, &wh);
    int k = std::max(1, std::min(ww / kScreenWidth, wh / monitor_shape_height(w.options.aspect)));
    w.options.aspect = aspect;
    if (!w.covering &&
        !(SDL_GetWindowFlags(w.window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN)) &&
        !wm_full_screen()) {
        WindowRect r = size_for(k, aspect, usable_area());
        SDL_SetWindowSize(w.window, r.w, r.h);
    }
    w.dirty = true;
}

// The X display SDL's window is on, the window there, and the Xlib calls
// asked of it (from SDL's own libX11); no display on another video driver.
struct XDisplay;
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
union XEventBytes {
    XClientMessage client;
    long pad[24];
};
struct XCalls {
    XDisplay* display = nullptr;
    unsigned long window = 0;
    unsigned long (*intern_atom)(XDisplay*, const char*, int) = nullptr;
    unsigned long (*selection_owner)(XDisplay*, unsigned long) = nullptr;
    int (*get_property)(XDisplay*, unsigned long, unsigned long, long, long, int, unsigned long,
                        unsigned long*, int*, unsigned long*, unsigned long*,
                        unsigned char**) = nullptr;
    int (*free)(void*) = nullptr;
    int (*send_event)(XDisplay*, unsigned long, int, long, XEventBytes*) = nullptr;
    unsigned long (*root)(XDisplay*) = nullptr;
    int (*flush)(XDisplay*) = nullptr;
};
XCalls x_calls;

// Whether a window manager runs (it holds the WM_S0 selection): SDL's full
// screen is asked of it, and without one nothing would resize the window.
bool window_manager() {
    if (!x_calls.display || !x_calls.intern_atom || !x_calls.selection_owner) return true;
    return x_calls.selection_owner(x_calls.display,
                                   x_calls.intern_atom(x_calls.display, "WM_S0", 0)) != 0;
}

// Whether the window manager holds the window in full screen of its own
// doing (its key or menu): SDL sees only the full screen it asked for itself.
bool wm_full_screen() {
    if (!x_calls.display || !x_calls.window || !x_calls.intern_atom || !x_calls.get_property ||
        !x_calls.free)
        return false;
    const unsigned long state = x_calls.intern_atom(x_calls.display, "_NET_WM_STATE", 0);
    const unsigned long full = x_calls.intern_atom(x_calls.display, "_NET_WM_STATE_FULLSCREEN", 0);
    constexpr unsigned long kAtomType = 4; // XA_ATOM
    unsigned long type = 0, count = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    if (x_calls.get_property(x_calls.display, x_calls.window, state, 0, 64, 0, kAtomType, &type,
                             &format, &count, &after, &data) != 0)
        return false;
    bool found = false;
    if (data && type == kAtomType && format == 32) {
        // Format 32 comes as longs, whatever their width.
        const unsigned long* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == full;
    }
    if (data) x_calls.free(data);
    return found;
}

// Ask the window manager to take the window out of its full screen (it puts
// back the place and size the window had before).
void wm_leave_full_screen() {
    if (!x_calls.send_event || !x_calls.root || !x_calls.flush) return;
    XEventBytes e{};
    e.client.type = 33; // ClientMessage
    e.client.display = x_calls.display;
    e.client.window = x_calls.window;
    e.client.message_type = x_calls.intern_atom(x_calls.display, "_NET_WM_STATE", 0);
    e.client.format = 32;
    e.client.l[0] = 0; // _NET_WM_STATE_REMOVE
    e.client.l[1] =
        static_cast<long>(x_calls.intern_atom(x_calls.display, "_NET_WM_STATE_FULLSCREEN", 0));
    e.client.l[3] = 1; // asked by an application
    constexpr long kRedirectAndNotify = (1L << 20) | (1L << 19);
    x_calls.send_event(x_calls.display, x_calls.root(x_calls.display), 0, kRedirectAndNotify, &e);
    x_calls.flush(x_calls.display);
}

// Alt+Enter: full screen on the window's display and back, as emulators do
// (the desktop's own full screen, asked of the window manager; without one
// the window covers the display itself). The picture fills the display at
// its aspect (or keeps the largest whole scale that fits, centred on black,
// under PC98_SCALE=integer).
void toggle_full_screen() {
    if (w.covering) {
        w.covering = false;
        SDL_SetWindowBordered(w.window, SDL_TRUE);
        SDL_SetWindowPosition(w.window, w.windowed.x, w.windowed.y);
        SDL_SetWindowSize(w.window, w.windowed.w, w.windowed.h);
    } else if (SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN) {
        SDL_SetWindowFullscreen(w.window, 0);
    } else if (wm_full_screen()) {
        wm_leave_full_screen();
    } else if (window_manager()) {
        SDL_SetWindowFullscreen(w.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else {
        SDL_Rect display{};
        if (SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(w.window)), &display) != 0)
            return;
        SDL_GetWindowPosition(w.window, &w.windowed.x, &w.windowed.y);
        SDL_GetWindowSize(w.window, &w.windowed.w, &w.windowed.h);
        w.covering = true;
        SDL_SetWindowBordered(w.window, SDL_FALSE);
        SDL_SetWindowPosition(w.window, display.x, display.y);
        SDL_SetWindowSize(w.window, display.w, display.h);
    }
    w.dirty = true;
}

// The window was asked to close (its close button, or the desktop's quit).
// The close action runs once: the requests that follow the first are the same
// request (a desktop may send a close and a quit for one click), and a second
// STOP arriving while the program's break handler runs would end the program
// the default way instead of through its handler.
void ask_to_close() {
    if (!w.options.close) {
        w.closed = true;
    } else if (!w.close_asked) {
        w.close_asked = true;
        w.options.close();
    }
}

void take(const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT:
        ask_to_close();
        break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
            ask_to_close();
        } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                   e.window.event == SDL_WINDOWEVENT_RESIZED) {
            keep_within_cap();
            w.dirty = true;
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                   e.window.event == SDL_WINDOWEVENT_RESTORED ||
                   e.window.event == SDL_WINDOWEVENT_MAXIMIZED) {
            w.dirty = true;
        }
        break;
    case SDL_MOUSEWHEEL: {
        // One notch a key, as scrolling zooms in image viewers: away from
        // the user ROLL UP (zoom in), towards the user ROLL DOWN.
        if (!w.options.key) break;
        int notches = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        const PcKey key = notches > 0 ? PcKey::RollUp : PcKey::RollDown;
        const SDL_Keymod mod = SDL_GetModState();
        const bool shift = (mod & KMOD_SHIFT) != 0, ctrl = (mod & KMOD_CTRL) != 0;
        for (notches = std::min(std::abs(notches), 8); notches > 0; --notches) {
            w.options.key(key, true, shift, ctrl);
            w.options.key(key, false, shift, ctrl);
        }
        break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const SDL_Keysym& k = e.key.keysym;
        bool down = e.type == SDL_KEYDOWN;
        // The monitor's and the machine's own keys never reach the PC-98.
        if ((k.sym == SDLK_RETURN || k.sym == SDLK_KP_ENTER) && (k.mod & KMOD_ALT)) {
            if (down && !e.key.repeat) toggle_full_screen();
            break;
        }
        // Print Screen, and Ctrl+F5 for desktops that take Print Screen for
        // their own screenshots (as DOSBox has it).
        if (k.sym == SDLK_PRINTSCREEN || (k.sym == SDLK_F5 && (k.mod & KMOD_CTRL))) {
            if (down && !e.key.repeat && w.options.screenshot) window_note(w.options.screenshot());
            break;
        }
        if (k.sym == SDLK_F12) {
            if (down && !e.key.repeat && w.options.fast_forward) w.options.fast_forward();
            break;
        }
        if (k.sym == SDLK_F11) {
            if (down && !e.key.repeat)
                set_aspect(w.options.aspect == MonitorAspect::Square ? MonitorAspect::Tall
                                                                     : MonitorAspect::Square);
            break;
        }
        bool shift = (k.mod & KMOD_SHIFT) != 0, ctrl = (k.mod & KMOD_CTRL) != 0;
        if (!w.options.key) {
            if (down && (k.sym == SDLK_ESCAPE || k.sym == 'q' || (ctrl && k.sym == 'c')))
                w.closed = true;
            break;
        }
        if (ctrl && k.sym == 'c') {
            if (down && !e.key.repeat && w.options.ctrl_break) w.options.ctrl_break();
            break;
        }
        if (auto key = window_key_for(k.sym)) w.options.key(*key, down, shift, ctrl);
        break;
    }
    default:
        break;
    }
}

} // namespace

namespace {
#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker: Mesa's GL drivers (the dri/ and gallium modules an
// OpenGL renderer loads) keep what they set up at load in their own static
// data, and are unloaded when SDL closes the display; the checker then finds
// that memory with no loaded module pointing to it and reports it as leaked
// from an unknown module, where no suppression can name it. Kept loaded to
// the end of the process, the driver still points to its memory.
void keep_gl_drivers_for_the_leak_checker() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const char* name = info->dlpi_name;
            if (name && (strstr(name, "/dri/") || strstr(name, "libgallium")))
                static_cast<std::vector<std::string>*>(found)->push_back(name);
            return 0;
        },
        &drivers);
    for (const std::string& d : drivers) dlopen(d.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
void keep_gl_drivers_for_the_leak_checker() {}
#endif
} // namespace

// --- The display going away ---------------------------------------------------
//
// Xlib takes a connection that fails (the X server ended, killed or gone with
// its machine) as fatal: its I/O error handler reports it and then ends the
// process with status 1, from inside whatever window call met the failure, so
// the terminal stayed raw and the board as the program left it. Here the lost
// display is the window closed: the close action raises the break (or a
// watcher ends), and the handler leaves Xlib for the window call that was
// under way (guarded, above), which returns as if the display had answered.
// The program then ends through its own exit path (its break handler, the
// board's exit action, the terminal given back), and no call reaches the
// display again: the window is left as it is, never taken down. Returning
// from the handler instead (libX11's exit handler allows it) would go on in
// the GL driver and SDL with a dead connection, which they do not all
// survive. Outside a window call no X call is made; should one fail there,
// the machine's shutdown actions run and the process ends with the break's
// status 2.
namespace {

using XIoHandler = int (*)(XDisplay*);
using XSetIoHandler = XIoHandler (*)(XIoHandler);

// A display lost while the window is being made only fails the opening.
void display_lost() {
    if (w.lost) return;
    w.lost = true;
    if (w.open) ask_to_close();
}

int on_display_io_error(XDisplay*) {
    display_lost();
    if (display_return) longjmp(*display_return, 1);
    run_shutdown();
    _exit(2);
}

// Every X connection of the process gets the handler above, as soon as SDL
// has loaded libX11 (its own, loaded with SDL's video).
void watch_displays() {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) return;
    auto set_handler = reinterpret_cast<XSetIoHandler>(dlsym(x11, "XSetIOErrorHandler"));
    if (set_handler) set_handler(on_display_io_error);
    // SDL keeps the library loaded while its video runs.
    dlclose(x11);
}

// The X display of SDL's window, for the calls the window makes of it.
void find_display() {
    x_calls = XCalls{};
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w.window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) return;
    x_calls.display = reinterpret_cast<XDisplay*>(info.info.x11.display);
    x_calls.window = info.info.x11.window;
    auto call = [x11](auto& f, const char* name) {
        f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(x11, name));
    };
    call(x_calls.intern_atom, "XInternAtom");
    call(x_calls.selection_owner, "XGetSelectionOwner");
    call(x_calls.get_property, "XGetWindowProperty");
    call(x_calls.free, "XFree");
    call(x_calls.send_event, "XSendEvent");
    call(x_calls.root, "XDefaultRootWindow");
    call(x_calls.flush, "XFlush");
    dlclose(x11);
}

} // namespace

// The window made and shown, its renderer and texture with it; false with
// nothing made when SDL cannot.
bool make_window(const WindowOptions& options) {
    find_cap();
    // The window fits the usable area of the first display (or is the size
    // asked for), placed inside it.
    const SDL_Rect area = usable_area();
    const int shape_h = monitor_shape_height(options.aspect);
    const WindowRect size =
        options.scale >= 1 ? WindowRect{0, 0, kScreenWidth * options.scale, shape_h * options.scale}
                           : window_fit(area.w, area.h, options.aspect, WindowScaling::Integer);
    // A window asked to open larger than the desktop may keep that size.
    w.cap_w = std::max(w.cap_w, size.w);
    w.cap_h = std::max(w.cap_h, size.h);
    const int x = area.x + std::max(0, (area.w - size.w) / 2);
    const int y = area.y + std::max(0, (area.h - size.h) / 2);
    // The window is made for OpenGL from the start: an accelerated renderer
    // would otherwise destroy it and make a new one, and a window going away
    // under its own feet upsets the X server's clients. Without OpenGL, a
    // plain window for the software renderer.
    const char* title = options.title.c_str();
    w.window =
        SDL_CreateWindow(title, x, y, size.w, size.h, SDL_WINDOW_RESIZABLE | SDL_WINDOW_OPENGL);
    if (!w.window) w.window = SDL_CreateWindow(title, x, y, size.w, size.h, SDL_WINDOW_RESIZABLE);
    if (w.window) {
        w.renderer =
            SDL_CreateRenderer(w.window, -1, options.vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
        if (!w.renderer) w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (w.renderer)
        w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_RGB24,
                                      SDL_TEXTUREACCESS_STREAMING, kScreenWidth, kScreenHeight);
    if (!w.texture) return false;
    SDL_SetWindowMinimumSize(w.window, kScreenWidth / 4, kScreenHeight / 4);
    SDL_SetWindowMaximumSize(w.window, w.cap_w, w.cap_h);
    find_display();
    return true;
}

bool window_open(const WindowOptions& options, std::string* error) {
    if (w.window) window_close();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // A window on a display server, never SDL's invisible off-screen stand-in;
    // SDL_VIDEODRIVER, when set, still decides.
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const bool none = !(x11 && *x11) && !(wayland && *wayland);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, (x11 && *x11) && (wayland && *wayland) ? "x11,wayland"
                                      : (wayland && *wayland)                ? "wayland"
                                                                             : "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (error)
            *error = none ? "no display server (DISPLAY and WAYLAND_DISPLAY are not set)"
                          : SDL_GetError();
        return false;
    }
    watch_displays();
    w = Window{};
    w.video = true;
    w.options = options;
    bool made = false;
    guarded([&made, &options] { made = make_window(options); });
    if (w.lost) {
        if (error) *error = "the display went away";
        window_close();
        return false;
    }
    if (!made) {
        if (error) *error = SDL_GetError();
        window_close();
        return false;
    }
    w.open = true;
    keep_gl_drivers_for_the_leak_checker();
    return true;
}

void window_set_name(const std::string& name) {
    w.name = name;
}

void window_note(const std::string& words) {
    w.note = words;
    w.note_until_ns = now_ns() + kNoteNs;
}

void window_redraw(const MonitorSource& source) {
    if (!w.window || w.lost) return;
    w.shown = source.generation();
    w.signal = source.render(screen);
    if (!w.signal.signal) monitor_paint_no_signal(screen);
    w.drawn = true;
    w.dirty = false;
    guarded([] {
        SDL_UpdateTexture(w.texture, nullptr, screen, kScreenWidth * 3);
        if (compose()) SDL_RenderPresent(w.renderer);
        set_title();
    });
}

bool window_step(const MonitorSource& source, int timeout_ms, bool may_draw, bool* drew) {
    if (drew) *drew = false;
    if (!w.window) return false;
    guarded([timeout_ms] {
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, std::max(0, timeout_ms))) {
            take(e);
            while (!w.lost && SDL_PollEvent(&e)) take(e);
        }
    });
    if (w.closed) return false;
    if (w.lost) return true;
    if (may_draw && (w.dirty || !w.drawn || source.generation() != w.shown)) {
        window_redraw(source);
        if (drew) *drew = true;
    } else {
        guarded(set_title);
    }
    return true;
}

bool window_read_back(std::string& rgb, int* width, int* height) {
    if (!w.window || w.lost) return false;
    int ow = 0, oh = 0;
    bool read = false;
    guarded([&] {
        SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
        if (!compose()) return;
        rgb.assign(static_cast<size_t>(ow) * oh * 3, '\0');
        read = SDL_RenderReadPixels(w.renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(),
                                    ow * 3) == 0;
        SDL_RenderPresent(w.renderer);
    });
    if (!read || w.lost) return false;
    *width = ow;
    *height = oh;
    return true;
}

std::string window_title() {
    return w.title;
}

uint32_t window_id() {
    return w.window && !w.lost ? SDL_GetWindowID(w.window) : 0;
}

void window_close() {
    x_calls = XCalls{};
    guarded([] {
        if (w.lost) return;
        if (w.enlarged) SDL_DestroyTexture(w.enlarged);
        if (w.texture) SDL_DestroyTexture(w.texture);
        if (w.renderer) SDL_DestroyRenderer(w.renderer);
        if (w.window) SDL_DestroyWindow(w.window);
        if (w.video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    });
    if (w.lost) lost_window = w;
    w = Window{};
}

#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker: SDL's video start-up makes libdbus set up memory
// of its own that only libdbus's shutdown frees, which SDL never calls.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif

#else // no SDL2 in this build

std::optional<PcKey> window_key_for(int) {
    return std::nullopt;
}
bool window_open(const WindowOptions&, std::string* error) {
    if (error) *error = "this build has no window support (SDL2)";
    return false;
}
bool window_step(const MonitorSource&, int, bool, bool* drew) {
    if (drew) *drew = false;
    return false;
}
void window_set_name(const std::string&) {}
void window_note(const std::string&) {}
void window_redraw(const MonitorSource&) {}
bool window_read_back(std::string&, int*, int*) {
    return false;
}
std::string window_title() {
    return {};
}
uint32_t window_id() {
    return 0;
}
void window_close() {}

#endif

} // namespace pc98::host
