// The machine trace (PC98_TRACE): one line per event, numbers in lower-case
// hex without prefix. A no-op when off.
//
// With PC98_TRACE_DETAIL=all it also carries what the program does at the
// finest grain: its port accesses, interrupt masking, key polling, console
// input and output. A run of identical port accesses is one line ending in
// " xN" (N in hex, like every number of the trace).
#pragma once
#include "machine/say.h"
#include "machine/output_file.h"

#include <cstdio>
#include <string>
#include <utility>

namespace pc98 {

class Trace {
  public:
    // say: where a write that fails is said (machine/say.h).
    explicit Trace(Say say) : say_(std::move(say)) {}
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // False when it cannot be written, or when it is one of the files kept
    // (*error then says why: "PATH: reason").
    bool open(const std::string& path, const KeptFiles& kept, std::string* error = nullptr);
    void close();
    bool enabled() const { return file_ != nullptr; }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vline(const char* format, va_list ap);

    // The finer events: on only while the trace is open and the detail is set.
    void set_detail(bool all) { detail_ = all; }
    bool detail() const { return detail_ && file_ != nullptr; }
    // A port access, as line() but merged with identical neighbours.
    void access(const char* text);

  private:
    void check_written();
    void end_run();

    Say say_;
    FILE* file_ = nullptr;
    std::string path_;
    bool detail_ = false;
    // The access line held back, and how many times it came in a row.
    char run_line_[128] = {};
    unsigned long run_count_ = 0;
};

} // namespace pc98
