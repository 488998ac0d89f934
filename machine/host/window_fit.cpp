// Where the screen goes in a window's area, and whether a display server may
// answer a window: plain arithmetic and the environment, of every build.
#include "machine/host/window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

} // namespace pc98::host
