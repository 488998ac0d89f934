// monitor_probe: looks at a monitor window on an X server from outside, as a
// user would: finds a window by its title, grabs what it shows as a PNG,
// types keys into it and closes it. Used by the tests of the window monitor
// and to make the screenshots of the documentation.
//
//   monitor_probe title TEXT [MS]             print the title of the window whose
//                                             title contains TEXT (waits up to MS);
//                                             everywhere, =TEXT is the whole title
//   monitor_probe grab TEXT FILE.png [MS]     save what the window shows
//   monitor_probe key TEXT KEY down|up|tap|press
//                                             KEY: an X key name (Next, Left, q),
//                                             shift+KEY, ctrl+KEY, alt+KEY hold
//                                             Shift, Control, Alt (Mod1); tap:
//                                             released 30 ms later, press: at once
//   monitor_probe wheel TEXT up|down          one notch of the mouse wheel
//   monitor_probe geometry TEXT               print the window's x y width height
//                                             on the screen, and the screen's size
//   monitor_probe resize TEXT W H             resize the window (as a window
//                                             manager or a user would)
//   monitor_probe close TEXT                  press the window's close button
//   monitor_probe fullscreen TEXT on|off      full screen as the window manager's
//                                             own key does it (asked of the manager)
//   monitor_probe wm MS                       wait up to MS for a window manager
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* display = nullptr;

std::string title_of(Window w) {
    std::string title;
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// TEXT is part of the title; "=TEXT" the whole title.
bool title_matches(const std::string& title, const char* text) {
    return text[0] == '=' ? title == text + 1 : title.find(text) != std::string::npos;
}

Window find(Window w, const char* text) {
    if (title_matches(title_of(w), text)) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = find(children[i], text);
    if (children) XFree(children);
    return found;
}

// The window, once it is there and mapped.
Window wait_for(const char* text, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Window w = find(DefaultRootWindow(display), text);
        if (w) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable) return w;
        }
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

bool write_png(const char* path, int w, int h, const std::vector<uint8_t>& rgb) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<size_t>(y) * w * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

int grab(Window w, const char* path) {
    XWindowAttributes a;
    XGetWindowAttributes(display, w, &a);
    XImage* image = XGetImage(display, w, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) {
        fprintf(stderr, "monitor_probe: cannot read the window's pixels\n");
        return 1;
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(a.width) * a.height * 3);
    int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
        bs = shift_of(image->blue_mask);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            uint8_t* o = &rgb[(static_cast<size_t>(y) * a.width + x) * 3];
            o[0] = static_cast<uint8_t>((p & image->red_mask) >> rs);
            o[1] = static_cast<uint8_t>((p & image->green_mask) >> gs);
            o[2] = static_cast<uint8_t>((p & image->blue_mask) >> bs);
        }
    XDestroyImage(image);
    if (!write_png(path, a.width, a.height, rgb)) {
        fprintf(stderr, "monitor_probe: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int key(Window w, std::string name, const std::string& how) {
    unsigned int state = 0;
    // The modifiers are pressed as keys of their own around the key, as a
    // keyboard sends them (SDL follows its modifiers from their keys).
    static const struct {
        const char* prefix;
        unsigned int mask;
        const char* key;
    } modifiers[] = {{"shift+", ShiftMask, "Shift_L"},
                     {"ctrl+", ControlMask, "Control_L"},
                     {"alt+", Mod1Mask, "Alt_L"}};
    std::vector<KeyCode> held;
    for (bool more = true; more;) {
        more = false;
        for (const auto& m : modifiers)
            if (name.rfind(m.prefix, 0) == 0) {
                state |= m.mask;
                held.push_back(XKeysymToKeycode(display, XStringToKeysym(m.key)));
                name = name.substr(strlen(m.prefix));
                more = true;
            }
    }
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (!code) {
        fprintf(stderr, "monitor_probe: no key '%s'\n", name.c_str());
        return 2;
    }
    XSetInputFocus(display, w, RevertToParent, CurrentTime);
    auto send = [&](KeyCode keycode, bool down, unsigned int with) {
        XKeyEvent e{};
        e.type = down ? KeyPress : KeyRelease;
        e.display = display;
        e.window = w;
        e.root = DefaultRootWindow(display);
        e.time = CurrentTime;
        e.same_screen = True;
        e.keycode = keycode;
        e.state = with;
        XSendEvent(display, w, True, down ? KeyPressMask : KeyReleaseMask,
                   reinterpret_cast<XEvent*>(&e));
        XSync(display, False);
    };
    if (how == "down" || how == "tap" || how == "press") {
        for (KeyCode m : held) send(m, true, 0);
        send(code, true, state);
    }
    if (how == "tap") std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (how == "up" || how == "tap" || how == "press") {
        send(code, false, state);
        for (KeyCode m : held) send(m, false, state);
    }
    return 0;
}

// A wheel notch is a press and release of button 4 (up) or 5 (down) over
// the window's middle.
int wheel(Window w, const std::string& way) {
    XWindowAttributes a;
    XGetWindowAttributes(display, w, &a);
    for (int type : {ButtonPress, ButtonRelease}) {
        XButtonEvent e{};
        e.type = type;
        e.display = display;
        e.window = w;
        e.root = DefaultRootWindow(display);
        e.time = CurrentTime;
        e.same_screen = True;
        e.x = a.width / 2;
        e.y = a.height / 2;
        e.button = way == "up" ? Button4 : Button5;
        if (type == ButtonRelease) e.state = way == "up" ? Button4Mask : Button5Mask;
        XSendEvent(display, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                   reinterpret_cast<XEvent*>(&e));
        XSync(display, False);
    }
    return 0;
}

int geometry(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) return 1;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    printf("%d %d %d %d %d %d\n", x, y, a.width, a.height, DisplayWidth(display, 0),
           DisplayHeight(display, 0));
    return 0;
}

