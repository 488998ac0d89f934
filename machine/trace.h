// The machine trace (PC98_TRACE): one line per event, numbers in lower-case
// hex without prefix. Safe to call from any thread; a no-op when off.
//
// With PC98_TRACE_DETAIL=all it also carries what the program does at the
// finest grain: its port accesses, interrupt masking, key polling, console
// input and output. A run of identical port accesses is one line ending in
// " xN" (N in hex, like every number of the trace).
#pragma once
#include <string>

namespace pc98 {

// False when it cannot be written, or when it is the board's state file
// (*error then says why: "PATH: reason").
bool trace_open(const std::string& path, std::string* error = nullptr);
void trace_close();
bool trace_enabled();
void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The finer events: on only while the trace is open and the detail is set.
void trace_set_detail(bool all);
bool trace_detail();
// A port access, as trace_line but merged with identical neighbours.
void trace_access(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace pc98
