// The machine trace (PC98_TRACE): one line per event, numbers in lower-case
// hex without prefix. Safe to call from any thread; a no-op when off.
#pragma once
#include <string>

namespace pc98 {

// False when it cannot be written, or when it is the board's state file
// (*error then says why: "PATH: reason").
bool trace_open(const std::string& path, std::string* error = nullptr);
void trace_close();
bool trace_enabled();
void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace pc98
