// The board's monitor as a window on the desktop (SDL2, loaded on first use
// by host/libraries.cpp): the 640 x 400 screen scaled to fill the window at
// its shape's aspect, sharp (enlarged by whole factors, nearest, then blended
// to the final size: each board pixel a block of whole pixels, blended at its
// edges), or by the largest whole multiple that fits (PC98_SCALE=integer);
// square or in the PC-98 monitor's 640 x 480 shape, presented at the
// display's retrace; in a window opened at the largest whole multiple that
// fits the display, or full screen (Alt+Enter). The window's keys go to the
// PC-98 keyboard and the machine's keys through the host's key table, its
// wheel types ROLL UP and ROLL DOWN. What it asks of the X window manager is
// host/x11_full_screen.h, a display lost under it host/display_lost.h. Every
// call is made on the thread that opened the window. It leaves out any sound.
#include "machine/host/window.h"

#include "machine/host/clock.h"
#include "machine/host/display_lost.h"
#include "machine/host/pacing.h"
#include "machine/host/sanitizer_workarounds.h"
#include "machine/host/x11_full_screen.h"
#include "machine/host_keys.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pc98::host {

static_assert(SDLK_F1 == (58 | 1 << 30) && SDLK_KP_1 == (89 | 1 << 30),
              "SDL2's keycodes, as the host's key table numbers them");

namespace {

constexpr uint64_t kNoteNs = 2'000'000'000;

// The zoom as the title says it: x8, x2, x1/4; each axis when they differ.
std::string zoom_words(int zx, int zy) {
    auto one = [](int z) { return z < 0 ? "x1/" + std::to_string(-z) : "x" + std::to_string(z); };
    return zx == zy ? one(zx) : one(zx) + "," + one(zy);
}

// A window's size for the shape: k times it (k >= 1) where that fits the
// area, else the largest that fits (a whole multiple, or smaller than 1x).
WindowRect size_for(int k, MonitorAspect aspect, const SDL_Rect& area) {
    const int shape_h = monitor_shape_height(aspect);
    if (k >= 1 && kScreenWidth * k <= area.w && shape_h * k <= area.h)
        return WindowRect{0, 0, kScreenWidth * k, shape_h * k};
    return window_fit(area.w, area.h, aspect, WindowScaling::Integer);
}

} // namespace

struct Window::State {
    Window* owner = nullptr;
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
    std::string picture_name; // first in the title
    MonitorSignal signal;     // the board as last drawn, for the title
    std::string shown_title;
    // Built apart from the stack of the calls a lost display leaves.
    std::string title_buffer;
    std::string note_text; // what a screenshot key did, in the title until note_text_until_ns
    uint64_t note_text_until_ns = 0;
    int cap_w = 0, cap_h = 0; // the largest drawing area: the desktop's size
    bool covering = false;    // full screen without a window manager: covering the display
    SDL_Rect windowed{};      // where the window was before it covered the display
    X11WindowManager x11;
    FramePacer pacer{0};
    Announcer announcer;
    uint8_t screen[kScreenBytes];

