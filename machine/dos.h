// MS-DOS as the program sees it: files by handle and as text streams, the
// console (formatted output, key input without echo, the test for a waiting
// key), the break signal and exit. Names the program gives are DOS names in
// Shift-JIS; the machine maps them onto host paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Files by handle (INT 21h 3Dh/3Fh/3Eh). dos_open opens read-only in binary
// mode and returns the handle, or -1. dos_read returns the bytes read, 0 at
// the end of the file, -1 on an error.
int16_t dos_open(const char* name);
int dos_read(int16_t handle, void* buffer, uint16_t count);
void dos_close(int16_t handle);

// Text streams, read-only ("r"). dos_fgets reads at most n - 1 bytes up to and
// including a line feed, turning CR LF into LF as DOS text mode does; nullptr
// at the end of the file.
FILE* dos_fopen(const char* name);
char* dos_fgets(char* buffer, int n, FILE* stream);
void dos_fclose(FILE* stream);

// Console output on standard output, unbuffered.
int dos_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dos_puts(const char* text); // the text and a line break
void dos_putch(int c);
void dos_write(const void* bytes, size_t n);

// Console input: wait for one key and return its byte, without echo; the
// test for a waiting key (nonzero when one is waiting; consumes nothing).
int dos_getch();
int dos_kbhit();

// The break (SIGINT). dos_signal installs a handler, as signal() does;
// SIG_DFL restores the default (the program ends). A break raised by the
// machine is held until the program is inside a DOS call: every DOS call
// above starts with dos_break_point(). The calls that check for the break
// (the test for a waiting key, console output) start with dos_break_check()
// instead, which also takes a CTRL+C typed on the keyboard (code 03h waiting
// in the key buffer) as the break; console input without break checking
// (dos_getch) reads it as 03h.
using dos_sighandler = void (*)(int);
dos_sighandler dos_signal(int sig, dos_sighandler handler);
void dos_break_point();
void dos_break_check();

// End the program with a return code; files are closed, the machine is shut
// down (terminal given back) before the process ends.
[[noreturn]] void dos_exit(int code);
