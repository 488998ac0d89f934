// The machine trace (PC98_TRACE): one line per event, numbers in lower-case
// hex without prefix. Safe to call from any thread; a no-op when off.
#pragma once
#include <string>

namespace pc98 {

bool trace_open(const std::string& path); // false when it cannot be written
void trace_close();
bool trace_enabled();
void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace pc98
