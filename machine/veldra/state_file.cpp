// The VELDRA board's state file: checks of a file before it is used, creation
// of a freshly powered board, the advisory lock of the driving program, the
// power cycle, and the read-only view of tools and monitors. Pages of the file
// that the board never touches stay holes, so an idle board costs little.
#include "machine/veldra/state_file.h"

#include "machine/veldra/board_device.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc98::veldra {

namespace {

std::string sys_error(const std::string& what, const std::string& path) {
    return path + ": " + what + ": " + strerror(errno);
}

// The directory the file lives in; created with mode 0700 when missing.
bool ensure_directory(const std::string& path, std::string* message) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *message = dir + ": not a directory";
        return false;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *message = sys_error("cannot create the directory", dir);
        return false;
    }
    return true;
}

// Checks that need only the open file: type, owner. With header_too, also
// the header against this machine's layout.
FileProblem check_file(int fd, const std::string& path, std::string* message, bool header_too,
                       struct stat* out = nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *message = sys_error("cannot examine", path);
        return FileProblem::System;
    }
    if (out) *out = st;
    if (!S_ISREG(st.st_mode)) {
        *message = path + ": not a regular file; not used";
        return FileProblem::Unusable;
    }
    if (st.st_uid != geteuid()) {
        *message = path + ": belongs to another user; not used";
        return FileProblem::Unusable;
    }
    if (!header_too) return FileProblem::None;
    if (static_cast<size_t>(st.st_size) < sizeof(Header)) {
        *message = path + ": too short for a board's state; not used";
        return FileProblem::Unusable;
    }
    Header h;
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        *message = sys_error("cannot read", path);
        return FileProblem::System;
    }
    if (memcmp(h.magic, kMagic, sizeof kMagic) != 0) {
        *message = path + ": not a VELDRA board's state file; not used";
        return FileProblem::Unusable;
    }
    if (h.version != kLayoutVersion) {
        *message = path + ": a board state of layout version " + std::to_string(h.version) +
                   " (this machine keeps version " + std::to_string(kLayoutVersion) + "); not used";
        return FileProblem::Unusable;
    }
    if (h.header_size != sizeof(Header) || h.file_size != kStateSize ||
        static_cast<size_t>(st.st_size) != kStateSize) {
        *message = path + ": too short or of another size for a board's state; not used";
        return FileProblem::Unusable;
    }
    return FileProblem::None;
}

BoardState* map_state(int fd, bool writable) {
    void* p =
        mmap(nullptr, kStateSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<BoardState*>(p);
}

// Zero the whole board without shrinking the file under its readers.
void zero_state(int fd, BoardState* s) {
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(kStateSize)) != 0)
        memset(static_cast<void*>(s), 0, kStateSize);
}

// Open an existing file for driving: O_NOFOLLOW so that a link is not used.
int open_no_follow(const std::string& path, int flags, std::string* message, FileProblem* problem) {
    // Only a regular file is opened at all: opening a device or a pipe could
    // block or act on it. The open file is examined again after the open.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *message = path + (S_ISLNK(st.st_mode) ? ": a symbolic link; not used"
                                               : ": not a regular file; not used");
        *problem = FileProblem::Unusable;
        return -1;
    }
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) return fd;
    if (errno == ELOOP) {
        *message = path + ": a symbolic link; not used";
        *problem = FileProblem::Unusable;
    } else if (errno == EISDIR) {
        *message = path + ": not a regular file; not used";
        *problem = FileProblem::Unusable;
    } else if (errno == ENOENT) {
        *message = path + ": no board there";
        *problem = FileProblem::Missing;
    } else {
        *message = sys_error("cannot open", path);
        *problem = FileProblem::System;
    }
    return -1;
}

bool lock_file(int fd, const std::string& path, std::string* message, FileProblem* problem) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) {
        *message = path + ": the board is in use by another program";
        *problem = FileProblem::InUse;
    } else {
        *message = sys_error("cannot lock", path);
        *problem = FileProblem::System;
    }
    return false;
}

} // namespace

void init_fresh_board(BoardState& s, int base) {
    memset(&s.header, 0, sizeof s.header);
    memcpy(s.header.magic, kMagic, sizeof kMagic);
    s.header.version = kLayoutVersion;
    s.header.header_size = sizeof(Header);
    s.header.file_size = kStateSize;
    s.header.generation = 1;
    power_on_registers(s, base);
}

bool registers_valid(const Registers& r) {
    auto ordered_in = [](const int16_t* v, int w, int h) {
        return v[0] >= 0 && v[1] >= 0 && v[0] <= v[2] && v[1] <= v[3] && v[2] < w && v[3] < h;
    };
    if (r.power > kHung || r.base > 15 || r.moved > 1 || r.mode_byte > 0xFF || r.key_pos > 2)
        return false;
    if (r.width_code > kMaxWidthCode) return false;
    int w = width_of_code(r.width_code);
    if (r.frame_rows < 8 || r.frame_rows % 8 || r.frame_rows > max_rows_for_width(w)) return false;
    if (r.display_mode > 3 || r.zoom_x > 5 || r.zoom_y > 5 || r.transfer_mode > 2 ||
        r.cursor_mode > 3 || r.cursor_slot >= kPatternSlots)
        return false;
    if (!ordered_in(r.view, kScreenWidth, kScreenHeight)) return false;
    if (r.window[0] > r.window[2] || r.window[1] > r.window[3]) return false;
    if (r.cmd_have > 255 || r.cmd_open > 1 || r.move_base > 15 || r.pattern_open > 1) return false;
    if (r.xfer > kByteWrite || (r.xfer_phase != 0 && r.xfer_phase != 2) || r.xfer_open > 1)
        return false;
    return true;
}

