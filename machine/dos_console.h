// The DOS console's key input and the break (machine/dos_console.cpp), as
// the machine builds them: the break held until the program can take it, the
// special keys' definitions, and the program's SIGINT handler.
#pragma once
#include "machine/bios.h"
#include "machine/dos.h"

#include <atomic>
#include <csignal>
#include <cstdint>

namespace pc98 {

class Bios;
class Cpu;
class DosFiles;
class Trace;

// The break as it waits for the program: the number of the signal that
// raised it (SIGINT for STOP and a typed CTRL+C), 0 when none waits.
class Break {
  public:
    // Async-signal-safe: keeps the first signal and wakes the host's waits.
    void raise(int sig);
    bool pending() const { return signal_.load() != 0; }
    // The signal waiting, taken; 0 when none.
    int take() { return signal_.exchange(0); }
    // The break from a host signal (async-signal-safe): SIGHUP is none once
    // the terminal's loss was already the break (the kernel's hangup for
    // that loss would be a second one while the program's handler runs).
    void raise_from_signal(int sig) {
        if (!(sig == SIGHUP && hangup_taken_.load())) raise(sig);
    }
    void set_hangup_taken(bool taken) { hangup_taken_ = taken; }

  private:
    std::atomic<int> signal_{0};
    std::atomic<bool> hangup_taken_{false};
};

class DosConsole {
  public:
    // Sets INT DCh and INT 21h in the vector table; the definitions are
    // those of power-on, no break waits and the program has no handler.
    DosConsole(Cpu& cpu, Bios& bios, DosFiles& files, Break& stop, Trace& trace);
    ~DosConsole();
    DosConsole(const DosConsole&) = delete;
    DosConsole& operator=(const DosConsole&) = delete;

    void break_point();
    void break_check();
    dos_sighandler set_handler(dos_sighandler handler);
    int getch();
    int kbhit();

  private:
    static constexpr int SPECIAL_KEYS = 9; // ROLL UP .. HOME/CLR, key numbers 36h-3Eh
    int translate(const KeyEntry& e, uint8_t* out) const;
    bool next_byte(uint8_t* byte) const;
    void take_typed_break();
    void special_keys(REGS& r, SREGS& s);
    int traced_getch(uint8_t byte);
    int traced_kbhit(int waiting);

    Cpu& cpu_;
    Bios& bios_;
    DosFiles& files_;
    Break& break_;
    Trace& trace_;
    uint8_t definitions_[SPECIAL_KEYS][6];
    // Bytes of a definition not yet read by the program.
    uint8_t pending_[6] = {};
    int pending_length_ = 0, pending_next_ = 0;
    dos_sighandler sigint_handler_ = SIG_DFL;
};

} // namespace pc98