    void set_title() {
        std::string& title = title_buffer;
        title = picture_name.empty() ? options.title : picture_name + " - " + options.title;
        const MonitorSignal& m = signal;
        if (m.picture && (m.zoom_x != 1 || m.zoom_y != 1))
            title += " - " + zoom_words(m.zoom_x, m.zoom_y);
        if (options.state_always || !m.picture) title += " - VELDRA " + m.state;
        if (options.fast_forward_on && options.fast_forward_on()) title += " - fast-forward";
        if (!note_text.empty() && now_ns() < note_text_until_ns)
            title += " - " + note_text;
        else
            note_text.clear();
        if (title != shown_title) {
            shown_title = title;
            SDL_SetWindowTitle(window, title.c_str());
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
        cap_w = std::max(x1 - x0, kScreenWidth);
        cap_h = std::max(y1 - y0, monitor_shape_height(MonitorAspect::Tall));
    }

    bool over_cap(int width, int height) { return width > cap_w || height > cap_h; }

    // A window made larger than the desktop (without a window manager nothing
    // stops a client from asking for 20,000 x 20,000): back to the desktop's
    // size before anything is drawn at the larger one, since a renderer's
    // buffers follow the window's size.
    void keep_within_cap() {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(window, &ww, &wh);
        if (over_cap(ww, wh)) SDL_SetWindowSize(window, std::min(ww, cap_w), std::min(wh, cap_h));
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
            SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
            return texture;
        }
        const int ew = (dw + kScreenWidth - 1) / kScreenWidth * kScreenWidth;
        const int eh = (dh + kScreenHeight - 1) / kScreenHeight * kScreenHeight;
        if (ew == kScreenWidth && eh == kScreenHeight) {
            SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
            return texture;
        }
        if (!enlarged || enlarged_w != ew || enlarged_h != eh) {
            if (enlarged) SDL_DestroyTexture(enlarged);
            enlarged = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_TARGET, ew, eh);
            enlarged_w = ew;
            enlarged_h = eh;
        }
        // A renderer that cannot draw into a texture blends the screen itself.
        SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
        if (!enlarged || SDL_SetRenderTarget(renderer, enlarged) != 0 ||
            SDL_RenderCopy(renderer, texture, nullptr, nullptr) != 0) {
            SDL_SetRenderTarget(renderer, nullptr);
            SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
            return texture;
        }
        SDL_SetRenderTarget(renderer, nullptr);
        SDL_SetTextureScaleMode(enlarged, SDL_ScaleModeLinear);
        return enlarged;
    }

    // The texture drawn into the window's area, not yet presented. False, with
    // nothing drawn, while the area is larger than the desktop.
    bool compose() {
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(renderer, &ow, &oh);
        if (over_cap(ow, oh)) return false;
        WindowRect r = window_fit(ow, oh, options.aspect, options.scaling);
        SDL_Texture* source = sharp_source(r.w, r.h);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        SDL_Rect dst{r.x, r.y, r.w, r.h};
        SDL_RenderCopy(renderer, source, nullptr, &dst);
        return true;
    }

    // The usable area of the display the window is on (without panels and docks).
    SDL_Rect usable_area() {
        int display = window ? SDL_GetWindowDisplayIndex(window) : 0;
        SDL_Rect area{0, 0, 0, 0};
        if (display < 0 || SDL_GetDisplayUsableBounds(display, &area) != 0 || area.w <= 0 ||
            area.h <= 0)
            area = SDL_Rect{0, 0, kScreenWidth * 2, kScreenHeight * 2};
        return area;
    }

    void set_aspect(MonitorAspect aspect) {
        if (aspect == options.aspect) return;
        int ww = 0, wh = 0;
        SDL_GetWindowSize(window, &ww, &wh);
        int k = std::max(1, std::min(ww / kScreenWidth, wh / monitor_shape_height(options.aspect)));
        options.aspect = aspect;
        if (!covering &&
            !(SDL_GetWindowFlags(window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN)) &&
            !x11.full_screen()) {
            WindowRect r = size_for(k, aspect, usable_area());
            SDL_SetWindowSize(window, r.w, r.h);
        }
        dirty = true;
    }

    // Alt+Enter: full screen on the window's display and back, as emulators do
    // (the desktop's own full screen, asked of the window manager; without one
    // the window covers the display itself). The picture fills the display at
    // its aspect (or keeps the largest whole scale that fits, centred on black,
    // under PC98_SCALE=integer).
    void toggle_full_screen() {
        if (covering) {
            covering = false;
            SDL_SetWindowBordered(window, SDL_TRUE);
            SDL_SetWindowPosition(window, windowed.x, windowed.y);
            SDL_SetWindowSize(window, windowed.w, windowed.h);
        } else if (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) {
            SDL_SetWindowFullscreen(window, 0);
        } else if (x11.full_screen()) {
            x11.leave_full_screen();
        } else if (x11.running()) {
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        } else {
            SDL_Rect display{};
            if (SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(window)), &display) != 0)
                return;
            SDL_GetWindowPosition(window, &windowed.x, &windowed.y);
            SDL_GetWindowSize(window, &windowed.w, &windowed.h);
            covering = true;
            SDL_SetWindowBordered(window, SDL_FALSE);
            SDL_SetWindowPosition(window, display.x, display.y);
            SDL_SetWindowSize(window, display.w, display.h);
        }
        dirty = true;
    }

    // The window was asked to close (its close button, or the desktop's quit).
    // The close action runs once: the requests that follow the first are the same
    // request (a desktop may send a close and a quit for one click), and a second
    // STOP arriving while the program's break handler runs would end the program
    // the default way instead of through its handler.
    void ask_to_close() {
        if (!options.keys.close) {
            closed = true;
        } else if (!close_asked) {
            close_asked = true;
            options.keys.close();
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
                dirty = true;
            } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                       e.window.event == SDL_WINDOWEVENT_RESTORED ||
                       e.window.event == SDL_WINDOWEVENT_MAXIMIZED) {
                dirty = true;
            }
            break;
        case SDL_MOUSEWHEEL: {
            // One notch a key, as scrolling zooms in image viewers: away from
            // the user ROLL UP (zoom in), towards the user ROLL DOWN.
            if (!options.keys.key) break;
            int notches = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
            const PcKey key = notches > 0 ? PcKey::RollUp : PcKey::RollDown;
            const SDL_Keymod mod = SDL_GetModState();
            const bool shift = (mod & KMOD_SHIFT) != 0, ctrl = (mod & KMOD_CTRL) != 0;
            for (notches = std::min(std::abs(notches), 8); notches > 0; --notches) {
                options.keys.key(key, true, shift, ctrl);
                options.keys.key(key, false, shift, ctrl);
            }
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_Keysym& k = e.key.keysym;
            bool down = e.type == SDL_KEYDOWN;
            // The machine's own keys never reach the PC-98: they act as they are
            // pressed (not again while held).
            const int mods = (k.mod & KMOD_SHIFT ? kModShift : 0) |
                             (k.mod & KMOD_CTRL ? kModCtrl : 0) | (k.mod & KMOD_ALT ? kModAlt : 0);
            if (auto machine = machine_key_of_host_code(&MachineKeyCodes::sdl, k.sym, mods)) {
                if (down && !e.key.repeat) machine_key_dispatch(*machine, *owner, options.actions);
                break;
            }
            bool shift = (k.mod & KMOD_SHIFT) != 0, ctrl = (k.mod & KMOD_CTRL) != 0;
            if (!options.keys.key) {
                if (down && (k.sym == SDLK_ESCAPE || k.sym == 'q' || (ctrl && k.sym == 'c')))
                    closed = true;
                break;
            }
            if (ctrl && k.sym == 'c') {
                if (down && !e.key.repeat && options.keys.stop) options.keys.stop();
                break;
            }
            if (auto key = pc_key_of_host_code(&HostKeyCodes::sdl, k.sym))
                options.keys.key(*key, down, shift, ctrl);
            break;
        }
        default:
            break;
        }
    }

    // A display lost while the window is being made only fails the opening.
    void display_lost() {
        if (lost) return;
        lost = true;
        if (open) ask_to_close();
    }
};

