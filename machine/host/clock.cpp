// The host's clock, the pump's schedule and the machine's sleeps.
#include "machine/host/clock.h"

#include <algorithm>
#include <csignal>
#include <ctime>

namespace pc98::host {

namespace detail {
uint64_t next_serve_ns = 0;
uint32_t countdown = 1;
} // namespace detail

namespace {

// Port accesses between clock reads: a read costs about as much as a few
// hundred accesses, and the port path makes far more than this in 1/60 s.
constexpr uint32_t kAccessesPerClockRead = 4096;

Service service_routine = nullptr;
bool serving = false;
bool idle = false;
uint64_t period_ns = 0;
volatile std::sig_atomic_t woken = 0;
bool fast = false;

} // namespace

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t process_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void set_service(Service service) {
    service_routine = service;
}

bool serve() {
    detail::next_serve_ns = now_ns() + kServeIntervalNs;
    detail::countdown = kAccessesPerClockRead;
    if (!service_routine || serving) return false;
    serving = true;
    service_routine();
    serving = false;
    return true;
}

bool serve_idle() {
    idle = true;
    const bool served = serve();
    idle = false;
    return served;
}

bool serving_idle() {
    return idle;
}

void detail::tick_slow() {
    countdown = kAccessesPerClockRead;
    if (now_ns() >= next_serve_ns) serve();
}

void set_service_period(uint64_t ns) {
    period_ns = ns;
}
uint64_t service_period() {
    return period_ns;
}

void wake() {
    woken = 1;
}

void sleep_until(uint64_t deadline_ns) {
    woken = 0;
    for (;;) {
        serve_idle();
        if (woken) return;
        const uint64_t now = now_ns();
        if (now >= deadline_ns) return;
        uint64_t until = deadline_ns;
        if (period_ns) until = std::min(until, now + period_ns);
        until = std::min(until, now + kServeIntervalNs);
        timespec t{static_cast<time_t>(until / 1'000'000'000u),
                   static_cast<long>(until % 1'000'000'000u)};
        // A signal ends the sleep early (EINTR); the service then sees it.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
}

bool& fast_forward() {
    return fast;
}

void toggle_fast_forward() {
    fast = !fast;
    wake();
}

} // namespace pc98::host
