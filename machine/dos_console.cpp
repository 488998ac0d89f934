// The DOS console's key input and the break, as PC-98 MS-DOS gives them:
// console input takes entries from the BIOS key buffer and turns the special
// keys ROLL UP .. HOME/CLR into the bytes of their current definitions;
// INT DCh CL = 0Ch/0Dh reads and installs those 6-byte definitions (key
// numbers 15h-1Dh); INT 21h function 35h gives a vector's segment in ES.
// The break (STOP, the host's Ctrl-C and SIGINT/SIGTERM/SIGHUP) is held until
// the program is inside a DOS call with interrupts enabled, then given to
// its SIGINT handler; without one the program ends with 128 + the signal's
// number. A CTRL+C typed on the PC-98's keyboard is the key code 03h in the
// key buffer: the calls that check for the break (the test for a waiting
// key, console output) take it from there as the break; console input
// without break checking returns it as 03h. Left out: the function keys'
// definitions (INT DCh key numbers 01h-14h and the other special keys),
// which this machine does not let the program change; the function keys
// give their key data, 00h.
#include "machine/dos_console.h"

#include "machine/cpu.h"
#include "machine/dos_files.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/io_bus.h"
#include "machine/pump.h"
#include "machine/trace.h"

#include <cstring>

namespace pc98 {
namespace {

constexpr uint16_t kFirstKey = 0x15; // ROLL UP
constexpr int kSpecialKeys = 9;
constexpr uint8_t kCtrlC = 0x03;

// The definitions MS-DOS sets up at boot: the escape sequences and control
// codes that its console understands for these keys.
constexpr uint8_t kPowerOn[kSpecialKeys][6] = {
    {0x1B, 0x76, 0, 0, 0, 0}, // ROLL UP: ESC v
    {0x1B, 0x77, 0, 0, 0, 0}, // ROLL DOWN: ESC w
    {0x1B, 0x50, 0, 0, 0, 0}, // INS: ESC P
    {0x1B, 0x44, 0, 0, 0, 0}, // DEL: ESC D
    {0x0B, 0, 0, 0, 0, 0},    // cursor up
    {0x08, 0, 0, 0, 0, 0},    // cursor left
    {0x0C, 0, 0, 0, 0, 0},    // cursor right
    {0x0A, 0, 0, 0, 0, 0},    // cursor down
    {0x1A, 0, 0, 0, 0, 0},    // HOME/CLR
};

int special_index(uint16_t key_number) {
    if (key_number < kFirstKey || key_number >= kFirstKey + kSpecialKeys) return -1;
    return key_number - kFirstKey;
}

} // namespace

void Break::raise(int sig) {
    int none = 0;
    signal_.compare_exchange_strong(none, sig);
    ending_ = true;
    host::wake_blocked();
    host::wake();
}

DosConsole::DosConsole(Cpu& cpu, Bios& bios, DosFiles& files, Break& stop, Trace& trace, Pump& pump,
                       IoBus& bus)
    : cpu_(cpu), bios_(bios), files_(files), break_(stop), trace_(trace), pump_(pump), bus_(bus) {
    static_assert(kSpecialKeys == DosConsole::kSpecialKeys);
    memcpy(definitions_, kPowerOn, sizeof definitions_);
    break_.take();
    break_.went_on();
    cpu_.set_vector(0xDC, 0x0060, [this](REGS& r, SREGS& s) { special_keys(r, s); });
    cpu_.set_vector(0x21, 0x0060, [this](REGS& r, SREGS& s) {
        if (r.h.ah != 0x35) return;
        s.es = cpu_.vector_segment(r.h.al);
        r.x.bx = 0;
        trace_.line("int21 ah=35 al=%02x -> es=%04x", r.h.al, s.es);
    });
}

DosConsole::~DosConsole() {
    cpu_.set_vector(0xDC, 0, {});
    cpu_.set_vector(0x21, 0, {});
}

// INT DCh CL = 0Ch/0Dh: read or install a special key's definition.
void DosConsole::special_keys(REGS& r, SREGS& s) {
    int i = special_index(r.x.ax);
    if (i < 0 || !s.ds_dx) return;
    auto* block = static_cast<uint8_t*>(s.ds_dx);
    const char* arrow;
    if (r.h.cl == 0x0C) {
        memcpy(block, definitions_[i], 6);
        arrow = "->";
    } else if (r.h.cl == 0x0D) {
        memcpy(definitions_[i], block, 6);
        arrow = "<-";
    } else {
        return;
    }
    trace_.line("intdc cl=%02x ax=%04x %s %02x %02x %02x %02x %02x %02x", r.h.cl, r.x.ax, arrow,
                block[0], block[1], block[2], block[3], block[4], block[5]);
}

// The bytes console input delivers for a buffer entry.
int DosConsole::translate(const KeyEntry& e, uint8_t* out) const {
    int code = e.code;
    if (code >= static_cast<int>(PcKey::RollUp) && code <= static_cast<int>(PcKey::HomeClr)) {
        const uint8_t* d = definitions_[code - static_cast<int>(PcKey::RollUp)];
        int n = 0;
        while (n < 6 && d[n] != 0) {
            out[n] = d[n];
            ++n;
        }
        return n;
    }
    out[0] = e.character;
    return 1;
}

void DosConsole::break_point() {
    pump_.serve();
    if (!break_.pending() || bus_.interrupts_masked()) return;
    int sig = break_.take();
    if (sig == 0) return;
    dos_sighandler handler = sigint_handler_;
    if (trace_.detail()) trace_.line("dos break");
    if (handler == SIG_IGN) return went_on();
    if (handler == SIG_DFL) files_.exit(128 + sig);
    // As in the DOS C libraries, the handler is reset before it runs: a
    // second break while it runs takes the default way out.
    sigint_handler_ = SIG_DFL;
    handler(SIGINT);
    went_on();
}

// The program goes on past the break. What the bus read ahead for the
// devices meanwhile (the status of a board busy for good, whose reads took
// no host time) is handed back, so that the reads from here take their time.
void DosConsole::went_on() {
    break_.went_on();
    bus_.settle();
}

dos_sighandler DosConsole::set_handler(dos_sighandler handler) {
    dos_sighandler previous = sigint_handler_;
    sigint_handler_ = handler;
    return previous;
}

// The byte console input would deliver next, if one is waiting.
bool DosConsole::next_byte(uint8_t* byte) const {
    if (pending_next_ < pending_length_) {
        *byte = pending_[pending_next_];
        return true;
    }
    KeyEntry e{};
    uint8_t bytes[6];
    if (!bios_.peek_key(&e) || translate(e, bytes) == 0) return false;
    *byte = bytes[0];
    return true;
}

// A typed CTRL+C waiting to be read: taken, and the break raised.
void DosConsole::take_typed_break() {
    uint8_t byte = 0;
    if (!next_byte(&byte) || byte != kCtrlC) return;
    if (pending_next_ < pending_length_)
        ++pending_next_;
    else
        bios_.take_key(nullptr);
    break_.raise(SIGINT);
}

// Console input's results, as the trace shows them.
int DosConsole::traced_getch(uint8_t byte) {
    if (trace_.detail()) trace_.line("dos getch -> %02x", byte);
    return byte;
}
int DosConsole::traced_kbhit(int waiting) {
    if (trace_.detail()) trace_.line("dos kbhit -> %d", waiting);
    return waiting;
}

void DosConsole::break_check() {
    take_typed_break();
    break_point();
}

int DosConsole::getch() {
    break_point();
    for (;;) {
        if (pending_next_ < pending_length_) return traced_getch(pending_[pending_next_++]);
        if (!bios_.wait_for_key()) {
            break_point();
            continue;
        }
        KeyEntry e{};
        if (bios_.take_key(&e)) {
            pending_length_ = translate(e, pending_);
            pending_next_ = 0;
        }
    }
}

int DosConsole::kbhit() {
    break_check();
    if (pending_next_ < pending_length_) return traced_kbhit(1);
    for (;;) {
        bool waiting = bios_.test_for_key();
        break_check();
        KeyEntry e{};
        if (!waiting || !bios_.peek_key(&e)) return traced_kbhit(0);
        uint8_t bytes[6];
        if (translate(e, bytes) > 0) return traced_kbhit(1);
        bios_.take_key(&e); // a key defined to send nothing
    }
}

} // namespace pc98
