// The machine's pump and pace. The machine has no threads of its own: its
// service of the host (the terminal's keys, the window's events, the
// monitors' pictures) runs from the program's own calls, through the pump the
// machine hands its devices. The devices that make the program wait serve
// through it: the keyboard when the program waits for, tests for or senses a
// key, the DOS console at its break points, the board while it is busy (its
// sleeps serve while they last); and the I/O bus ticks it on the port path,
// so that the host is served at least every 1/60 s of host time in between.
// Fast-forward (F12), the machine running as with instant timing, is part of
// the pace. Left out: any thread or timer of its own.
#pragma once
#include <cstdint>
#include <functional>

namespace pc98 {

namespace host {
class Backend;
}

class Pump {
  public:
    // The longest the host may go unserved: 1/60 s.
    static constexpr uint64_t kServeIntervalNs = 1'000'000'000 / 60;

    // What serving the host does (none, the default: nothing). The machine
    // sets its own service at start. It is never entered twice at once.
    using Service = std::function<void()>;
    void set_service(Service service) { service_ = std::move(service); }

    // Serve the host now; false when no service ran (none set, or it is
    // under way already).
    bool serve();
    // Serve the host while the program waits (for a key, or asleep until a
    // board's deadline): the service may take its time over pictures then.
    bool serve_idle();
    // Whether the service under way runs while the program waits.
    bool serving_idle() const { return idle_; }

    // On the port path: a count, and every so many accesses a clock read
    // that serves the host when 1/60 s has passed since it was last served.
    void tick() {
        if (--countdown_ == 0) tick_slow();
    }
    // The next clock read of the port path serves, whatever the time (for
    // runs paced by their accesses rather than by the clock: fuzzing).
    void make_due() { next_serve_ns_ = 0; }

    // How long the host may wait between services while nothing else
    // happens (a window's events, a terminal monitor's frames): 0 for as
    // long as the machine likes. The monitor sets it.
    void set_period(uint64_t ns) { period_ns_ = ns; }
    uint64_t period() const { return period_ns_; }

    // Sleep until the monotonic time deadline_ns (host/clock.h), serving the
    // host at least every 1/60 s and the period. Returns early once
    // host::wake() has been called since the sleep began: the break,
    // fast-forward.
    void sleep_until(uint64_t deadline_ns);

    // Wait until fd (none when negative) has input, a wake
    // (host::wake_blocked()) or timeout_ms passes (negative: no limit); true
    // when fd has input. Made by the host's backend in use.
    bool wait_input(int fd, int timeout_ms);
    // The host's backend whose sleeps the machine's are (the monitor's;
    // nullptr: the native host's own).
    void set_host(host::Backend* backend) { host_ = backend; }

    // Fast-forward (F12): while on, the machine runs as with instant timing.
    // Switching it ends the sleep under way.
    bool fast_forward() const { return fast_; }
    void toggle_fast_forward();

  private:
    void tick_slow();

    Service service_;
    bool serving_ = false;
    bool idle_ = false;
    uint64_t next_serve_ns_ = 0;
    uint32_t countdown_ = 1;
    uint64_t period_ns_ = 0;
    bool fast_ = false;
    host::Backend* host_ = nullptr;
};

} // namespace pc98
