// What the monitors' front-end tests show: a screen where a misplaced pixel
// shows, and a monitor source with a fixed screen that counts its renders.
#pragma once
#include "machine/host/screen.h"
#include "machine/monitor.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace monitor_rig {

using namespace pc98;
using namespace pc98::host;

// A screen where every pixel differs from its neighbours, so a misplaced or
// smeared pixel shows.
inline std::vector<uint8_t> pattern_screen() {
    std::vector<uint8_t> s(kScreenBytes);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            uint8_t* p = &s[(static_cast<size_t>(y) * kScreenWidth + x) * 3];
            p[0] = static_cast<uint8_t>(x * 7 + y);
            p[1] = static_cast<uint8_t>(y * 3 + (x >> 3));
            p[2] = static_cast<uint8_t>((x ^ y) * 5);
        }
    return s;
}

// A source with a fixed screen; it counts its renders.
struct FakeBoard {
    std::vector<uint8_t> screen = pattern_screen();
    uint64_t generation = 1;
    bool signal = true;
    std::string state = "running, display on";
    int zoom_x = 1, zoom_y = 1;
    int renders = 0;
    MonitorSource source() {
        MonitorSource s;
        s.generation = [this] { return generation; };
        s.render = [this](uint8_t* rgb) {
            ++renders;
            MonitorSignal m;
            m.signal = signal;
            m.picture = signal && state.find("display on") != std::string::npos;
            m.state = signal ? state : "no signal";
            m.zoom_x = zoom_x;
            m.zoom_y = zoom_y;
            if (signal)
                memcpy(rgb, screen.data(), kScreenBytes);
            else
                memset(rgb, 0, kScreenBytes);
            return m;
        };
        return s;
    }
};

} // namespace monitor_rig
