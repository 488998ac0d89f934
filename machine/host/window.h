// The board's monitor as a window on the desktop: the display's backend of a
// build with SDL2 (host/window_sdl.cpp; host/window_none.cpp, whose window
// never opens, without it). The screen is scaled to fill the window at its
// shape's aspect (sharp: whole blocks of pixels blended at their edges) or by
// whole multiples, square or in the PC-98 monitor's taller shape, in a window
// or full screen, and the window's keys and mouse wheel are PC-98 keys and
// machine keys through the host's key table. Every call is made on the
// thread that opened the window. It leaves out sound.
#pragma once
#include "machine/host/backend.h"
#include "machine/host/screen.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pc98::host {

using WindowOptions = BackendOptions;

// The placement of the screen inside a drawable area of area_w x area_h.
struct WindowRect {
    int x, y, w, h;
};
WindowRect window_fit(int area_w, int area_h, MonitorAspect aspect, WindowScaling scaling);

// Whether a display server may answer a window (DISPLAY, WAYLAND_DISPLAY or
// SDL_VIDEODRIVER is set).
bool display_server();

class Window final : public Backend {
  public:
    Window();
    // Closed, if open.
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Open the window (initialising SDL's video on the calling thread, which
    // must then make every further window call), inside the display's usable
    // area. False with a message when there is no display or SDL cannot
    // start.
    bool open(const WindowOptions& options, std::string* error);
    // Take the window's events (keys, wheel, resizes, close) for at most
    // timeout_ms and redraw when the source's picture changed, the window
    // was exposed or resized. Returns false once the window was asked to
    // close with no close action given (a watcher then ends). The machine
    // keys go to machine_key_dispatch. A display that goes away (its server
    // ended or its connection lost) is the window closed: the close action,
    // or the end of a watcher; the window is then gone and no call reaches
    // the display again. With may_draw false only the events are taken (a
    // redraw due waits for a later step); *drew says whether the step drew.
    bool step(const MonitorSource& source, int timeout_ms, bool may_draw = true,
              bool* drew = nullptr);
    // Draw now, whatever changed.
    void redraw(const MonitorSource& source);
    // The title: the picture's name, the program's, the board's zoom when
    // not 1:1 (x2, x1/4), the board's state when it shows no picture
    // (always for a watcher), "fast-forward" when on, and for two seconds
    // what a screenshot key did.
    std::string title() const;
    uint32_t id() const; // SDL's id of the window, 0 when none
    void close();

    // The backend: step() paced (FramePacer) unless the service is not,
    // the board's beat while open.
    const char* name() const override { return "window"; }
    bool serve(const BackendService& service, bool* drew = nullptr) override;
    uint64_t period_ns() const override;
    bool showing() const override;
    void set_name(const std::string& name) override;
    void note(const std::string& words) override;
    void toggle_aspect() override;
    void toggle_full_screen() override;
    bool read_back(std::string& rgb, int* width, int* height) override;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace pc98::host
