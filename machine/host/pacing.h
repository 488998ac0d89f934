// How a monitor paces its pictures and tells the board it is shown: the
// share of the host's time its pictures may take, and the board's beat.
// Shared by the backends (machine/host/backend.h).
#pragma once
#include "machine/host/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace pc98::host {

// Tell the board that a monitor shows it, so that VELDRA_TIMING=auto paces
// display changes at the retrace; an announcement counts for half a second.
struct Announcer {
    std::chrono::steady_clock::time_point last{};
    template <class F> void beat(F announce) {
        auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(100)) {
            announce();
            last = now;
        }
    }
};

// A monitor's pictures take at most a fifteenth of the host's time: after a
// picture that cost T of processor time to draw (the process's: a window's
// renderer may draw on threads of its own), the next waits at least 14 T (and
// the monitor's own least interval). Pictures are drawn while the program waits
// (for a key, or through a retrace), unless one is overdue, so that a slow
// host (a software-rendered window, a large terminal) shows fewer pictures
// rather than slowing the machine down. A terminal's fine picture at rest
// holds back the next fine picture by its cost, not the quick frames of a
// view that moves again: those wait by their own cost, so a pan begun just
// after the view came to rest shows at once (while the program waits with
// nothing moving only fine pictures are drawn, each at most once).
struct FramePacer {
    uint64_t least_ns;
    uint64_t next_ns = 0;  // the next picture, at the monitor's least interval
    uint64_t share_ns = 0; // the next fine picture that the share alone allows
    static constexpr uint64_t kOverdueNs = 250'000'000;
    uint64_t began_cpu_ns = 0;
    // fine: a terminal's picture at rest, which it draws once after a run of
    // quick ones, as soon as the share allows; idle: the program waits.
    bool due(uint64_t now, bool fine = false, bool idle = false) {
        const uint64_t at = fine ? share_ns : next_ns;
        if (now < at || (!idle && now < at + kOverdueNs)) return false;
        began_cpu_ns = process_cpu_ns();
        return true;
    }
    void drew(bool fine = false) {
        const uint64_t cost = process_cpu_ns() - began_cpu_ns;
        const uint64_t now = now_ns();
        if (fine) {
            share_ns = now + 14 * cost;
            next_ns = now + least_ns;
        } else {
            share_ns = std::max(share_ns, now + 14 * cost);
            next_ns = now + std::max(least_ns, 14 * cost);
        }
    }
};

} // namespace pc98::host