int resize(Window w, int width, int height) {
    XResizeWindow(display, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
    return 0;
}

int close_window(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &e);
    XSync(display, False);
    return 0;
}

// What a window manager's own key does, and what SDL never sees: the
// window's _NET_WM_STATE asked to gain or lose full screen.
int full_screen(Window w, bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0; // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    e.xclient.data.l[1] =
        static_cast<long>(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 2; // a pager's or the user's request
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(display, False);
    return 0;
}

// A window manager holds the WM_S0 selection once it manages the screen.
int wait_for_window_manager(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const Atom wm = XInternAtom(display, "WM_S0", False);
    while (XGetSelectionOwner(display, wm) == None) {
        if (std::chrono::steady_clock::now() > until) {
            fprintf(stderr, "monitor_probe: no window manager\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// A window may go away while it is being typed into (a key that ends the
// program): that is no error of the probe's.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

int usage() {
    fprintf(stderr, "usage: monitor_probe title|grab|key|wheel|geometry|resize|close|fullscreen "
                    "TEXT ...\n"
                    "       monitor_probe wm MS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "monitor_probe: no X display\n");
        return 3;
    }
    XSetErrorHandler(ignore_x_error);
    std::string command = argv[1];
    if (command == "wm") {
        int rc = wait_for_window_manager(atoi(argv[2]));
        XCloseDisplay(display);
        return rc;
    }
    int wait_ms = 5000;
    if (command == "title" && argc == 4) wait_ms = atoi(argv[3]);
    if (command == "grab" && argc == 5) wait_ms = atoi(argv[4]);
    Window w = wait_for(argv[2], wait_ms);
    if (!w) {
        fprintf(stderr, "monitor_probe: no window titled '%s'\n", argv[2]);
        return 1;
    }
    int rc;
    if (command == "title") {
        printf("%s\n", title_of(w).c_str());
        rc = 0;
    } else if (command == "grab" && argc >= 4) {
        rc = grab(w, argv[3]);
    } else if (command == "key" && argc == 5) {
        rc = key(w, argv[3], argv[4]);
    } else if (command == "wheel" && argc == 4) {
        rc = wheel(w, argv[3]);
    } else if (command == "geometry") {
        rc = geometry(w);
    } else if (command == "resize" && argc == 5) {
        rc = resize(w, atoi(argv[3]), atoi(argv[4]));
    } else if (command == "close") {
        rc = close_window(w);
    } else if (command == "fullscreen" && argc == 4) {
        rc = full_screen(w, strcmp(argv[3], "on") == 0);
    } else {
        rc = usage();
    }
    XCloseDisplay(display);
    return rc;
}
