// The files q0conv reads and writes, and how their names and numbers show;
// the headers; the end of a run by a signal.
#include "tools/q0conv_files.h"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <vector>

namespace q0conv {

// Bytes from 0x80 up pass through unchanged, so UTF-8 names stay readable; a newline becomes \x0a.
std::string shown(std::string_view s) {
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            // Holds the backslash, the x, two hex digits and the closing NUL.
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            r += esc;
        } else {
            r += char(c);
        }
    }
    return r;
}

std::string shown(const std::string& s) {
    return shown(std::string_view(s));
}

std::string shown(const char* s) {
    return shown(std::string_view(s));
}

std::string shown(const fs::path& p) {
    return shown(std::string_view(p.native()));
}

[[noreturn]] void fail(const fs::path& file, const std::string& what) {
    throw Failure{shown(file) + ": " + what};
}

bool plain_word(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Takes digits only, so a sign or a space gives NotANumber; *value is written only on Ok.
Number parse_number(std::string_view s, int64_t lo, int64_t hi, int64_t* value) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return Number::NotANumber;
    int64_t v = 0;
    bool over = false;
    for (char c : s) {
        // Tests before multiplying, so v cannot overflow: with hi 255, "256" reaches v = 25 and 25
        // > (255 - 6) / 10 = 24.
        if (v > (hi - (c - '0')) / 10) over = true;
        if (!over) v = v * 10 + (c - '0');
    }
    // v > hi still matters when hi is below 9: with hi 5, "9" passes the loop's test because -4 /
    // 10 is 0.
    if (over || v < lo || v > hi) return Number::OutOfRange;
    *value = v;
    return Number::Ok;
}

std::string out_of_range(std::string_view number, int64_t lo, int64_t hi) {
    return shown(number) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
           ")";
}

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return identity(st);
    if (errno == ENOENT) return std::nullopt;
    fail(path, std::string("cannot be examined: ") + strerror(errno));
}

// ---------------------------------------------------------------------------
// The end of a run by a signal or a time limit.

