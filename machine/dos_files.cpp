// MS-DOS's file and output services (machine/dos_files.h), which the
// program's dos_* calls reach (machine/entry_points.cpp): files opened
// read-only by handle (numbered from 5, after the five standard handles) and
// as text streams with CR LF read as LF (their names mapped onto host paths
// by machine/dos_names.h), the program's output on the console, and the
// exit, after which the machine's notes for the end are written. Left out:
// writing files, devices opened by name (CON, NUL, ...), the 8.3 limits of
// names, and the end-of-file mark Ctrl-Z of text files.
#include "machine/dos_files.h"

#include "machine/console.h"
#include "machine/dos_names.h"
#include "machine/host/signals.h"
#include "machine/host/text.h"
#include "machine/notes.h"
#include "machine/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pc98 {

void DosFiles::close_slot(OpenFile& f) {
    if (f.stream)
        ::fclose(f.stream);
    else if (f.fd >= 0)
        ::close(f.fd);
    f = OpenFile{};
}

DosFiles::OpenFile* DosFiles::file_of(int16_t handle) {
    if (handle < kFirstHandle || handle >= kHandleCount || files_[handle].fd < 0) return nullptr;
    return &files_[handle];
}

void DosFiles::close_all() {
    for (int h = kFirstHandle; h < kHandleCount; ++h) close_slot(files_[h]);
}

// Open a DOS name read-only: the handle, or -1. A directory is not a file.
// The open does not wait (a FIFO would wait for a writer); reads then wait as
// usual, and a FIFO without a writer reads as empty, as an empty device.
int16_t DosFiles::open(const char* name) {
    return open_file(name, false);
}

int16_t DosFiles::open_file(const char* name, bool text) {
    std::string path = host_path_of_dos_name(name, console_.host().utf8_locale);
    int16_t handle = -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        for (int h = kFirstHandle; h < kHandleCount && handle < 0; ++h)
            if (files_[h].fd < 0) handle = static_cast<int16_t>(h);
        if (handle < 0)
            ::close(fd); // too many open files
        else
            files_[handle].fd = fd;
    }
    if (handle >= 0) {
        trace_.line("dos open %s -> %04x", name, static_cast<unsigned>(handle));
        notes_.opened(name, path, fd, text);
    } else {
        trace_.line("dos open %s -> fail", name);
        notes_.not_opened(name, path);
    }
    return handle;
}

int DosFiles::read(int16_t handle, void* buffer, uint16_t count) {
    OpenFile* f = file_of(handle);
    if (!f) return -1;
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::read(f->fd, p + done, count - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return done > 0 ? static_cast<int>(done) : -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(done);
}

void DosFiles::close(int16_t handle) {
    if (OpenFile* f = file_of(handle)) close_slot(*f);
}

FILE* DosFiles::fopen(const char* name) {
    int16_t handle = open_file(name, true);
    if (handle < 0) return nullptr;
    OpenFile& f = files_[handle];
    f.stream = fdopen(f.fd, "rb");
    if (!f.stream) close_slot(f);
    return f.stream;
}

// As DOS's text mode reads: CR LF comes as LF, a CR alone as it is.
char* DosFiles::fgets(char* buffer, int n, FILE* stream) {
    if (n <= 0 || !stream) return nullptr;
    int stored = 0;
    while (stored < n - 1) {
        int c = getc(stream);
        if (c == EOF) break;
        if (c == '\r') {
            int next = getc(stream);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                ungetc(next, stream);
        }
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (stored == 0 && n > 1) return nullptr;
    buffer[stored] = '\0';
    return buffer;
}

void DosFiles::fclose(FILE* stream) {
    for (int h = kFirstHandle; h < kHandleCount; ++h)
        if (stream && files_[h].stream == stream) close_slot(files_[h]);
}

// Each write as the program makes it, in its own bytes, before the console
// converts them for the host.
void DosFiles::output(const char* bytes, size_t n) {
    if (trace_.detail()) {
        std::string line = "dos out";
        for (size_t i = 0; i < n; ++i) {
            char hex[4];
            snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(bytes[i]));
            line += hex;
        }
        trace_.line("%s", line.c_str());
    }
    notes_.program_wrote(bytes, n);
    console_.write(bytes, n);
}

// The program's files are closed as DOS closes them when a program ends;
// with a hook set (tests) the hook stands in for the rest of the exit.
void DosFiles::exit(int code) {
    close_all();
    if (exit_hook_) {
        exit_hook_(code);
        fprintf(stderr, "dos_exit: the exit hook returned\n");
        abort();
    }
    console_.flush();
    // The host gets back what the machine took; the machine's own power-off
    // (the board out, the trace closed) is the last of those actions. Then
    // the machine's notes of the end, on the terminal as the shell has it
    // again (those said at start on the alternate screen come again as the
    // normal screen comes back).
    host::run_shutdown();
    notes_.write(2);
    ::exit(code);
}

} // namespace pc98
