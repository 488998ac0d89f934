// The machine's pump: its service of the host on the program's calls, the
// schedule of the port path's ticks, and the sleeps that serve while they last.
#include "machine/pump.h"

#include "machine/host/backend.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"

#include <algorithm>

namespace pc98 {

namespace {

// Port accesses between clock reads: a read costs about as much as a few
// hundred accesses, and the port path makes far more than this in 1/60 s.
constexpr uint32_t kAccessesPerClockRead = 4096;

} // namespace

bool Pump::serve() {
    next_serve_ns_ = host::now_ns() + kServeIntervalNs;
    countdown_ = kAccessesPerClockRead;
    if (!service_ || serving_) return false;
    serving_ = true;
    service_();
    serving_ = false;
    return true;
}

bool Pump::serve_idle() {
    idle_ = true;
    const bool served = serve();
    idle_ = false;
    return served;
}

void Pump::tick_slow() {
    countdown_ = kAccessesPerClockRead;
    if (host::now_ns() >= next_serve_ns_) serve();
}

void Pump::sleep_until(uint64_t deadline_ns) {
    host::woken_clear();
    for (;;) {
        serve_idle();
        if (host::woken()) return;
        const uint64_t now = host::now_ns();
        if (now >= deadline_ns) return;
        uint64_t until = deadline_ns;
        if (period_ns_) until = std::min(until, now + period_ns_);
        until = std::min(until, now + kServeIntervalNs);
        if (host_)
            host_->nap_until(until);
        else
            host::nap_until(until);
    }
}

bool Pump::wait_input(int fd, int timeout_ms) {
    return host_ ? host_->wait_input(fd, timeout_ms) : host::wait_input(fd, timeout_ms);
}

void Pump::toggle_fast_forward() {
    fast_ = !fast_;
    host::wake();
}

} // namespace pc98