namespace {

// A window whose display went away, kept as it was: its memory belongs to a
// connection that no longer answers, and it is never taken down.
Window::State lost_window;

void on_display_lost(void* state) {
    static_cast<Window::State*>(state)->display_lost();
}

// The window made and shown, its renderer and texture with it; false with
// nothing made when SDL cannot.
bool make_window(Window::State& w) {
    const WindowOptions& options = w.options;
    w.find_cap();
    // The window fits the usable area of the first display (or is the size
    // asked for), placed inside it.
    const SDL_Rect area = w.usable_area();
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
    // The X display of SDL's window, for what the window asks of its window
    // manager.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w.window, &info) && info.subsystem == SDL_SYSWM_X11)
        w.x11.attach(info.info.x11.display, info.info.x11.window);
    return true;
}

} // namespace

Window::Window() : state_(std::make_unique<State>()) {
    state_->owner = this;
}

Window::~Window() {
    close();
}

bool Window::open(const WindowOptions& options, std::string* error) {
    if (state_->window) close();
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
    State& w = *state_;
    w = State{};
    w.owner = this;
    display_watch(on_display_lost, &w);
    w.video = true;
    w.options = options;
    bool made = false;
    display_guarded([&made, &w] { made = make_window(w); });
    if (w.lost) {
        if (error) *error = "the display went away";
        close();
        return false;
    }
    if (!made) {
        if (error) *error = SDL_GetError();
        close();
        return false;
    }
    w.open = true;
    keep_gl_drivers_for_the_leak_checker();
    return true;
}

