// The machine trace: lines appended to a file, flushed per line so that a
// program that ends abruptly leaves a complete trace. A run of identical
// port accesses is held back and counted until something else is traced
// (or the trace is closed), then written as one line.
#include "machine/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pc98 {
namespace {
FILE* trace_file = nullptr;
bool detail = false;
std::mutex trace_mutex;

// The access line held back, and how many times it came in a row.
char run_line[128];
unsigned long run_count = 0;

void write_line(const char* text) {
    fputs(text, trace_file);
    fputc('\n', trace_file);
    fflush(trace_file);
}

// Under the lock.
void end_run() {
    if (run_count == 0) return;
    if (run_count == 1)
        write_line(run_line);
    else {
        fprintf(trace_file, "%s x%lx\n", run_line, run_count);
        fflush(trace_file);
    }
    run_count = 0;
}

} // namespace

bool trace_open(const std::string& path) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (trace_file) {
        end_run();
        fclose(trace_file);
    }
    run_count = 0;
    trace_file = fopen(path.c_str(), "w");
    return trace_file != nullptr;
}

void trace_close() {
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (trace_file) {
        end_run();
        fclose(trace_file);
    }
    trace_file = nullptr;
}

bool trace_enabled() { return trace_file != nullptr; }

void trace_set_detail(bool all) {
    detail = all;
}

bool trace_detail() {
    return detail && trace_file != nullptr;
}

void trace_line(const char* format, ...) {
    if (!trace_file) return;
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (!trace_file) return;
    end_run();
    va_list ap;
    va_start(ap, format);
    vfprintf(trace_file, format, ap);
    va_end(ap);
    fputc('\n', trace_file);
    fflush(trace_file);
}

void trace_access(const char* format, ...) {
    if (!trace_file) return;
    char line[sizeof run_line];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (!trace_file) return;
    if (run_count > 0 && strcmp(line, run_line) == 0) {
        ++run_count;
        return;
    }
    end_run();
    memcpy(run_line, line, sizeof line);
    run_count = 1;
}

} // namespace pc98
