// The board's monitor as a window on the desktop (SDL2): the 640 x 400
// screen scaled to fit the window (the largest whole multiple, finer only when
// the window is smaller than the screen), square or in the PC-98 monitor's
// 640 x 480 shape, presented at the display's retrace; the window's keys go to
// the PC-98 keyboard. Every call is made on the thread that opened the window.
// It leaves out full-screen mode and any sound.
#include "machine/host/window.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdlib>

#ifdef PC98_HAVE_SDL2
#include <SDL.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>
#endif

namespace pc98::host {

WindowRect window_fit(int area_w, int area_h, MonitorAspect aspect) {
    const int shape_h = monitor_shape_height(aspect);
    WindowRect r{0, 0, kScreenWidth, shape_h};
    int k = std::min(area_w / kScreenWidth, area_h / shape_h);
    if (k >= 1) {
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

// The PC-98 keys of the keys a host keyboard has. Page Down is ROLL UP and
// Page Up ROLL DOWN, as their keycaps sit; the numeric keypad's digits type
// the digits; Pause is STOP.
std::optional<PcKey> window_key_for(int sdl_keycode) {
    static const char letters[] = "qwertyuiopasdfghjklzxcvbnm";
    static const PcKey letter_keys[] = {
        PcKey::Q, PcKey::W, PcKey::E, PcKey::R, PcKey::T, PcKey::Y, PcKey::U, PcKey::I, PcKey::O,
        PcKey::P, PcKey::A, PcKey::S, PcKey::D, PcKey::F, PcKey::G, PcKey::H, PcKey::J, PcKey::K,
        PcKey::L, PcKey::Z, PcKey::X, PcKey::C, PcKey::V, PcKey::B, PcKey::N, PcKey::M};
    static const PcKey digits[] = {PcKey::Digit1, PcKey::Digit2, PcKey::Digit3,
                                   PcKey::Digit4, PcKey::Digit5, PcKey::Digit6,
                                   PcKey::Digit7, PcKey::Digit8, PcKey::Digit9};
    static const PcKey function_keys[] = {PcKey::F1, PcKey::F2, PcKey::F3, PcKey::F4, PcKey::F5,
                                          PcKey::F6, PcKey::F7, PcKey::F8, PcKey::F9, PcKey::F10};
    if (sdl_keycode >= 'a' && sdl_keycode <= 'z')
        return letter_keys[strchr(letters, sdl_keycode) - letters];
    if (sdl_keycode >= '1' && sdl_keycode <= '9') return digits[sdl_keycode - '1'];
    if (sdl_keycode >= SDLK_KP_1 && sdl_keycode <= SDLK_KP_9)
        return digits[sdl_keycode - SDLK_KP_1];
    if (sdl_keycode >= SDLK_F1 && sdl_keycode <= SDLK_F10)
        return function_keys[sdl_keycode - SDLK_F1];
    static const struct {
        int sdl;
        PcKey key;
    } others[] = {
        {'0', PcKey::Digit0},
        {SDLK_KP_0, PcKey::Digit0},
        {SDLK_ESCAPE, PcKey::Esc},
        {'-', PcKey::Minus},
        {'^', PcKey::Caret},
        {'\\', PcKey::Yen},
        {SDLK_BACKSPACE, PcKey::Bs},
        {SDLK_TAB, PcKey::Tab},
        {'@', PcKey::At},
        {'[', PcKey::LBracket},
        {SDLK_RETURN, PcKey::Return},
        {SDLK_KP_ENTER, PcKey::Return},
        {';', PcKey::Semicolon},
        {':', PcKey::Colon},
        {']', PcKey::RBracket},
        {',', PcKey::Comma},
        {'.', PcKey::Period},
        {'/', PcKey::Slash},
        {SDLK_SPACE, PcKey::Space},
        {SDLK_PAGEDOWN, PcKey::RollUp},
        {SDLK_PAGEUP, PcKey::RollDown},
        {SDLK_INSERT, PcKey::Ins},
        {SDLK_DELETE, PcKey::Del},
        {SDLK_UP, PcKey::Up},
        {SDLK_LEFT, PcKey::Left},
        {SDLK_RIGHT, PcKey::Right},
        {SDLK_DOWN, PcKey::Down},
        {SDLK_HOME, PcKey::HomeClr},
        {SDLK_KP_MINUS, PcKey::KpMinus},
        {SDLK_KP_DIVIDE, PcKey::KpSlash},
        {SDLK_KP_MULTIPLY, PcKey::KpStar},
        {SDLK_KP_PLUS, PcKey::KpPlus},
        {SDLK_KP_PERIOD, PcKey::KpPeriod},
        {SDLK_PAUSE, PcKey::Stop},
    };
    for (const auto& o : others)
        if (o.sdl == sdl_keycode) return o.key;
    return std::nullopt;
}

namespace {

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    WindowOptions options;
    uint64_t shown = 0;
    bool drawn = false;
    bool dirty = true;
    bool closed = false;
    bool close_asked = false; // the close action ran: one STOP per window
    std::string state;        // the board's state as the title says it
    std::string title;
};
Window w;
uint8_t screen[kScreenBytes];

void set_title(const std::string& state) {
    w.state = state;
    std::string title = w.options.title + " - VELDRA " + state;
    if (w.options.fast_forward_on && w.options.fast_forward_on()) title += " - fast-forward";
    if (title != w.title) {
        w.title = title;
        SDL_SetWindowTitle(w.window, title.c_str());
    }
}

// The texture drawn into the window's area, not yet presented.
void compose() {
    SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
    SDL_RenderClear(w.renderer);
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
    WindowRect r = window_fit(ow, oh, w.options.aspect);
    bool whole = r.w % kScreenWidth == 0 && r.h % kScreenHeight == 0;
    SDL_SetTextureScaleMode(w.texture, whole ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    SDL_Rect dst{r.x, r.y, r.w, r.h};
    SDL_RenderCopy(w.renderer, w.texture, nullptr, &dst);
}

void set_aspect(MonitorAspect aspect) {
    if (aspect == w.options.aspect) return;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w.window, &ww, &wh);
    int k = std::max(1, std::min(ww / kScreenWidth, wh / monitor_shape_height(w.options.aspect)));
    w.options.aspect = aspect;
    if (!(SDL_GetWindowFlags(w.window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN)))
        SDL_SetWindowSize(w.window, kScreenWidth * k, monitor_shape_height(aspect) * k);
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
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                   e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                   e.window.event == SDL_WINDOWEVENT_RESTORED) {
            w.dirty = true;
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const SDL_Keysym& k = e.key.keysym;
        bool down = e.type == SDL_KEYDOWN;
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

bool window_open(const WindowOptions& options, std::string* error) {
    if (w.window) window_close();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // A window on a display server, never SDL's invisible off-screen stand-in;
    // SDL_VIDEODRIVER, when set, still decides.
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    std::string drivers;
    if (x11 && *x11) drivers = "x11";
    if (wayland && *wayland) drivers += drivers.empty() ? "wayland" : ",wayland";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.empty() ? "x11" : drivers.c_str());
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (error) {
            *error = SDL_GetError();
            if (drivers.empty())
                *error = "no display server (DISPLAY and WAYLAND_DISPLAY are not set)";
        }
        return false;
    }
    w = Window{};
    w.options = options;
    int scale = std::max(1, options.scale);
    // The window is made for OpenGL from the start: an accelerated renderer
    // would otherwise destroy it and make a new one, and a window going away
    // under its own feet upsets the X server's clients. Without OpenGL, a
    // plain window for the software renderer.
    std::string title = options.title + " - VELDRA";
    int width = kScreenWidth * scale;
    int height = monitor_shape_height(options.aspect) * scale;
    w.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                width, height, SDL_WINDOW_RESIZABLE | SDL_WINDOW_OPENGL);
    if (!w.window)
        w.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    width, height, SDL_WINDOW_RESIZABLE);
    if (w.window) {
        w.renderer =
            SDL_CreateRenderer(w.window, -1, options.vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
        if (!w.renderer) w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (w.renderer)
        w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_RGB24,
                                      SDL_TEXTUREACCESS_STREAMING, kScreenWidth, kScreenHeight);
    if (!w.texture) {
        if (error) *error = SDL_GetError();
        window_close();
        return false;
    }
    SDL_SetWindowMinimumSize(w.window, kScreenWidth / 4, kScreenHeight / 4);
    keep_gl_drivers_for_the_leak_checker();
    return true;
}

void window_redraw(const MonitorSource& source) {
    if (!w.window) return;
    uint64_t g = source.generation();
    MonitorSignal signal = source.render(screen);
    if (!signal.signal) monitor_paint_no_signal(screen);
    w.shown = g;
    w.drawn = true;
    w.dirty = false;
    SDL_UpdateTexture(w.texture, nullptr, screen, kScreenWidth * 3);
    compose();
    SDL_RenderPresent(w.renderer);
    set_title(signal.state);
}

bool window_step(const MonitorSource& source, int timeout_ms, bool may_draw, bool* drew) {
    if (drew) *drew = false;
    if (!w.window) return false;
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, std::max(0, timeout_ms))) {
        take(e);
        while (SDL_PollEvent(&e)) take(e);
    }
    if (w.closed) return false;
    if (may_draw && (w.dirty || !w.drawn || source.generation() != w.shown)) {
        window_redraw(source);
        if (drew) *drew = true;
    } else {
        set_title(w.state);
    }
    return true;
}

bool window_read_back(std::string& rgb, int* width, int* height) {
    if (!w.window) return false;
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
    compose();
    rgb.assign(static_cast<size_t>(ow) * oh * 3, '\0');
    int rc = SDL_RenderReadPixels(w.renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), ow * 3);
    SDL_RenderPresent(w.renderer);
    if (rc != 0) return false;
    *width = ow;
    *height = oh;
    return true;
}

std::string window_title() {
    return w.title;
}

uint32_t window_id() {
    return w.window ? SDL_GetWindowID(w.window) : 0;
}

void window_close() {
    if (w.texture) SDL_DestroyTexture(w.texture);
    if (w.renderer) SDL_DestroyRenderer(w.renderer);
    if (w.window) {
        SDL_DestroyWindow(w.window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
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
