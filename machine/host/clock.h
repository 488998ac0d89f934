// The host's clock: the monotonic time, the processor time the process has
// used, and the naps the machine's sleeps are made of, which a wake (from a
// signal handler too) cuts short. The machine's pump and pace, built on it,
// are machine/pump.h.
#pragma once
#include <cstdint>

namespace pc98::host {

// Monotonic time in nanoseconds.
uint64_t now_ns();
// Processor time the whole process has used, in nanoseconds.
uint64_t process_cpu_ns();

// Nap until the monotonic time until_ns, or until a signal arrives.
void nap_until(uint64_t until_ns);

// End the sleep under way (async-signal-safe): the break, fast-forward. A
// sleep clears the mark as it begins and looks at it between its naps.
void wake();
bool woken();
void woken_clear();

} // namespace pc98::host
