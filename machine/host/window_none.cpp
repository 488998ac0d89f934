// The display's backend of a build without SDL2: a window that never opens,
// so that PC98_MONITOR=auto goes on to the terminal and PC98_MONITOR=window
// says why there is none.
#include "machine/host/window.h"

namespace pc98::host {

struct Window::State {};

Window::Window() = default;
Window::~Window() = default;

bool Window::open(const WindowOptions&, std::string* error) {
    if (error) *error = "this build has no window support (SDL2)";
    return false;
}
bool Window::step(const MonitorSource&, int, bool, bool* drew) {
    if (drew) *drew = false;
    return false;
}
void Window::redraw(const MonitorSource&) {}
std::string Window::title() const {
    return {};
}
uint32_t Window::id() const {
    return 0;
}
void Window::close() {}
bool Window::serve(const BackendService&, bool* drew) {
    if (drew) *drew = false;
    return false;
}
uint64_t Window::period_ns() const {
    return 0;
}
bool Window::showing() const {
    return false;
}
void Window::set_name(const std::string&) {}
void Window::note(const std::string&) {}
void Window::toggle_aspect() {}
void Window::toggle_full_screen() {}
bool Window::read_back(std::string&, int*, int*) {
    return false;
}

std::unique_ptr<Backend> make_display_backend(const BackendOptions& options, std::string* error) {
    Window window;
    window.open(options, error);
    return nullptr;
}

bool display_available() {
    return display_server();
}

} // namespace pc98::host
