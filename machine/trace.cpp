// The machine trace: lines appended to a file, flushed per line so that a
// program that ends abruptly leaves a complete trace. A run of identical
// port accesses is held back and counted until something else is traced
// (or the trace is closed), then written as one line. A write that fails is
// said once on standard error, and the trace ends there.
#include "machine/trace.h"

#include "machine/output_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace pc98 {
namespace {
FILE* trace_file = nullptr;
std::string trace_path;
bool detail = false;
std::mutex trace_mutex;

// The access line held back, and how many times it came in a row.
char run_line[128];
unsigned long run_count = 0;

// After a line: a failed write ends the trace, with a message.
void check_written() {
    if (fflush(trace_file) == 0 && !ferror(trace_file)) return;
    int error = errno;
    fprintf(stderr, "PC98_TRACE: cannot write the trace: %s: %s\n", trace_path.c_str(),
            strerror(error));
    fclose(trace_file);
    trace_file = nullptr;
}

// Under the lock.
void end_run() {
    if (run_count == 0 || !trace_file) return;
    if (run_count == 1)
        fprintf(trace_file, "%s\n", run_line);
    else
        fprintf(trace_file, "%s x%lx\n", run_line, run_count);
    run_count = 0;
    check_written();
}

void close_locked() {
    if (!trace_file) return;
    end_run();
    if (!trace_file) return;
    std::string error;
    if (!output_close(trace_file, trace_path, &error))
        fprintf(stderr, "PC98_TRACE: cannot write the trace: %s\n", error.c_str());
    trace_file = nullptr;
}
} // namespace

bool trace_open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    close_locked();
    run_count = 0;
    std::string why;
    trace_file = output_open(path, &why);
    trace_path = path;
    if (!trace_file && error) *error = why;
    return trace_file != nullptr;
}

void trace_close() {
    std::lock_guard<std::mutex> lock(trace_mutex);
    close_locked();
}

bool trace_enabled() {
    return trace_file != nullptr;
}

void trace_set_detail(bool all) {
    detail = all;
}

bool trace_detail() {
    return detail && trace_file != nullptr;
}

void trace_line(const char* format, ...) {
    if (!trace_file) return;
    std::lock_guard<std::mutex> lock(trace_mutex);
    end_run();
    if (!trace_file) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(trace_file, format, ap);
    va_end(ap);
    fputc('\n', trace_file);
    check_written();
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
