// The display's backend in the page (host/backend.h): the board's screen on
// the page's <canvas>, which the page's script (web/page.js) draws at its
// animation frames from the screen this file hands it; the page's keys by
// their KeyboardEvent.code through the host's key table, a machine key (F12,
// Print Screen, Alt+Enter) to the one dispatcher; the beep as the page's
// tone; full screen as the page's. The page has one thread: the service
// gives it back to the browser when the browser has not had it for 1/60 s,
// and the waits for input give it back until the page's input comes
// (ASYNCIFY unwinds the program's stack meanwhile); the naps of the host's
// clock in the page are yields too (host/clock_page.cpp). Left out: the
// square or tall shape switched at run time (PC98_ASPECT chooses it).
#include "machine/host/backend.h"
#include "machine/host/clock.h"
#include "machine/host/pacing.h"
#include "machine/host/signals.h"
#include "machine/host_keys.h"
#include "machine/pump.h"

#include <algorithm>
#include <emscripten.h>
#include <optional>

extern "C" {
// web/page_library.js: the yields (ASYNCIFY), and the page's calls.
void page_sleep(int ms);
void page_wait_input(int timeout_ms);
void page_beep();
void page_full_screen();
void page_note(const char* words);
}

namespace pc98::host {

namespace {

class PageBackend;
// The page's one backend, while there is one: the page's calls reach it.
PageBackend* the_page = nullptr;
// Whether a canvas shows the board (told by the page before the run).
bool canvas_shown = false;

class PageBackend final : public Backend {
  public:
    explicit PageBackend(const BackendOptions& options) : options_(options) { the_page = this; }
    ~PageBackend() override {
        if (the_page == this) the_page = nullptr;
    }

    const char* name() const override { return "page"; }

    // The page's keys come in between the yields (page_key); here the board
    // hears it is shown, and the browser gets the thread when it is due.
    bool serve(const BackendService& service, bool* drew) override {
        source_ = &service.source;
        if (drew) *drew = false;
        if (canvas_shown && service.source.announce) announcer_.beat(service.source.announce);
        if (now_ns() - last_yield_ns_ >= Pump::kServeIntervalNs) {
            page_sleep(0);
            last_yield_ns_ = now_ns();
        }
        return true;
    }
    // The page draws at its own frames: a waiting program is not woken.
    uint64_t period_ns() const override { return 0; }
    bool showing() const override { return canvas_shown; }

    void note(const std::string& words) override { page_note(words.c_str()); }
    void toggle_full_screen() override { page_full_screen(); }
    bool read_back(std::string& rgb, int* width, int* height) override {
        rgb.assign(kScreenBytes, '\0');
        render(reinterpret_cast<uint8_t*>(rgb.data()));
        *width = kScreenWidth;
        *height = kScreenHeight;
        return true;
    }
    // Input is the page's keys and the break, which wake the wait; the
    // break's pipe is looked at before and after.
    bool wait_input(int fd, int timeout_ms) override {
        if (host::wait_input(fd, 0)) return true;
        page_wait_input(timeout_ms);
        last_yield_ns_ = now_ns();
        return host::wait_input(fd, 0);
    }
    void beep() override { page_beep(); }

    // A key of the page: a machine key pressed (not repeated) to the
    // dispatcher, a PC-98 key to the keyboard. False for a code that is
    // neither.
    bool key(const char* code, bool down, bool repeat, int mods) {
        if (std::optional<MachineKey> machine = machine_key_of_dom_code(code, mods)) {
            if (down && !repeat) {
                machine_key_dispatch(*machine, *this, options_.actions);
                tell_fast_forward();
            }
            return true;
        }
        const std::optional<PcKey> key = pc_key_of_dom_code(code);
        if (!key || !options_.keys.key) return false;
        options_.keys.key(*key, down, (mods & kModShift) != 0, (mods & kModCtrl) != 0);
        return true;
    }
    void stop() {
        if (options_.keys.stop) options_.keys.stop();
    }
    uint64_t generation() const { return source_ ? source_->generation() : 0; }
    void render(uint8_t* rgb) const {
        if (source_)
            source_->render(rgb);
        else
            std::fill(rgb, rgb + kScreenBytes, 0);
    }

  private:
    // Fast-forward switched, said in the console pane as the window says it
    // in its title.
    void tell_fast_forward() {
        const bool on = options_.fast_forward_on && options_.fast_forward_on();
        if (on == fast_forward_) return;
        fast_forward_ = on;
        page_note(on ? "fast-forward: on (F12)" : "fast-forward: off");
    }

    BackendOptions options_;
    bool fast_forward_ = false;
    const MonitorSource* source_ = nullptr;
    Announcer announcer_;
    uint64_t last_yield_ns_ = 0;
};

uint8_t screen[kScreenBytes];

} // namespace

std::unique_ptr<Backend> make_display_backend(const BackendOptions& options, std::string*) {
    return std::make_unique<PageBackend>(options);
}

// A page always has its canvas.
bool display_available() {
    return true;
}

} // namespace pc98::host

// The page's calls (web/page.js), made between the program's yields.
extern "C" {

// A key pressed (again while held: repeat) or released, by its
// KeyboardEvent.code, with the modifiers held (kMod*); false when neither a
// PC-98 key nor a machine key sits there.
EMSCRIPTEN_KEEPALIVE int page_key(const char* code, int down, int repeat, int mods) {
    using pc98::host::the_page;
    return the_page && the_page->key(code, down != 0, repeat != 0, mods) ? 1 : 0;
}

// Whether the run's board is shown on a canvas (before the program starts).
EMSCRIPTEN_KEEPALIVE void page_show(int shown) {
    pc98::host::canvas_shown = shown != 0;
}

// The break (the page's STOP key held, the page closed).
EMSCRIPTEN_KEEPALIVE void page_stop() {
    if (pc98::host::the_page) pc98::host::the_page->stop();
}

// What the board shows changes with this number (0: no board).
EMSCRIPTEN_KEEPALIVE double page_generation() {
    using pc98::host::the_page;
    return the_page ? static_cast<double>(the_page->generation()) : 0;
}

// The board's 640 x 400 RGB screen as it shows now (black without a board).
EMSCRIPTEN_KEEPALIVE const uint8_t* page_screen() {
    using namespace pc98::host;
    if (the_page)
        the_page->render(screen);
    else
        std::fill(std::begin(screen), std::end(screen), 0);
    return screen;
}

} // extern "C"
