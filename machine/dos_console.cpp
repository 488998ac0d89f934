// Placeholder for the DOS console input and the break.
#include "machine/dos.h"

int dos_getch() { return 0x1B; }
int dos_kbhit() { return 0; }
dos_sighandler dos_signal(int, dos_sighandler) { return nullptr; }
void dos_break_point() {}
void pc98::dos_raise_break() {}
bool pc98::dos_break_pending() { return false; }
