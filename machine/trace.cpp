// The machine trace: lines appended to a file, flushed per line so that a
// program that ends abruptly leaves a complete trace. A write that fails is
// said once on standard error, and the trace ends there.
#include "machine/trace.h"

#include "machine/output_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pc98 {
namespace {
FILE* trace_file = nullptr;
std::string trace_path;
std::mutex trace_mutex;

void close_locked() {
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

void trace_line(const char* format, ...) {
    if (!trace_file) return;
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (!trace_file) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(trace_file, format, ap);
    va_end(ap);
    fputc('\n', trace_file);
    if (fflush(trace_file) != 0 || ferror(trace_file)) {
        int error = errno;
        fprintf(stderr, "PC98_TRACE: cannot write the trace: %s: %s\n", trace_path.c_str(),
                strerror(error));
        fclose(trace_file);
        trace_file = nullptr;
    }
}

} // namespace pc98