FileProblem board_file_open(const std::string& path, int base, BoardFile& out, std::string* message,
                            bool* reinitialised) {
    *reinitialised = false;
    FileProblem problem = FileProblem::None;
    bool created = false;
    int fd = open_no_follow(path, O_RDWR, message, &problem);
    if (fd < 0 && problem == FileProblem::Missing) {
        if (!ensure_directory(path, message)) return FileProblem::System;
        fd =
            open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST) { // someone else made it just now
            fd = open_no_follow(path, O_RDWR, message, &problem);
        } else {
            *message = sys_error("cannot create", path);
            return FileProblem::System;
        }
    }
    if (fd < 0) return problem;
    if (!lock_file(fd, path, message, &problem)) {
        close(fd);
        return problem;
    }
    if (created) {
        fchmod(fd, 0600);
        if (ftruncate(fd, static_cast<off_t>(kStateSize)) != 0) {
            *message = sys_error("cannot size", path);
            unlink(path.c_str());
            close(fd);
            return FileProblem::System;
        }
    }
    problem = check_file(fd, path, message, !created);
    if (problem != FileProblem::None) {
        close(fd);
        return problem;
    }
    BoardState* s = map_state(fd, true);
    if (!s) {
        *message = sys_error("cannot map", path);
        close(fd);
        return FileProblem::System;
    }
    if (created) {
        init_fresh_board(*s, base);
    } else if (!registers_valid(s->regs)) {
        zero_state(fd, s);
        init_fresh_board(*s, base);
        *reinitialised = true;
        *message = path + ": the board's state was damaged; powered on afresh";
    }
    out.fd = fd;
    out.state = s;
    out.path = path;
    return FileProblem::None;
}

void board_file_close(BoardFile& file) {
    // No msync: the next process finds the board in the page cache as this
    // one left it; waiting for the disk here only delayed every exit.
    if (file.state) munmap(file.state, kStateSize);
    if (file.fd >= 0) {
        flock(file.fd, LOCK_UN);
        close(file.fd);
    }
    file = BoardFile{};
}

FileProblem board_file_reset(const std::string& path, int base, std::string* message) {
    FileProblem problem = FileProblem::None;
    int fd = open_no_follow(path, O_RDWR, message, &problem);
    if (fd < 0 && problem == FileProblem::Missing) {
        BoardFile file;
        bool reinit = false;
        problem = board_file_open(path, base, file, message, &reinit);
        board_file_close(file);
        return problem;
    }
    if (fd < 0) return problem;
    if (!lock_file(fd, path, message, &problem)) {
        close(fd);
        return problem;
    }
    struct stat st;
    problem = check_file(fd, path, message, false, &st);
    if (problem != FileProblem::None) {
        close(fd);
        return problem;
    }
    // A file of another size (another layout, cut short) is laid out anew;
    // one of the right size is zeroed in place, so that watchers keep a
    // valid mapping.
    if (static_cast<size_t>(st.st_size) != kStateSize &&
        (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(kStateSize)) != 0)) {
        *message = sys_error("cannot size", path);
        close(fd);
        return FileProblem::System;
    }
    fchmod(fd, 0600);
    BoardState* s = map_state(fd, true);
    if (!s) {
        *message = sys_error("cannot map", path);
        close(fd);
        return FileProblem::System;
    }
    uint64_t generation = s->header.generation;
    zero_state(fd, s);
    init_fresh_board(*s, base);
    s->header.generation = generation + 1;
    BoardFile file{fd, s, path};
    board_file_close(file);
    return FileProblem::None;
}

void announce_monitor(Header& header) {
    std::atomic_ref<uint64_t>(header.monitor_beat_ns)
        .store(monotonic_ns(), std::memory_order_relaxed);
}

std::unique_ptr<BoardView> BoardView::open(const std::string& path, FileProblem* problem,
                                           std::string* message) {
    FileProblem p = FileProblem::None;
    std::string m;
    int fd = open_no_follow(path, O_RDONLY, &m, &p);
    if (fd >= 0) {
        struct stat st;
        p = check_file(fd, path, &m, true, &st);
        if (p == FileProblem::None) {
            if (const BoardState* s = map_state(fd, false)) {
                std::unique_ptr<BoardView> view(new BoardView);
                view->fd_ = fd;
                view->state_ = s;
                view->dev_ = st.st_dev;
                view->ino_ = st.st_ino;
                view->path_ = path;
                if (problem) *problem = FileProblem::None;
                return view;
            }
            m = sys_error("cannot map", path);
            p = FileProblem::System;
        }
        close(fd);
    }
    if (problem) *problem = p;
    if (message) *message = m;
    return nullptr;
}

BoardView::~BoardView() {
    if (beat_header_) munmap(beat_header_, sizeof(Header));
    if (beat_fd_ >= 0) close(beat_fd_);
    munmap(const_cast<BoardState*>(state_), kStateSize);
    close(fd_);
}

void BoardView::announce_monitor() {
    if (!beat_header_ && !beat_failed_) {
        beat_fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st;
        if (beat_fd_ >= 0 && fstat(beat_fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            void* p =
                mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, beat_fd_, 0);
            if (p != MAP_FAILED) beat_header_ = static_cast<Header*>(p);
        }
        if (!beat_header_) beat_failed_ = true;
    }
    if (beat_header_) veldra::announce_monitor(*beat_header_);
}

bool BoardView::replaced() const {
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0) return true;
    return st.st_dev != dev_ || st.st_ino != ino_;
}

} // namespace pc98::veldra
