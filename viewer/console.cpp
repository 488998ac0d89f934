// The PC-98 console while the picture is on the board: the cursor and the
// function-key line hidden, the text screen cleared, nine special keys
// redefined to send one control code each, and the PC-98's own text and
// graphics displays switched off and on. Everything changed here is put
// back by console_leave and text_display_on.
#include "viewer/viewer.h"

#include "machine/cpu.h"
#include "machine/dos.h"

// The special keys, in the order they are saved and restored, with the code
// each sends while the viewer runs.
key_entry key_table[KEY_TABLE_SIZE] = {
    {0x15, {0x14, 0, 0, 0, 0, 0}, {0}}, // ROLL UP: zoom in
    {0x16, {0x15, 0, 0, 0, 0, 0}, {0}}, // ROLL DOWN: zoom out
    {0x17, {0x12, 0, 0, 0, 0, 0}, {0}}, // INS
    {0x18, {0x11, 0, 0, 0, 0, 0}, {0}}, // DEL
    {0x19, {0x1E, 0, 0, 0, 0, 0}, {0}}, // cursor up
    {0x1A, {0x1D, 0, 0, 0, 0, 0}, {0}}, // cursor left
    {0x1B, {0x1C, 0, 0, 0, 0, 0}, {0}}, // cursor right
    {0x1C, {0x1F, 0, 0, 0, 0, 0}, {0}}, // cursor down
    {0x1D, {0x0B, 0, 0, 0, 0, 0}, {0}}, // HOME/CLR: back to 1:1
};

void get_key_definition(uint16_t selector, uint8_t* definition) {
    union REGS r = {};
    struct SREGS s = {};
    r.x.ax = selector;
    r.h.cl = 0x0C;
    s.ds_dx = definition;
    int86x(0xDC, &r, &r, &s);
}

void set_key_definition(uint16_t selector, const uint8_t* definition) {
    union REGS r = {};
    struct SREGS s = {};
    r.x.ax = selector;
    r.h.cl = 0x0D;
    s.ds_dx = const_cast<uint8_t*>(definition);
    int86x(0xDC, &r, &r, &s);
}

void save_key_table() {
    for (int16_t i = 0; i < KEY_TABLE_SIZE; i++)
        get_key_definition(key_table[i].selector, key_table[i].saved_definition);
}

void console_enter() {
    dos_printf("\x1b[>5h"); // cursor off
    dos_printf("\x1b[>1h"); // function-key line off
    dos_printf("\x1b*");    // clear the screen
    for (int16_t i = 0; i < KEY_TABLE_SIZE; i++)
        set_key_definition(key_table[i].selector, key_table[i].viewer_definition);
}

void console_leave() {
    for (int16_t i = 0; i < KEY_TABLE_SIZE; i++)
        set_key_definition(key_table[i].selector, key_table[i].saved_definition);
    dos_printf("\x1b[>5l"); // cursor on
    dos_printf("\x1b[>1l"); // function-key line on
}

// Throw away every key waiting in the BIOS key buffer.
void drain_keys() {
    union REGS r = {};
    for (;;) {
        r.h.ah = 0x01;
        int86(0x18, &r, &r);
        if (r.h.bh == 0) return;
        r.h.ah = 0x00;
        int86(0x18, &r, &r);
    }
}

void text_display_on() {
    union REGS r = {};
    r.h.ah = 0x0C;
    int86(0x18, &r, &r);
}

void text_display_off() {
    union REGS r = {};
    r.h.ah = 0x0D;
    int86(0x18, &r, &r);
}

void graphics_display_off() {
    union REGS r = {};
    r.h.ah = 0x41;
    int86(0x18, &r, &r);
}
