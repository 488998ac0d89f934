// The VELDRA board's state file: checks of a file before it is used, creation
// of a freshly powered board, the advisory lock of the driving program, the
// power cycle, and the read-only view of tools and monitors. The file and its
// directory are reached without following links; a new board has all its
// blocks and becomes visible only whole.
#include "machine/veldra/state_file.h"

#include "machine/settings.h"
#include "machine/veldra/board_device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pc98::veldra {

namespace {

std::string sys_error(const std::string& what, const std::string& path) {
    return path + ": " + what + ": " + strerror(errno);
}

std::string octal_mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 0777));
    return text;
}

// Where the state file lives: its directory, held open so that the file is
// found, made and named relative to it, and the file's name in it.
struct Place {
    int dir = -1;
    std::string dir_path, name, path;
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        if (dir >= 0) close(dir);
    }
};

// A file or directory not used, of this kind (told when *why is wanted).
FileProblem refuse(Refusal* why, Refusal kind) {
    if (why) *why = kind;
    return FileProblem::Unusable;
}

// The default directory ($XDG_RUNTIME_DIR/veldra, /tmp/veldra-$UID) sits
// where other users may have made something first: it is used only when it
// is the user's own directory of mode 0700, and never through a link.
FileProblem open_private_directory(Place& place, bool create, std::string* message,
                                   Refusal* refused) {
    const std::string& dir = place.dir_path;
    size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string leaf = slash == std::string::npos ? dir : dir.substr(slash + 1);
    int parent_fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
        bool missing = errno == ENOENT;
        *message = sys_error("cannot open", parent);
        return missing && !create ? FileProblem::Missing : FileProblem::System;
    }
    if (create && mkdirat(parent_fd, leaf.c_str(), 0700) == 0) {
        // Made here: exactly 0700, whatever the umask.
        int made = openat(parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made >= 0) {
            fchmod(made, 0700);
            close(made);
        }
    } else if (create && errno != EEXIST) {
        *message = sys_error("cannot create the board's directory", dir);
        close(parent_fd);
        return FileProblem::System;
    }
    FileProblem problem = FileProblem::None;
    struct stat st;
    std::string why;
    if (fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        bool missing = errno == ENOENT;
        *message = missing ? dir + ": no board there" : sys_error("cannot examine", dir);
        problem = missing ? FileProblem::Missing : FileProblem::System;
    } else if (S_ISLNK(st.st_mode)) {
        why = "a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
    } else if (st.st_uid != geteuid()) {
        why = "belongs to another user";
    } else if ((st.st_mode & 0777) != 0700) {
        why = "of mode " + octal_mode(st.st_mode) + ", not 0700";
    } else {
        place.dir =
            openat(parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Examined again as opened, in case it was swapped in between.
        struct stat now;
        if (place.dir < 0 || fstat(place.dir, &now) != 0) {
            *message = sys_error("cannot open the board's directory", dir);
            problem = FileProblem::System;
        } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            why = "replaced while it was opened";
        }
    }
    close(parent_fd);
    if (!why.empty()) {
        *message = dir + ": the board's directory is " + why +
                   "; not used (it must be the user's own directory of mode 0700)";
        problem = refuse(refused, Refusal::Directory);
    }
    return problem;
}

// The directory of a state file named by VELDRA_BOARD is the user's choice
// and is taken as named (links on the way to it followed); the last directory
// is made, with mode 0700, when missing.
FileProblem open_named_directory(Place& place, bool create, std::string* message) {
    const std::string& dir = place.dir_path;
    place.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place.dir < 0 && errno == ENOENT && create) {
        bool made = mkdir(dir.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
            *message = sys_error("cannot create the directory", dir);
            return FileProblem::System;
        }
        place.dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (made && place.dir >= 0) fchmod(place.dir, 0700);
    }
    if (place.dir >= 0) return FileProblem::None;
    if (errno == ENOENT) {
        *message = place.path + ": no board there";
        return FileProblem::Missing;
    }
    *message = errno == ENOTDIR ? dir + ": not a directory" : sys_error("cannot open", dir);
    return FileProblem::System;
}