void Window::set_name(const std::string& name) {
    state_->picture_name = name;
}

void Window::note(const std::string& words) {
    state_->note_text = words;
    state_->note_text_until_ns = now_ns() + kNoteNs;
}

void Window::redraw(const MonitorSource& source) {
    State& w = *state_;
    if (!w.window || w.lost) return;
    w.shown = source.generation();
    w.signal = source.render(w.screen);
    if (!w.signal.signal) monitor_paint_no_signal(w.screen);
    w.drawn = true;
    w.dirty = false;
    display_guarded([&w] {
        SDL_UpdateTexture(w.texture, nullptr, w.screen, kScreenWidth * 3);
        if (w.compose()) SDL_RenderPresent(w.renderer);
        w.set_title();
    });
}

bool Window::step(const MonitorSource& source, int timeout_ms, bool may_draw, bool* drew) {
    State& w = *state_;
    if (drew) *drew = false;
    if (!w.window) return false;
    display_guarded([&w, timeout_ms] {
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, std::max(0, timeout_ms))) {
            w.take(e);
            while (!w.lost && SDL_PollEvent(&e)) w.take(e);
        }
    });
    if (w.closed) return false;
    if (w.lost) return true;
    if (may_draw && (w.dirty || !w.drawn || source.generation() != w.shown)) {
        redraw(source);
        if (drew) *drew = true;
    } else {
        display_guarded([&w] { w.set_title(); });
    }
    return true;
}

bool Window::serve(const BackendService& service, bool* drew) {
    State& w = *state_;
    if (w.open && service.source.announce) w.announcer.beat(service.source.announce);
    const bool may_draw = !service.paced || w.pacer.due(now_ns(), false, service.idle);
    bool did = false;
    const bool open = step(service.source, service.timeout_ms, may_draw, &did);
    if (did && service.paced) w.pacer.drew();
    if (drew) *drew = did;
    return open;
}

uint64_t Window::period_ns() const {
    // The window's events are taken at least 60 times a second.
    return state_->open ? 1'000'000'000 / 60 : 0;
}

bool Window::showing() const {
    return state_->open;
}

void Window::toggle_aspect() {
    State& w = *state_;
    if (!w.window || w.lost) return;
    display_guarded([&w] {
        w.set_aspect(w.options.aspect == MonitorAspect::Square ? MonitorAspect::Tall
                                                               : MonitorAspect::Square);
    });
}

void Window::toggle_full_screen() {
    State& w = *state_;
    if (!w.window || w.lost) return;
    display_guarded([&w] { w.toggle_full_screen(); });
}

bool Window::read_back(std::string& rgb, int* width, int* height) {
    State& w = *state_;
    if (!w.window || w.lost) return false;
    int ow = 0, oh = 0;
    bool read = false;
    display_guarded([&] {
        SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
        if (!w.compose()) return;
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

std::string Window::title() const {
    return state_->shown_title;
}

uint32_t Window::id() const {
    return state_->window && !state_->lost ? SDL_GetWindowID(state_->window) : 0;
}

void Window::close() {
    State& w = *state_;
    w.x11.detach();
    display_guarded([&w] {
        if (w.lost) return;
        if (w.enlarged) SDL_DestroyTexture(w.enlarged);
        if (w.texture) SDL_DestroyTexture(w.texture);
        if (w.renderer) SDL_DestroyRenderer(w.renderer);
        if (w.window) SDL_DestroyWindow(w.window);
        if (w.video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    });
    if (w.lost) lost_window = w;
    if (w.video) display_watch(nullptr, nullptr);
    w = State{};
    w.owner = this;
}

std::unique_ptr<Backend> make_display_backend(const BackendOptions& options, std::string* error) {
    auto window = std::make_unique<Window>();
    if (!window->open(options, error)) return nullptr;
    return window;
}

bool display_available() {
    return display_server();
}

} // namespace pc98::host
