// Placeholder for the console module.
#include "viewer/viewer.h"

key_entry key_table[KEY_TABLE_SIZE];
void get_key_definition(uint16_t, uint8_t*) {}
void set_key_definition(uint16_t, const uint8_t*) {}
void save_key_table() {}
void console_enter() {}
void console_leave() {}
void drain_keys() {}
void text_display_on() {}
void text_display_off() {}
void graphics_display_off() {}
