// The host's clock and the machine's pace: the monotonic time, the routine
// that serves the host from the program's own calls (the pump), and the
// machine's sleeps, which serve the host while they last.
//
// The machine has no threads of its own. The host (window events, terminal
// input, monitor frames, signals) is served from the program's calls into
// the machine: when the program waits for, tests for or senses a key, makes
// a DOS call or waits on a busy board, and at least every 1/60 s of host time
// in between, through tick() on the port path.
#pragma once
#include <cstdint>

namespace pc98::host {

// Monotonic time in nanoseconds.
uint64_t now_ns();
// Processor time the whole process has used, in nanoseconds.
uint64_t process_cpu_ns();

// The routine that serves the host; the machine sets it at start (none:
// serving does nothing). It is never entered twice at once.
using Service = void (*)();
void set_service(Service service);

// Serve the host now; false when no service ran (none set, or it is under
// way already).
bool serve();
// Serve the host while the program waits (for a key, or asleep until a
// board's deadline): the service may take its time over pictures then.
bool serve_idle();
// Whether the service under way runs while the program waits.
bool serving_idle();

// The longest the host may go unserved: 1/60 s.
constexpr uint64_t kServeIntervalNs = 1'000'000'000 / 60;

namespace detail {
extern uint64_t next_serve_ns;
extern uint32_t countdown;
void tick_slow();
} // namespace detail

// On the port path: a count, and every so many accesses a clock read that
// serves the host when 1/60 s has passed since it was last served.
inline void tick() {
    if (--detail::countdown == 0) detail::tick_slow();
}

// How long the host may wait between services while nothing else happens
// (a window's events, a terminal monitor's frames): 0 for as long as the
// machine likes. The monitor sets it.
void set_service_period(uint64_t ns);
uint64_t service_period();

// Sleep until the monotonic time deadline_ns, serving the host at least
// every 1/60 s (and the service period). Returns early once wake() has been
// called since the sleep began: the break, fast-forward.
void sleep_until(uint64_t deadline_ns);
// End the sleep under way (async-signal-safe).
void wake();

// Fast-forward (F12): while on, the machine runs as with instant timing.
bool& fast_forward();
void toggle_fast_forward();

} // namespace pc98::host
