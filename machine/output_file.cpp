// The machine's own output files: opened without truncating the files their
// callers keep, their writes and close checked.
#include "machine/output_file.h"

#include "machine/dos_names.h"
#include "machine/host/text.h"
#include "machine/settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc98 {

namespace {

std::string reason(const std::string& path, int error) {
    return path + ": " + (error ? strerror(error) : "write failed");
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The board's file as the machine finds it: never through a link on its
// last name (such a file is no board's).
bool is_board_file(const KeptFiles& kept, const struct stat& st) {
    struct stat board;
    return !kept.board.empty() && lstat(kept.board.c_str(), &board) == 0 && same_file(board, st);
}

// The program's picture or header that st is, looked up now as the program
// will look it up (a file just made may be what its name finds); nullptr
// when st is neither.
const std::string* program_file(const KeptFiles& kept, const struct stat& st) {
    const ProgramFiles& program = kept.program;
    for (const std::string* name : {&program.picture, &program.header}) {
        if (!program.given) break;
        struct stat file;
        if (stat(host_path_of_dos_name(name->c_str(), kept.utf8).c_str(), &file) == 0 &&
            same_file(file, st))
            return name;
    }
    return nullptr;
}

} // namespace

KeptFiles kept_files_of(const Settings& s, bool utf8) {
    KeptFiles kept;
    if (s.board_present) kept.board = s.board_path;
    kept.program = s.program;
    kept.utf8 = utf8;
    return kept;
}

FILE* output_open(const std::string& path, const KeptFiles& kept, std::string* error) {
    // Opened without truncating, so that the file can be looked at first, and
    // without waiting (a FIFO would wait for a reader).
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), flags | O_EXCL, 0666);
    bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        *error =
            errno == ENXIO ? path + ": a FIFO with no reader; not written" : reason(path, errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        *error = reason(path, errno);
        close(fd);
        return nullptr;
    }
    std::string refused;
    if (is_board_file(kept, st))
        refused = "the board's state file (VELDRA_BOARD)";
    else if (const std::string* name = program_file(kept, st))
        refused = "the program's " +
                  std::string(name == &kept.program.picture ? "picture" : "size header") + " (" +
                  host::sjis_to_utf8(*name) + ")";
    if (!refused.empty()) {
        *error = path + ": " + refused + "; not written";
        if (made) unlink(path.c_str());
        close(fd);
        return nullptr;
    }
    FILE* f = nullptr;
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        *error = reason(path, errno);
    } else if (!(f = fdopen(fd, "w"))) {
        *error = reason(path, errno);
    }
    if (!f) close(fd);
    return f;
}

FILE* output_create(const std::string& path, bool* taken, std::string* error) {
    *taken = false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *taken = errno == EEXIST;
        *error = reason(path, errno);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        *error = reason(path, errno);
        close(fd);
        unlink(path.c_str());
    }
    return f;
}

bool output_close(FILE* f, const std::string& path, std::string* error) {
    errno = 0;
    bool ok = fflush(f) == 0 && !ferror(f);
    int flush_error = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        flush_error = errno;
    }
    if (!ok) *error = reason(path, flush_error);
    return ok;
}

bool output_write(const std::string& path, const KeptFiles& kept, const std::string& text,
                  std::string* error) {
    FILE* f = output_open(path, kept, error);
    if (!f) return false;
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) {
        *error = reason(path, errno);
        fclose(f);
        return false;
    }
    return output_close(f, path, error);
}

} // namespace pc98