FileProblem open_place(const std::string& path, bool create, Place& place, std::string* message,
                       Refusal* why) {
    place.path = path;
    size_t slash = path.find_last_of('/');
    place.dir_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (place.name.empty() || place.name == "." || place.name == "..") {
        *message = path + ": not a file name";
        return refuse(why, Refusal::NotAFile);
    }
    if (path == settings_default_board_path())
        return open_private_directory(place, create, message, why);
    return open_named_directory(place, create, message);
}

// Checks that need only the open file: type, owner. With header_too, also
// the header against this machine's layout.
FileProblem check_file(int fd, const std::string& path, std::string* message, bool header_too,
                       struct stat* out = nullptr, Refusal* why = nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *message = sys_error("cannot examine", path);
        return FileProblem::System;
    }
    if (out) *out = st;
    if (!S_ISREG(st.st_mode)) {
        *message = path + ": not a regular file; not used";
        return refuse(why, Refusal::NotAFile);
    }
    if (st.st_uid != geteuid()) {
        *message = path + ": belongs to another user; not used";
        return refuse(why, Refusal::OtherUser);
    }
    if (!header_too) return FileProblem::None;
    if (st.st_size == 0) {
        *message = path + ": empty, not a board's state file; not used (remove it for a new board)";
        return refuse(why, Refusal::NotABoard);
    }
    if (static_cast<size_t>(st.st_size) < sizeof(Header)) {
        *message = path + ": too short for a board's state; not used";
        return refuse(why, Refusal::NotABoard);
    }
    Header h;
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        *message = sys_error("cannot read", path);
        return FileProblem::System;
    }
    if (memcmp(h.magic, kMagic, sizeof kMagic) != 0) {
        *message = path + ": not a VELDRA board's state file; not used";
        return refuse(why, Refusal::NotABoard);
    }
    if (h.version != kLayoutVersion) {
        *message = path + ": a board state of layout version " + std::to_string(h.version) +
                   " (this machine keeps version " + std::to_string(kLayoutVersion) + "); not used";
        return refuse(why, Refusal::OtherLayout);
    }
    if (h.header_size != sizeof(Header) || h.file_size != kStateSize ||
        static_cast<size_t>(st.st_size) != kStateSize) {
        *message = path + ": too short or of another size for a board's state; not used";
        return refuse(why, Refusal::NotABoard);
    }
    return FileProblem::None;
}

// Give the whole file its blocks, so that no store into the mapping can find
// the disk full later. Where the file system cannot allocate without
// writing, every block is written with what it holds (zeros past the end).
bool allocate_blocks(int fd, const std::string& path, std::string* message) {
    if (fallocate(fd, 0, 0, static_cast<off_t>(kStateSize)) == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        std::vector<char> chunk(64 * 1024);
        size_t done = 0;
        while (done < kStateSize) {
            size_t n = std::min(chunk.size(), kStateSize - done);
            ssize_t got = pread(fd, chunk.data(), n, static_cast<off_t>(done));
            if (got < 0) break;
            memset(chunk.data() + got, 0, n - static_cast<size_t>(got));
            ssize_t put = pwrite(fd, chunk.data(), n, static_cast<off_t>(done));
            if (put != static_cast<ssize_t>(n)) {
                if (put >= 0) errno = ENOSPC; // a short write: the disk is full
                break;
            }
            done += n;
        }
        if (done == kStateSize) return true;
    }
    *message =
        sys_error("cannot allocate the board's " + std::to_string(kStateSize) + " bytes", path);
    return false;
}

