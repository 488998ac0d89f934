// The DOS console's key input and the break (machine/dos_console.cpp), as
// the machine builds them: the break held until the program can take it, the
// special keys' definitions, and the program's SIGINT handler.
#pragma once
#include "machine/bios.h"
#include "machine/dos.h"
#include "machine/dos_break.h"

#include <csignal>
#include <cstdint>

namespace pc98 {

class Bios;
class Cpu;
class DosFiles;
class IoBus;
class Pump;
class Trace;

class DosConsole {
  public:
    // Sets INT DCh and INT 21h in the vector table; the definitions are
    // those of power-on, no break waits and the program has no handler. Its
    // break points serve the host through pump.
    // bus: the machine's, whose interrupt masking holds the break back.
    DosConsole(Cpu& cpu, Bios& bios, DosFiles& files, Break& stop, Trace& trace, Pump& pump,
               IoBus& bus);
    ~DosConsole();
    DosConsole(const DosConsole&) = delete;
    DosConsole& operator=(const DosConsole&) = delete;

    void break_point();
    void break_check();
    dos_sighandler set_handler(dos_sighandler handler);
    int getch();
    int kbhit();

  private:
    static constexpr int kSpecialKeys = 9; // ROLL UP .. HOME/CLR, key numbers 36h-3Eh
    int translate(const KeyEntry& e, uint8_t* out) const;
    bool next_byte(uint8_t* byte) const;
    void take_typed_break();
    void went_on();
    void special_keys(REGS& r, SREGS& s);
    int traced_getch(uint8_t byte);
    int traced_kbhit(int waiting);

    Cpu& cpu_;
    Bios& bios_;
    DosFiles& files_;
    Break& break_;
    Trace& trace_;
    Pump& pump_;
    IoBus& bus_;
    uint8_t definitions_[kSpecialKeys][6];
    // Bytes of a definition not yet read by the program.
    uint8_t pending_[6] = {};
    int pending_length_ = 0, pending_next_ = 0;
    dos_sighandler sigint_handler_ = SIG_DFL;
};

} // namespace pc98
