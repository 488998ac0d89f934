// A small program run on the emulated PC-9801, for tests that watch the
// machine from outside in a terminal: it says "ready", then waits for a key
// and prints it, or dies of a fatal signal. Modes (first argument):
//   key      wait for one key and print its code
//   handler  the same with a break handler that prints "handled", status 2
//   held     with that handler: after the key, sense the cursor keys (INT 18h
//            04h, group 7) until none is held, as a view's pan does, then
//            print "released" and wait for a key again
//   hidden   hide the cursor, then wait for a key as "key" does
//   segv     die of SIGSEGV
//   fault    die of SIGSEGV from a store to a page that may not be touched
//   abort    die of SIGABRT
// A second argument "clear": first "before" is written and the text screen
// cleared, so that "ready" and what follows are the text after the clear.
#include "machine/cpu.h"
#include "machine/dos.h"
#include "machine/machine.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

void on_break(int) {
    dos_puts("handled");
    dos_exit(2);
}

bool cursor_key_held() {
    REGS r{};
    r.h.ah = 0x04;
    r.h.al = 7;
    int86(0x18, &r, &r);
    return r.h.ah != 0;
}

int probe(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "key";
    const bool held = strcmp(mode, "held") == 0;
    if (held || strcmp(mode, "handler") == 0) dos_signal(SIGINT, on_break);
    if (strcmp(mode, "hidden") == 0) dos_write("\x1b[>5h", 5);
    if (argc > 2 && strcmp(argv[2], "clear") == 0) {
        dos_puts("before");
        dos_write("\x1b*", 2);
    }
    dos_puts("ready");
    if (strcmp(mode, "segv") == 0) raise(SIGSEGV);
    if (strcmp(mode, "fault") == 0) {
        // A page that may not be touched: the store faults.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    if (strcmp(mode, "abort") == 0) abort();
    int c = dos_getch();
    if (held) {
        while (cursor_key_held()) {
        }
        dos_puts("released");
        c = dos_getch();
    }
    dos_printf("key %02x\n", c);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    pc98::machine_run(argc, argv, probe);
}
