// How the machine's parts say what the user should know and cannot be told
// as a failure of what they were asked (a board state file the machine could
// not use, a trace it could not write): one line at a time to the machine's
// sink, given to each part by constructor as the trace is. The machine's sink
// writes the line on standard error; no part writes there on its own. What
// stops the machine at start is not said: it is the message its start
// returns (Machine::start), which machine_run says before it exits 125.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

namespace pc98 {

using Say = std::function<void(const std::string& line)>;

// The machine's sink: the line on standard error.
inline void say_on_stderr(const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
}

} // namespace pc98
