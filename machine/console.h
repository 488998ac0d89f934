// The PC-98 text console on the host terminal: output bytes in Shift-JIS
// converted for the host, the PC-98 console sequences translated for a
// terminal, and the text display's on/off state (INT 18h 0Ch/0Dh), which a
// monitor uses to decide whether the board's picture or the text is shown.
#pragma once
#include <cstddef>

namespace pc98 {

// Write program output bytes (Shift-JIS, PC-98 sequences) to standard output.
void console_write(const void* bytes, size_t n);

void console_set_text_display(bool on);
bool console_text_display();

} // namespace pc98
