// The board's screen as the host shows it: its size (640 x 400 RGB), the
// shapes a monitor draws it in, where a monitor takes it from, and the card a
// monitor shows without a picture. Shared by the window and the terminal's
// picture; what the board puts on the screen is the monitor device's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pc98::host {

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 400;
constexpr size_t kScreenBytes = size_t{kScreenWidth} * kScreenHeight * 3;

// The board as a monitor sees it at one moment.
struct MonitorSignal {
    bool signal = false;  // the board drives the monitor (powered, extended mode)
    bool picture = false; // and its display is on, showing the frame
    std::string state;    // for a title: "extended, display off", "no signal"
    // The zoom factors of the picture, x and y: 8, 4, 2, 1, -2 (1/2), -4 (1/4).
    int zoom_x = 1, zoom_y = 1;
};

// Where a monitor takes its picture from.
struct MonitorSource {
    // Changes whenever what the board shows may have changed; cheap to call.
    std::function<uint64_t()> generation;
    // The board's 640 x 400 RGB screen into rgb (kScreenBytes) and its state.
    // Without a signal the screen is left black.
    std::function<MonitorSignal(uint8_t* rgb)> render;
    // Tell the board that a monitor shows it (VELDRA_TIMING=auto paces its
    // display changes at the retrace then); a backend calls it while its
    // picture is on show. Empty: nothing to tell (a watcher's source tells
    // the board itself).
    std::function<void()> announce;
};

// The screen's shape on a monitor: square pixels (640 x 400), or the PC-98
// monitor's taller pixels (the 640 x 400 screen drawn in a 640 x 480 shape).
enum class MonitorAspect { Square, Tall };
int monitor_shape_height(MonitorAspect aspect); // 400 or 480 for a width of 640

// Paint "NO SIGNAL" into a black screen, as a monitor without a picture shows.
void monitor_paint_no_signal(uint8_t* rgb);

} // namespace pc98::host
