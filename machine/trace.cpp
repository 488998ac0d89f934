// The machine trace: lines appended to a file, flushed per line so that a
// program that ends abruptly leaves a complete trace.
#include "machine/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace pc98 {
namespace {
FILE* trace_file = nullptr;
std::mutex trace_mutex;
} // namespace

bool trace_open(const std::string& path) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (trace_file) fclose(trace_file);
    trace_file = fopen(path.c_str(), "w");
    return trace_file != nullptr;
}

void trace_close() {
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (trace_file) fclose(trace_file);
    trace_file = nullptr;
}

bool trace_enabled() { return trace_file != nullptr; }

void trace_line(const char* format, ...) {
    if (!trace_file) return;
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (!trace_file) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(trace_file, format, ap);
    va_end(ap);
    fputc('\n', trace_file);
    fflush(trace_file);
}

} // namespace pc98