// Open an existing file in its directory, never through a link. Only a
// regular file is opened at all: opening a device or a pipe could block or
// act on it. The open file is examined again after the open.
int open_file(const Place& place, int flags, std::string* message, FileProblem* problem,
              Refusal* why) {
    const std::string& path = place.path;
    struct stat st;
    if (fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
        *message = path + (S_ISLNK(st.st_mode) ? ": a symbolic link; not used"
                                               : ": not a regular file; not used");
        *problem = refuse(why, Refusal::NotAFile);
        return -1;
    }
    int fd = openat(place.dir, place.name.c_str(),
                    flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) return fd;
    if (errno == ELOOP) {
        *message = path + ": a symbolic link; not used";
        *problem = refuse(why, Refusal::NotAFile);
    } else if (errno == EISDIR) {
        *message = path + ": not a regular file; not used";
        *problem = refuse(why, Refusal::NotAFile);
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

// A new file in the directory that no other program can see yet: without a
// name where the file system allows it (and /proc can name it later), else
// under a temporary name.
int create_unseen(const Place& place, std::string* temp_name, std::string* message) {
    int fd = -1;
    if (access("/proc/self/fd", X_OK) == 0) {
        fd = openat(place.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
            if (fd < 0) *message = sys_error("cannot create", place.path);
            return fd;
        }
    }
    for (unsigned attempt = 0;; ++attempt) {
        *temp_name =
            "." + place.name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = openat(place.dir, temp_name->c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0 || errno != EEXIST || attempt == 100) break;
    }
    if (fd < 0) *message = sys_error("cannot create", place.path);
    return fd;
}

// Give the unseen file the board's name, unless another program has made
// the board meanwhile (false with errno EEXIST): never replaces a file.
bool publish(const Place& place, int fd, const std::string& temp_name) {
    const char* name = place.name.c_str();
    if (temp_name.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), place.dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
        return false;
    }
    if (renameat2(place.dir, temp_name.c_str(), place.dir, name, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a link never replaces.
    if (linkat(place.dir, temp_name.c_str(), place.dir, name, 0) != 0) return false;
    unlinkat(place.dir, temp_name.c_str(), 0);
    return true;
}

// A freshly powered board, locked, its blocks allocated and its header and
// registers written before it is given its name: a program that finds the
// file finds it whole. -1 with *message on failure, leaving nothing behind;
// -1 with *exists when another program's board got the name first.
int create_board(const Place& place, int base, std::string* message, bool* exists) {
    *exists = false;
    std::string temp_name;
    int fd = create_unseen(place, &temp_name, message);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0600) == 0 && flock(fd, LOCK_EX) == 0;
    if (!ok) *message = sys_error("cannot create", place.path);
    ok = ok && allocate_blocks(fd, place.path, message);
    if (ok) {
        BoardState* s = map_state(fd, true);
        if (s) {
            init_fresh_board(*s, base);
            munmap(s, kStateSize);
        } else {
            *message = sys_error("cannot map", place.path);
            ok = false;
        }
    }
    if (ok && !publish(place, fd, temp_name)) {
        *exists = errno == EEXIST;
        if (!*exists) *message = sys_error("cannot create", place.path);
        ok = false;
    }
    if (!ok) {
        if (!temp_name.empty()) unlinkat(place.dir, temp_name.c_str(), 0);
        close(fd);
        return -1;
    }
    return fd;
}

// The board's file open for driving, locked and checked, made when missing.
FileProblem open_for_driving(const Place& place, int base, int* out_fd, bool* created,
                             std::string* message, Refusal* why) {
    *created = false;
    FileProblem problem = FileProblem::None;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open_file(place, O_RDWR, message, &problem, why);
        if (fd >= 0 || problem != FileProblem::Missing) break;
        bool exists = false;
        fd = create_board(place, base, message, &exists);
        if (fd >= 0) *created = true;
        if (fd < 0 && !exists) return FileProblem::System;
    }
    if (fd < 0) return problem;
    if (!*created && !lock_file(fd, place.path, message, &problem)) {
        close(fd);
        return problem;
    }
    struct stat st;
    problem = check_file(fd, place.path, message, true, &st, why);
    // A board made sparse (by an older machine) gets its blocks now.
    if (problem == FileProblem::None && static_cast<size_t>(st.st_blocks) * 512 < kStateSize &&
        !allocate_blocks(fd, place.path, message))
        problem = FileProblem::System;
    if (problem != FileProblem::None) {
        close(fd);
        return problem;
    }
    *out_fd = fd;
    return FileProblem::None;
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

namespace {
// The whole state zeroed: through a mapping kept from before, whose pages are
// in its page tables already; else written through the file, which costs no
// fault of each page of the new mapping as zeroing through it would (the
// mapping shows what is written), and through the mapping should a write fail.
void zero_file(int fd, BoardState* s, bool mapped_before) {
    static const char zeros[1 << 16] = {};
    size_t at = 0;
    while (!mapped_before && at < kStateSize) {
        size_t n = std::min(sizeof zeros, kStateSize - at);
        if (pwrite(fd, zeros, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
        at += n;
    }
    if (at < kStateSize) memset(static_cast<void*>(s), 0, kStateSize);
}

} // namespace

BoardState* map_state(int fd, bool writable) {
    void* p =
        mmap(nullptr, kStateSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<BoardState*>(p);
}

void unmap_state(const BoardState* state) {
    munmap(const_cast<BoardState*>(state), kStateSize);
}

BoardState* StateMapper::map(int fd, dev_t, ino_t, bool* mapped_before) {
    *mapped_before = false;
    return map_state(fd, true);
}

void StateMapper::unmap(BoardState* state) {
    unmap_state(state);
}

FileProblem board_file_open(const std::string& path, int base, BoardFile& out, std::string* message,
                            bool* reinitialised, Refusal* why, StateMapper* mapper) {
    *reinitialised = false;
    Refusal kind = Refusal::None;
    Place place;
    FileProblem problem = open_place(path, true, place, message, &kind);
    int fd = -1;
    bool created = false;
    if (problem == FileProblem::None)
        problem = open_for_driving(place, base, &fd, &created, message, &kind);
    if (why)
        *why = problem == FileProblem::None       ? Refusal::None
               : problem == FileProblem::InUse    ? Refusal::InUse
               : problem == FileProblem::Unusable ? kind
                                                  : Refusal::System;
    if (problem != FileProblem::None) return problem;
    static StateMapper fresh; // holds nothing
    if (!mapper) mapper = &fresh;
    bool mapped_before = false;
    struct stat st;
    BoardState* s = fstat(fd, &st) == 0 ? mapper->map(fd, st.st_dev, st.st_ino, &mapped_before)
                                        : map_state(fd, true);
    if (!s) {
        *message = sys_error("cannot map", path);
        close(fd);
        return FileProblem::System;
    }
    if (!created && !registers_valid(s->regs)) {
        zero_file(fd, s, mapped_before);
        init_fresh_board(*s, base);
        *reinitialised = true;
        *message = path + ": the board's state was damaged; powered on afresh";
    }
    out.fd = fd;
    out.state = s;
    out.path = path;
    out.mapper = mapper;
    return FileProblem::None;
}

void board_file_close(BoardFile& file) {
    // No msync: the next process finds the board in the page cache as this
    // one left it; waiting for the disk here only delayed every exit.
    if (file.state) file.mapper->unmap(file.state);
    if (file.fd >= 0) {
        flock(file.fd, LOCK_UN);
        close(file.fd);
    }
    file = BoardFile{};
}

FileProblem board_file_reset(const std::string& path, int base, std::string* message) {
    BoardFile file;
    bool reinitialised = false;
    FileProblem problem = board_file_open(path, base, file, message, &reinitialised);
    if (problem != FileProblem::None) return problem;
    // Zeroed in place, so that watchers keep a valid mapping.
    BoardState* s = file.state;
    uint64_t generation = s->header.generation;
    memset(static_cast<void*>(s), 0, kStateSize);
    init_fresh_board(*s, base);
    s->header.generation = generation + 1;
    board_file_close(file);
    return FileProblem::None;
}

void announce_monitor(Header& header) {
    __atomic_store_n(&header.monitor_beat_ns, monotonic_ns(), __ATOMIC_RELAXED);
}

std::unique_ptr<BoardView> BoardView::open(const std::string& path, FileProblem* problem,
                                           std::string* message) {
    FileProblem p = FileProblem::None;
    std::string m;
    Place place;
    p = open_place(path, false, place, &m, nullptr);
    int fd = p == FileProblem::None ? open_file(place, O_RDONLY, &m, &p, nullptr) : -1;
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
