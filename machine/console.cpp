// Placeholder: this service is installed by its own module.
#include "machine/machine.h"

std::string pc98::console_install() { return {}; }

#include "machine/console.h"
#include <unistd.h>

namespace {
bool text_display = true;
}
void pc98::console_write(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void pc98::console_set_text_display(bool on) { text_display = on; }
bool pc98::console_text_display() { return text_display; }
