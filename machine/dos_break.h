// The break as DOS holds it for the program (machine/dos_console.cpp): raised
// by STOP, a typed CTRL+C, the host's Ctrl-C and its break signals, taken by
// the DOS console at the program's next DOS call.
#pragma once
#include <atomic>
#include <csignal>

namespace pc98 {

// The break as it waits for the program: the number of the signal that
// raised it (SIGINT for STOP and a typed CTRL+C), 0 when none waits.
class Break {
  public:
    // Async-signal-safe: keeps the first signal and wakes the host's waits.
    void raise(int sig);
    bool pending() const { return signal_.load() != 0; }
    // The signal waiting, taken; 0 when none.
    int take() { return signal_.exchange(0); }
    // A break was raised and the program is on its way out: waiting for it
    // to be taken, or in its handler (which ends the program). The devices
    // then answer as they would, but their waits take no host time, so the
    // program's own waits run out at once and it reaches the DOS call that
    // takes the break. Over when the program goes on past the break (it
    // ignores it, or its handler returns).
    bool ending() const { return ending_.load(); }
    void went_on() { ending_ = pending(); }
    // The break from a host signal (async-signal-safe): SIGHUP is none once
    // the terminal's loss was already the break (the kernel's hangup for
    // that loss would be a second one while the program's handler runs).
    void raise_from_signal(int sig) {
        if (!(sig == SIGHUP && hangup_taken_.load())) raise(sig);
    }
    void set_hangup_taken(bool taken) { hangup_taken_ = taken; }

  private:
    std::atomic<int> signal_{0};
    std::atomic<bool> ending_{false};
    std::atomic<bool> hangup_taken_{false};
};

} // namespace pc98
