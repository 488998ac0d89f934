// The host's clock and the naps of the machine's sleeps.
#include "machine/host/clock.h"

#include <csignal>
#include <ctime>

namespace pc98::host {

namespace {

volatile std::sig_atomic_t woken_mark = 0;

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

void nap_until(uint64_t until_ns) {
    timespec t{static_cast<time_t>(until_ns / 1'000'000'000u),
               static_cast<long>(until_ns % 1'000'000'000u)};
    // A signal ends the nap early (EINTR); the sleep then looks at the mark.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

void wake() {
    woken_mark = 1;
}

bool woken() {
    return woken_mark != 0;
}

void woken_clear() {
    woken_mark = 0;
}

} // namespace pc98::host
