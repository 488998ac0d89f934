// The machine trace: lines appended to a file, flushed per line so that a
// program that ends abruptly leaves a complete trace. A run of identical
// port accesses is held back and counted until something else is traced
// (or the trace is closed), then written as one line. A write that fails is
// said once to the machine's sink, and the trace ends there.
#include "machine/trace.h"

#include "machine/host/text.h"
#include "machine/output_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace pc98 {

Trace::~Trace() {
    close();
}

// After a line: a failed write ends the trace, with a message.
void Trace::check_written() {
    if (fflush(file_) == 0 && !ferror(file_)) return;
    int error = errno;
    say_("PC98_TRACE: cannot write the trace: " + host::printable(path_) + ": " + strerror(error));
    fclose(file_);
    file_ = nullptr;
}

void Trace::end_run() {
    if (run_count_ == 0 || !file_) return;
    if (run_count_ == 1)
        fprintf(file_, "%s\n", run_line_);
    else
        fprintf(file_, "%s x%lx\n", run_line_, run_count_);
    run_count_ = 0;
    check_written();
}

bool Trace::open(const std::string& path, const KeptFiles& kept, std::string* error) {
    close();
    run_count_ = 0;
    std::string why;
    file_ = output_open(path, kept, &why);
    path_ = path;
    if (!file_ && error) *error = why;
    return file_ != nullptr;
}

void Trace::close() {
    if (!file_) return;
    end_run();
    if (!file_) return;
    std::string error;
    if (!output_close(file_, path_, &error))
        say_("PC98_TRACE: cannot write the trace: " + host::printable(error));
    file_ = nullptr;
}

void Trace::vline(const char* format, va_list ap) {
    if (!file_) return;
    end_run();
    if (!file_) return;
    vfprintf(file_, format, ap);
    fputc('\n', file_);
    check_written();
}

void Trace::line(const char* format, ...) {
    if (!file_) return;
    va_list ap;
    va_start(ap, format);
    vline(format, ap);
    va_end(ap);
}

void Trace::access(const char* text) {
    if (!file_) return;
    char line[sizeof run_line_];
    snprintf(line, sizeof line, "%s", text);
    if (run_count_ > 0 && strcmp(line, run_line_) == 0) {
        ++run_count_;
        return;
    }
    end_run();
    memcpy(run_line_, line, sizeof line);
    run_count_ = 1;
}

} // namespace pc98
