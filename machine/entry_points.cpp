// The machine's entry points: the calls the program makes (the int86-style
// call, far pointers, the DOS operations), each a thin forward to the device
// of the running machine (running_machine) that implements it. Nothing else
// of the machine reaches the running machine but the port operations
// (machine/ports.h): its devices hold their peers.
#include "machine/console.h"
#include "machine/cpu.h"
#include "machine/dos.h"
#include "machine/dos_console.h"
#include "machine/dos_files.h"
#include "machine/machine.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

// Works on a copy of *in, so in and out may be the same REGS, and *out is written only after the
// interrupt returns. With a null seg the handler gets zeroed segment registers, and whatever it
// leaves in them is dropped.
int int86x(int intno, REGS* in, REGS* out, SREGS* seg) {
    REGS regs = *in;
    SREGS local{};
    pc98::running_machine->cpu().interrupt(intno, regs, seg ? *seg : local);
    *out = regs;
    return out->x.ax;
}

int int86(int intno, REGS* in, REGS* out) {
    return int86x(intno, in, out, nullptr);
}

void* mk_fp(uint16_t segment, uint16_t offset) {
    return pc98::running_machine->cpu().address(segment, offset);
}

void dos_break_point() {
    pc98::running_machine->dos_console().break_point();
}

void dos_break_check() {
    pc98::running_machine->dos_console().break_check();
}

// Only SIGINT can be hooked; another signal gets SIG_ERR and leaves the console's handler as it
// was.
dos_sighandler dos_signal(int sig, dos_sighandler handler) {
    if (sig != SIGINT) return SIG_ERR;
    return pc98::running_machine->dos_console().set_handler(handler);
}

int dos_getch() {
    return pc98::running_machine->dos_console().getch();
}

int dos_kbhit() {
    return pc98::running_machine->dos_console().kbhit();
}

namespace {
// Looked up at each call, not kept, so it follows running_machine.
pc98::DosFiles& files() {
    return pc98::running_machine->dos_files();
}
void output(const char* bytes, size_t n) {
    files().output(bytes, n);
}
} // namespace

// The file calls pass through dos_break_point before they touch the file; the output calls below
// use dos_break_check instead.
int16_t dos_open(const char* name) {
    dos_break_point();
    return files().open(name);
}

int dos_read(int16_t handle, void* buffer, uint16_t count) {
    dos_break_point();
    return files().read(handle, buffer, count);
}

void dos_close(int16_t handle) {
    dos_break_point();
    files().close(handle);
}

FILE* dos_fopen(const char* name) {
    dos_break_point();
    return files().fopen(name);
}
char* dos_fgets(char* buffer, int n, FILE* stream) {
    dos_break_point();
    return files().fgets(buffer, n, stream);
}

void dos_fclose(FILE* stream) {
    dos_break_point();
    files().fclose(stream);
}

int dos_printf(const char* format, ...) {
    dos_break_check();
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return n;
    // n leaves out the terminating NUL: 511 bytes still fit in small, 512 take the longer path.
    if (static_cast<size_t>(n) < sizeof small) {
        output(small, static_cast<size_t>(n));
        return n;
    }
    std::string large(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up ap, so the arguments are started afresh for the second pass.
    va_start(ap, format);
    vsnprintf(large.data(), large.size(), format, ap);
    va_end(ap);
    output(large.data(), static_cast<size_t>(n));
    return n;
}

// The newline is added and counted: "abc" sends 4 bytes and returns 4.
int dos_puts(const char* text) {
    dos_break_check();
    std::string line = text;
    line += '\n';
    output(line.data(), line.size());
    return static_cast<int>(line.size());
}

// Only the low byte goes out: 0x141 prints as 0x41.
void dos_putch(int c) {
    dos_break_check();
    char byte = static_cast<char>(c);
    output(&byte, 1);
}

void dos_write(const void* bytes, size_t n) {
    dos_break_check();
    output(static_cast<const char*>(bytes), n);
}

// files().exit must not come back, since returning from a [[noreturn]] function is undefined.
[[noreturn]] void dos_exit(int code) {
    files().exit(code);
}
