// Linux's calls that the page's C library (emscripten's) declares or needs
// but does not have, made of the calls it has. The page is one process on a
// file system of its own (in its memory), so a look before a rename is as
// good as the kernel's check, and a memory file is a file nobody can name.
#include "web/posix_compat.h"

#include <cerrno>
#include <cstring>
#include <emscripten.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
long __syscall_poll(long fds, long count, long timeout);
// web/page_library.js: sleep until the page's input comes or timeout_ms
// passes (negative: no limit).
void page_wait_input(int timeout_ms);
}

namespace {

// The file system's rename, and the open files of the renamed file told its
// new name: the page's C library examines an open file (fstat) by the name
// it was opened under.
// clang-format off
EM_JS(int, rename_keeping_streams, (const char* from, const char* to), {
    var f = UTF8ToString(from), t = UTF8ToString(to);
    try {
        FS.rename(f, t);
    } catch (e) {
        return -(e.errno || 5);
    }
    FS.streams.forEach(function(s) {
        if (s && s.path == f) s.path = t;
    });
    return 0;
});
// clang-format on

// The whole name of name in the directory open at dir (or the current one).
std::string path_at(int dir, const char* name) {
    if (name[0] == '/') return name;
    char base[4096];
    ssize_t n = -1;
    if (dir == AT_FDCWD) {
        if (getcwd(base, sizeof base)) n = static_cast<ssize_t>(strlen(base));
    } else {
        const std::string link = "/proc/self/fd/" + std::to_string(dir);
        n = readlink(link.c_str(), base, sizeof base - 1);
    }
    if (n < 0) return name;
    std::string path(base, static_cast<size_t>(n));
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

} // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    struct stat st;
    if ((flags & RENAME_NOREPLACE) && fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    const std::string a = path_at(from_dir, from), b = path_at(to_dir, to);
    const int r = rename_keeping_streams(a.c_str(), b.c_str());
    if (r == 0) return 0;
    errno = -r;
    return -1;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (mode != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int error = posix_fallocate(fd, offset, length);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

// A wait for input (the break's pipe, a terminal: in the page, nothing
// comes there but the break) gives the thread to the browser until the
// page's input comes (its keys, the break) or the timeout passes.
int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    for (bool waited = false;; waited = true) {
        const long ready = __syscall_poll(reinterpret_cast<long>(fds), static_cast<long>(count), 0);
        if (ready < 0) {
            errno = static_cast<int>(-ready);
            return -1;
        }
        if (ready > 0 || timeout_ms == 0 || waited) return static_cast<int>(ready);
        page_wait_input(timeout_ms);
    }
}

int memfd_create(const char*, unsigned) {
    static int made = 0;
    mkdir("/tmp", 0700);
    const std::string path = "/tmp/.memfd-" + std::to_string(++made);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

} // extern "C"
