// Placeholder for the EMS row store.
#include "viewer/viewer.h"

int16_t ems_open() { return -1; }
void ems_close() {}
void ems_save_row(int16_t) {}
void ems_swap_row(int16_t) {}
