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
#include "machine/bios.h"
#include "machine/cpu.h"
#include "machine/dos.h"
#include "machine/host/clock.h"
#include "machine/host/signals.h"
#include "machine/keyboard.h"
#include "machine/ports.h"
#include "machine/trace.h"

#include <atomic>
#include <csignal>
#include <cstring>

namespace pc98 {
namespace {

constexpr uint16_t FIRST_KEY = 0x15; // ROLL UP
constexpr int SPECIAL_KEYS = 9;      // ROLL UP .. HOME/CLR, key numbers 36h-3Eh

// The definitions MS-DOS sets up at boot: the escape sequences and control
// codes that its console understands for these keys.
constexpr uint8_t POWER_ON[SPECIAL_KEYS][6] = {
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

uint8_t definitions[SPECIAL_KEYS][6];

// Bytes of a definition not yet read by the program.
uint8_t pending[6];
int pending_length = 0, pending_next = 0;

std::atomic<int> break_signal{0};
dos_sighandler sigint_handler = SIG_DFL;

int special_index(uint16_t key_number) {
    if (key_number < FIRST_KEY || key_number >= FIRST_KEY + SPECIAL_KEYS) return -1;
    return key_number - FIRST_KEY;
}

// The bytes console input delivers for a buffer entry.
int translate(const KeyEntry& e, uint8_t* out) {
    int code = e.code;
    if (code >= static_cast<int>(PcKey::RollUp) && code <= static_cast<int>(PcKey::HomeClr)) {
        const uint8_t* d = definitions[code - static_cast<int>(PcKey::RollUp)];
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

void trace_definition(uint8_t cl, uint16_t ax, const char* arrow, const uint8_t* d) {
    trace_line("intdc cl=%02x ax=%04x %s %02x %02x %02x %02x %02x %02x", cl, ax, arrow, d[0], d[1],
               d[2], d[3], d[4], d[5]);
}

} // namespace

void dos_console_install() {
    memcpy(definitions, POWER_ON, sizeof definitions);
    pending_length = pending_next = 0;
    break_signal = 0;
    sigint_handler = SIG_DFL;
    cpu_set_vector(0xDC, 0x0060, [](REGS& r, SREGS& s) {
        int i = special_index(r.x.ax);
        if (i < 0 || !s.ds_dx) return;
        auto* block = static_cast<uint8_t*>(s.ds_dx);
        if (r.h.cl == 0x0C) {
            memcpy(block, definitions[i], 6);
            trace_definition(r.h.cl, r.x.ax, "->", block);
        } else if (r.h.cl == 0x0D) {
            memcpy(definitions[i], block, 6);
            trace_definition(r.h.cl, r.x.ax, "<-", block);
        }
    });
    cpu_set_vector(0x21, 0x0060, [](REGS& r, SREGS& s) {
        if (r.h.ah != 0x35) return;
        s.es = cpu_vector_segment(r.h.al);
        r.x.bx = 0;
        trace_line("int21 ah=35 al=%02x -> es=%04x", r.h.al, s.es);
    });
}

void dos_raise_break_signal(int sig) {
    int none = 0;
    break_signal.compare_exchange_strong(none, sig);
    host::wake_blocked();
    host::wake();
}

void dos_raise_break() {
    dos_raise_break_signal(SIGINT);
}

bool dos_break_pending() {
    return break_signal.load() != 0;
}

} // namespace pc98

void dos_break_point() {
    pc98::host::serve();
    if (pc98::break_signal.load() == 0 || pc98::ports_interrupts_masked()) return;
    int sig = pc98::break_signal.exchange(0);
    if (sig == 0) return;
    dos_sighandler handler = pc98::sigint_handler;
    if (pc98::trace_detail()) pc98::trace_line("dos break");
    if (handler == SIG_IGN) return;
    if (handler == SIG_DFL) dos_exit(128 + sig);
    // As in the DOS C libraries, the handler is reset before it runs: a
    // second break while it runs takes the default way out.
    pc98::sigint_handler = SIG_DFL;
    handler(SIGINT);
}

dos_sighandler dos_signal(int sig, dos_sighandler handler) {
    if (sig != SIGINT) return SIG_ERR;
    dos_sighandler previous = pc98::sigint_handler;
    pc98::sigint_handler = handler;
    return previous;
}

namespace pc98 {
namespace {

constexpr uint8_t CTRL_C = 0x03;

// The byte console input would deliver next, if one is waiting.
bool next_byte(uint8_t* byte) {
    if (pending_next < pending_length) {
        *byte = pending[pending_next];
        return true;
    }
    KeyEntry e{};
    uint8_t bytes[6];
    if (!bios_peek_key(&e) || translate(e, bytes) == 0) return false;
    *byte = bytes[0];
    return true;
}

// A typed CTRL+C waiting to be read: taken, and the break raised.
void take_typed_break() {
    uint8_t byte = 0;
    if (!next_byte(&byte) || byte != CTRL_C) return;
    if (pending_next < pending_length)
        ++pending_next;
    else
        bios_take_key(nullptr);
    dos_raise_break();
}

// Console input's results, as the trace shows them.
int traced_getch(uint8_t byte) {
    if (trace_detail()) trace_line("dos getch -> %02x", byte);
    return byte;
}
int traced_kbhit(int waiting) {
    if (trace_detail()) trace_line("dos kbhit -> %d", waiting);
    return waiting;
}

} // namespace
} // namespace pc98

void dos_break_check() {
    pc98::take_typed_break();
    dos_break_point();
}

int dos_getch() {
    dos_break_point();
    for (;;) {
        if (pc98::pending_next < pc98::pending_length)
            return pc98::traced_getch(pc98::pending[pc98::pending_next++]);
        if (!pc98::keyboard_wait()) {
            dos_break_point();
            continue;
        }
        pc98::KeyEntry e{};
        if (pc98::bios_take_key(&e)) {
            pc98::pending_length = pc98::translate(e, pc98::pending);
            pc98::pending_next = 0;
        }
    }
}

int dos_kbhit() {
    dos_break_check();
    if (pc98::pending_next < pc98::pending_length) return pc98::traced_kbhit(1);
    for (;;) {
        bool waiting = pc98::keyboard_test();
        dos_break_check();
        pc98::KeyEntry e{};
        if (!waiting || !pc98::bios_peek_key(&e)) return pc98::traced_kbhit(0);
        uint8_t bytes[6];
        if (pc98::translate(e, bytes) > 0) return pc98::traced_kbhit(1);
        pc98::bios_take_key(&e); // a key defined to send nothing
    }
}
