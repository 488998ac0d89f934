// MS-DOS's file and output services as the program calls them: files opened
// read-only by handle (numbered from 5, after the five standard handles) and
// as text streams with CR LF read as LF, DOS names mapped onto host paths,
// formatted output on the console, and the exit, after which the machine's
// notes on what the program opened are written. Left out: writing files,
// devices opened by name (CON, NUL, ...), the 8.3 limits of names, and the
// end-of-file mark Ctrl-Z of text files.
#include "machine/dos.h"

#include "machine/console.h"
#include "machine/dos_files.h"
#include "machine/host/signals.h"
#include "machine/host/text.h"
#include "machine/notes.h"
#include "machine/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The entry of dir that is name but for letter case; the first in byte order
// when there are several. Empty when there is none.
std::string find_ignoring_case(const std::string& dir, const std::string& name) {
    std::string found;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string_view entry = e->d_name;
        if (same_ignoring_case(entry, name) && (found.empty() || entry < found)) found = entry;
    }
    closedir(d);
    return found;
}

} // namespace

std::string pc98::dos_host_path(const char* dos_name, bool utf8) {
    std::string_view name = dos_name;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);

    // The components, split at '\' and '/' but not inside a double-byte
    // character (whose second byte may be 0x5C).
    std::vector<std::string> components;
    std::string current;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (sjis_lead(c) && i + 1 < name.size() &&
            sjis_trail(static_cast<unsigned char>(name[i + 1]))) {
            current += name.substr(i, 2);
            ++i;
        } else if (is_separator(name[i])) {
            if (!current.empty()) components.push_back(current);
            current.clear();
        } else {
            current += name[i];
        }
    }
    if (!current.empty()) components.push_back(current);

    std::string path = !name.empty() && is_separator(name[0]) ? "/" : "";
    for (std::string& component : components) {
        // "PIC." is PIC with no extension.
        if (component != "." && component != ".." && component.back() == '.') component.pop_back();
        std::string host = utf8 ? host::sjis_to_utf8(component) : component;
        // The name as converted, then the bytes as given (a name the host
        // spells in neither UTF-8 nor Shift-JIS).
        std::vector<std::string> candidates{host};
        if (component != host) candidates.push_back(component);
        std::string chosen;
        for (const std::string& candidate : candidates)
            if (chosen.empty() && exists(join(path, candidate))) chosen = candidate;
        for (const std::string& candidate : candidates)
            if (chosen.empty()) chosen = find_ignoring_case(path, candidate);
        path = join(path, chosen.empty() ? host : chosen);
    }
    return path;
}

namespace pc98 {

void DosFiles::close_slot(OpenFile& f) {
    if (f.stream)
        ::fclose(f.stream);
    else if (f.fd >= 0)
        ::close(f.fd);
    f = OpenFile{};
}

DosFiles::OpenFile* DosFiles::file_of(int16_t handle) {
    if (handle < FIRST_HANDLE || handle >= HANDLE_COUNT || files_[handle].fd < 0) return nullptr;
    return &files_[handle];
}

void DosFiles::close_all() {
    for (int h = FIRST_HANDLE; h < HANDLE_COUNT; ++h) close_slot(files_[h]);
}

// Open a DOS name read-only: the handle, or -1. A directory is not a file.
// The open does not wait (a FIFO would wait for a writer); reads then wait as
// usual, and a FIFO without a writer reads as empty, as an empty device.
int16_t DosFiles::open(const char* name) {
    return open_file(name, false);
}

int16_t DosFiles::open_file(const char* name, bool text) {
    std::string path = dos_host_path(name, console_.host().utf8_locale);
    int16_t handle = -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        for (int h = FIRST_HANDLE; h < HANDLE_COUNT && handle < 0; ++h)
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

void DosFiles::fclose(FILE* stream) {
    for (int h = FIRST_HANDLE; h < HANDLE_COUNT; ++h)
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
    // the machine's notes, on the terminal as the shell has it again.
    host::run_shutdown();
    notes_.write(2);
    ::exit(code);
}

} // namespace pc98
