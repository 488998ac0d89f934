// Placeholder for the entry point; built out by the start-up module.
#include "viewer/viewer.h"

int miravu_main(int, char**) { return 0; }
void print_banner() {}
void print_usage() {}
void restore_console() {}
void break_handler(int) {}
void leave_board_mode() {}