namespace {

// The thread that writes the run's files (the one that installed the
// handlers): the signals are handled there, so that they find the files as
// it left them; 0 before the handlers are installed.
std::atomic<pid_t> writer_thread{0};

// A pair of files being put in place (kPlacing) holds off the end of the
// run (kEnded), which waits for it; once ended, nothing more is put in place.
constexpr int kFree = 0, kPlacing = 1, kEnded = 2;
std::atomic<int> files_state{kFree};

pid_t this_thread() {
    return pid_t(syscall(SYS_gettid));
}

bool on_writer_thread() {
    return this_thread() == writer_thread.load();
}

// The signals whose default is to end the process, but SIGKILL and SIGSTOP
// (which nothing can catch) and SIGXFSZ (ignored: a write beyond the limit
// fails instead).
void ending_signals(sigset_t* set) {
    sigemptyset(set);
    for (int sig : {SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                    SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS})
        sigaddset(set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(set, sig);
}

// A fault of the thread itself: the signal comes back when the handler
// returns, with the instruction run again.
bool is_fault(int sig, const siginfo_t* info) {
    return info && info->si_code > 0 &&
           (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
            sig == SIGSYS);
}

} // namespace

void abandon_files() {
    // A pair being put in place on another thread is finished first; on the
    // writer's own thread none is (it holds the signals off meanwhile, and
    // a fault there does not wait for itself).
    for (int state = kFree; !files_state.compare_exchange_strong(state, kEnded); state = kFree) {
        if (state == kEnded || on_writer_thread()) break;
        sched_yield();
    }
    for (auto& slot : temporaries)
        if (char* name = slot.load()) unlink(name);
}

namespace {

// The progress bar's line cleared, where standard error is a terminal.
void clear_line() {
    const char clear[] = "\r\033[K";
    if (isatty(2)) (void)!::write(2, clear, sizeof clear - 1);
}

} // namespace

void end_run(const char* line, int status) {
    clear_line();
    (void)!::write(2, line, strlen(line));
    (void)!::write(2, "\n", 1);
    abandon_files();
    _exit(status);
}

// ---------------------------------------------------------------------------
// Files being written.

namespace {

char random_letter() {
    static std::mt19937 pick{std::random_device{}()};
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return letters[pick() % (sizeof letters - 1)];
}

// A name of the pattern's form not in use, its six X's replaced (at) by
// letters; the file is made (a descriptor) with make, else only found free.
int fresh_name(char* name, size_t at, bool make) {
    for (int tries = 0; tries < 1000; ++tries) {
        for (size_t i = 0; i < 6; ++i) name[at + i] = random_letter();
        if (make) {
            // Made with the mode a new file gets (the umask, or the
            // directory's default ACL, applied as it is made).
            int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd >= 0 || errno != EEXIST) return fd;
            continue;
        }
        struct stat st;
        if (lstat(name, &st) != 0 && errno == ENOENT) return 0;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

Pending::Pending(const fs::path& final_path, const std::string& suffix) : final_(final_path) {
    // ".NAME.XXXXXX" and the suffix, NAME cut so that the whole is a name
    // the file system takes (255 bytes) whenever NAME is one.
    constexpr size_t kMaxName = 255;
    std::string tail = suffix.size() + 8 < kMaxName ? suffix : "";
    std::string base = final_.filename().string();
    base.resize(std::min(base.size(), kMaxName - 8 - tail.size()));
    const std::string stem = (final_.parent_path() / ("." + base + ".")).string();
    char* name = strdup((stem + "XXXXXX" + tail).c_str());
    if (!name) throw std::bad_alloc();
    for (auto& s : temporaries) {
        char* none = nullptr;
        if (s.compare_exchange_strong(none, name)) {
            slot_ = &s;
            break;
        }
    }
    if (!slot_) {
        free(name);
        fail(final_, "too many files open for writing at once");
    }
    letters_ = stem.size();
    fd_ = fresh_name(name, letters_, true);
    if (fd_ < 0) {
        int e = errno;
        free(slot_->exchange(nullptr));
        fail(final_, std::string("cannot write here: ") + strerror(e));
    }
    // A file replaced keeps its mode.
    struct stat st;
    if (lstat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd_, st.st_mode & 0777);
}

Pending::~Pending() {
    if (fd_ >= 0) close(fd_);
    if (!slot_) return;
    char* name = slot_->exchange(nullptr);
    if (!done_) unlink(name);
    free(name);
}

bool Pending::write_all(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_error_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

void Pending::fail_write() const {
    fail(final_, std::string("cannot write: ") + strerror(write_error_));
}

void Pending::finish() {
    int r = close(fd_);
    fd_ = -1;
    if (r != 0) fail(final_, std::string("cannot write: ") + strerror(errno));
}

namespace {

// One file put in place, and how to put back what its final name held.
struct Placed {
    enum How {
        Made,      // the name was free: removed again
        Exchanged, // the old file swapped onto the temporary name: swapped back
        Aside,     // the old file under a name of its own (aside): moved back
    } how;
    std::string temporary, final, aside;
    size_t letters; // where the temporary's random letters are
};

// Puts the file at temporary under its final name; the old one, where there
// is one, stays whole until the placing ends.
std::optional<int> place(Placed& p) {
    struct stat st;
    const char* to = p.final.c_str();
    if (lstat(to, &st) != 0) {
        p.how = Placed::Made;
        if (rename(p.temporary.c_str(), to) != 0) return errno;
        return std::nullopt;
    }
    p.how = Placed::Exchanged;
    if (syscall(SYS_renameat2, AT_FDCWD, p.temporary.c_str(), AT_FDCWD, to, RENAME_EXCHANGE) == 0)
        return std::nullopt;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system that cannot exchange two names: the old file is given a
    // name of its own (a second link where it takes links), then the new
    // one takes its place.
    p.how = Placed::Aside;
    p.aside = p.temporary;
    if (fresh_name(p.aside.data(), p.letters, false) != 0) return errno;
    if (link(to, p.aside.c_str()) != 0 && rename(to, p.aside.c_str()) != 0) return errno;
    if (rename(p.temporary.c_str(), to) != 0) return errno;
    return std::nullopt;
}

void put_back(const Placed& p) {
    switch (p.how) {
    case Placed::Made:
        unlink(p.final.c_str());
        break;
    case Placed::Exchanged:
        syscall(SYS_renameat2, AT_FDCWD, p.temporary.c_str(), AT_FDCWD, p.final.c_str(),
                RENAME_EXCHANGE);
        break;
    case Placed::Aside:
        rename(p.aside.c_str(), p.final.c_str());
        break;
    }
}

} // namespace

void Pending::put_in_place(std::initializer_list<Pending*> files) {
    // The signals that end the process are held off until every file is in
    // place or every final name holds what it held before; one that comes to
    // another thread is sent on to this one (the handler's) and waits too.
    sigset_t ending, before;
    ending_signals(&ending);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&ending, fault); // a thread's own, never held off
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    for (int state = kFree; !files_state.compare_exchange_strong(state, kPlacing); state = kFree)
        if (state == kEnded)
            for (;;) pause(); // the run is being ended on another thread
    std::vector<Placed> placed;
    std::optional<Failure> failure;
    for (Pending* f : files) {
        Placed p{Placed::Made, f->slot_->load(), f->final_.string(), {}, f->letters_};
        if (std::optional<int> error = place(p)) {
            failure = Failure{shown(f->final_) + ": cannot write: " + strerror(*error)};
            if (p.how == Placed::Aside && !p.aside.empty()) {
                struct stat st;
                if (lstat(p.aside.c_str(), &st) == 0) placed.push_back(p);
            }
            break;
        }
        placed.push_back(p);
    }
    if (failure) {
        for (auto p = placed.rbegin(); p != placed.rend(); ++p) put_back(*p);
    } else {
        // In place: the old files go, and the temporaries are names no more.
        for (const Placed& p : placed) {
            if (p.how == Placed::Exchanged) unlink(p.temporary.c_str());
            if (p.how == Placed::Aside) unlink(p.aside.c_str());
        }
        for (Pending* f : files) f->done_ = true;
    }
    files_state.store(kFree);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (failure) throw *failure;
}

// ---------------------------------------------------------------------------
// Inputs, and the signals.

// An open input, for a fault on a mapping of it: its file and the line
// telling that it was cut short.
struct OpenInput {
    FileId id;
    std::string line;
};

namespace {

std::atomic<OpenInput*> open_inputs[8];

// What each ending signal did before the handler, to end as it would have.
struct sigaction previous[NSIG];
std::atomic<bool> guarded{false};

unsigned long hex_at(const char*& p) {
    unsigned long v = 0;
    for (;; ++p) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return v;
        v = v * 16 + unsigned(d);
    }
}

// The open input whose mapping holds the address, by the process's map
// (/proc/self/maps, read with nothing but system calls); nullptr when none.
const OpenInput* input_mapped_at(const void* address) {
    const unsigned long at = reinterpret_cast<unsigned long>(address);
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    static char buffer[8192];
    size_t have = 0;
    const OpenInput* found = nullptr;
    for (bool more = true; more && !found;) {
        ssize_t n = read(fd, buffer + have, sizeof buffer - 1 - have);
        more = n > 0;
        if (n > 0) have += size_t(n);
        buffer[have] = '\0';
        // Each whole line: "start-end perms offset major:minor inode path".
        char* line = buffer;
        for (char* end; !found && (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            const char* p = line;
            unsigned long start = hex_at(p);
            if (*p++ != '-') continue;
            unsigned long stop = hex_at(p);
            if (at < start || at >= stop) continue;
            for (int field = 0; field < 2; ++field) { // perms, offset
                while (*p == ' ') ++p;
                while (*p != ' ' && *p != '\n') ++p;
            }
            while (*p == ' ') ++p;
            unsigned long major = hex_at(p);
            if (*p++ != ':') break;
            unsigned long minor = hex_at(p);
            while (*p == ' ') ++p;
            unsigned long inode = 0;
            for (; *p >= '0' && *p <= '9'; ++p) inode = inode * 10 + unsigned(*p - '0');
            const FileId id{makedev(major, minor), ino_t(inode)};
            for (auto& slot : open_inputs)
                if (const OpenInput* in = slot.load(); in && in->id == id) found = in;
            more = false; // the one mapping that holds the address
        }
        // The line not yet whole goes to the buffer's start.
        have = size_t(buffer + have - line);
        memmove(buffer, line, have);
        if (have == sizeof buffer - 1) have = 0; // no line is that long
    }
    close(fd);
    return found;
}

void on_signal(int sig, siginfo_t* info, void*) {
    const bool fault = is_fault(sig, info);
    const pid_t writer = writer_thread.load();
    // An abort is the thread's own: it ends the process from there.
    if (!fault && sig != SIGABRT && writer != 0 && this_thread() != writer) {
        // To the writer's thread, which may be holding it off.
        syscall(SYS_tgkill, getpid(), writer, sig);
        return;
    }
    if (sig == SIGBUS && fault && info->si_code == BUS_ADRERR)
        if (const OpenInput* in = input_mapped_at(info->si_addr)) end_run(in->line.c_str(), 1);
    abandon_files();
    sigaction(sig, &previous[sig], nullptr);
    if (fault) return; // the instruction again, now as before the handler
    clear_line();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

} // namespace

Input::Input(const fs::path& path) {
    // Without blocking: a FIFO is refused below, never waited on.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        if (errno == ENOENT) fail(path, "no such file");
        fail(path, std::string("cannot be read: ") + strerror(errno));
    }
    auto refuse = [&](const std::string& what) {
        close(fd_);
        fail(path, what);
    };
    struct stat st;
    if (fstat(fd_, &st) != 0) refuse(std::string("cannot be read: ") + strerror(errno));
    if (S_ISDIR(st.st_mode)) refuse("is a directory");
    if (!S_ISREG(st.st_mode))
        refuse("not a regular file (a pipe, a device or a socket is not read)");
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    id_ = identity(st);
    size_ = uint64_t(st.st_size);
    auto* open = new OpenInput{id_, "q0conv: " + shown(path) +
                                        ": cut short while being read (another program "
                                        "shortened it)"};
    for (auto& s : open_inputs) {
        OpenInput* none = nullptr;
        if (s.compare_exchange_strong(none, open)) {
            slot_ = &s;
            return;
        }
    }
    delete open; // more inputs open at once than a run has: not guarded
}

Input::~Input() {
    if (fd_ >= 0) close(fd_);
    if (slot_) delete slot_->exchange(nullptr);
}

void remove_temporaries_on_signals() {
    writer_thread.store(this_thread());
    signal(SIGXFSZ, SIG_IGN);
    sigset_t ending;
    ending_signals(&ending);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (!sigismember(&ending, sig) || sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        previous[sig] = old;
        struct sigaction sa = {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sa.sa_mask = ending; // one handler at a time
        sigaction(sig, &sa, nullptr);
    }
    guarded.store(true);
}

bool mapped_inputs_guarded() {
    return guarded.load();
}

} // namespace q0conv
