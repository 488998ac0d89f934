// Host signals: the break handed to the machine, the wake pipe of a blocked
// wait, the shutdown actions, and the signals that end the process (the
// terminal given back first, then the signal's own default action).
#include "machine/host/signals.h"

#include "machine/host/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace pc98::host {
namespace {

// What gives a part back, in two copies: an update writes the copy not in
// use and then makes it the one in use with one store, so that a signal at
// any instant of it (in this thread or another) finds a whole copy, the one
// before or the new one, and never a part left out.
struct PartCopy {
    int fd = -1;
    char bytes[128] = {};
    size_t size = 0;
    bool has_mode = false;
    termios mode{};
};
struct Part {
    static constexpr unsigned kArmed = 2; // with the copy in use in the lowest bit
    std::atomic<unsigned> now{0};
    PartCopy copies[2];
};
Part parts[static_cast<size_t>(TerminalPart::Count)];

// The text for the normal screen, in two copies: `now` holds the copy in
// use (its top half) and its length.
struct KeptText {
    char bytes[2][kTerminalTextKept] = {};
    std::atomic<uint64_t> now{0};
};
KeptText kept_text;

// The part given back now, if anything is kept for it: the terminal it went
// to, else -1.
int give_back_part(TerminalPart part);

struct Watch {
    std::atomic<bool> armed{false};
    uintptr_t begin = 0, end = 0;
    char message[512] = {};
    size_t size = 0;
};
Watch watches[4];

std::atomic<bool> dying{false};
std::atomic<int> writers{0};
struct sigaction previous_action[NSIG];
bool installed = false;

size_t list(int* out, size_t max) {
    static const int fixed[] = {SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
                                SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    size_t n = 0;
    for (int sig : fixed)
        if (n < max) out[n++] = sig;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        if (n < max) out[n++] = sig;
    return n;
}

// A bus error at a watched address: the mapped file was cut short.
void check_cut_file(const siginfo_t* info) {
    if (!info || info->si_code <= 0) return; // sent, not a fault
    auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Watch& w : watches) {
        if (!w.armed.load(std::memory_order_acquire) || addr < w.begin || addr >= w.end) continue;
        dying = true;
        terminal_give_back();
        write_all(2, {w.message, w.size});
        _exit(kFileCutStatus);
    }
}

bool is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    int saved = errno;
    if (sig == SIGBUS) check_cut_file(info);
    // Should the terminal not take what is written (a hung emulator), the
    // alarm ends the process all the same.
    alarm(2);
    if (!dying.exchange(true)) {
        // A picture being written finishes first (a little while at most).
        timespec step{0, 2'000'000};
        for (int i = 0; i < 50 && writers.load() > 0; ++i) nanosleep(&step, nullptr);
    }
    terminal_give_back();
    alarm(0);
    // The signal's own action: a sanitizer's handler where one was there
    // before, else the default, which ends the process.
    struct sigaction own = previous_action[sig];
    if (!(own.sa_flags & SA_SIGINFO) && (own.sa_handler == SIG_DFL || own.sa_handler == SIG_IGN)) {
        own = {};
        own.sa_handler = SIG_DFL;
        sigemptyset(&own.sa_mask);
    }
    sigaction(sig, &own, nullptr);
    // A fault from an instruction comes again when the handler returns, with
    // what it says about the fault; any other signal is raised again. It is
    // blocked while its handler runs, so it arrives when unblocked here.
    if (is_fault(sig) && info && info->si_code > 0) {
        errno = saved;
        return;
    }
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = saved;
}

} // namespace

void terminal_part_set(TerminalPart part, int fd, std::string_view bytes, const termios* mode) {
    Part& p = parts[static_cast<size_t>(part)];
    // The copy not in use, even while the part is not armed: a signal
    // handler may still be giving the last one back.
    const unsigned slot = (p.now.load(std::memory_order_acquire) & 1) ^ 1;
    PartCopy& c = p.copies[slot];
    c.fd = fd;
    c.size = std::min(bytes.size(), sizeof c.bytes - 1);
    memcpy(c.bytes, bytes.data(), c.size);
    c.has_mode = mode != nullptr;
    if (mode) c.mode = *mode;
    p.now.store(Part::kArmed | slot, std::memory_order_release);
}

void terminal_part_forget(TerminalPart part) {
    parts[static_cast<size_t>(part)].now.fetch_and(~Part::kArmed);
}

void terminal_part_give_back(TerminalPart part) {
    give_back_part(part);
}

bool terminal_part_armed(TerminalPart part) {
    return parts[static_cast<size_t>(part)].now.load(std::memory_order_acquire) & Part::kArmed;
}

namespace {
// Every part given back; ending: the process ends, and the text kept for
// the normal screen comes once the alternate screen has been left.
void give_back_all(bool ending) {
    for (size_t i = 0; i < static_cast<size_t>(TerminalPart::Count); ++i) {
        const auto part = static_cast<TerminalPart>(i);
        const int fd = give_back_part(part);
        if (fd < 0 || part != TerminalPart::Screen || !ending) continue;
        const uint64_t now = kept_text.now.load(std::memory_order_acquire);
        write_all(fd, {kept_text.bytes[now >> 32], static_cast<size_t>(now & 0xFFFF'FFFF)});
    }
}
} // namespace

void terminal_give_back() {
    give_back_all(true);
}

void terminal_text_keep(std::string_view text) {
    // Written into the copy not in use, then made the one in use at once: a
    // signal meanwhile finds the one before whole.
    const uint64_t slot = (kept_text.now.load() >> 32) ^ 1;
    text = text.substr(0, kTerminalTextKept);
    if (!text.empty()) memcpy(kept_text.bytes[slot], text.data(), text.size());
    kept_text.now.store(slot << 32 | text.size(), std::memory_order_release);
}

StopsHeld::StopsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &stop, &saved_);
}

StopsHeld::~StopsHeld() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

namespace {
int give_back_part(TerminalPart part) {
    Part& p = parts[static_cast<size_t>(part)];
    const unsigned now = p.now.fetch_and(~Part::kArmed, std::memory_order_acq_rel);
    if (!(now & Part::kArmed)) return -1;
    const PartCopy& c = p.copies[now & 1];
    write_all(c.fd, {c.bytes, c.size});
    if (c.has_mode) {
        // Keys typed meanwhile in the raw mode are dropped, as the shell
        // would misread them.
        tcsetattr(c.fd, TCSANOW, &c.mode);
        tcflush(c.fd, TCIFLUSH);
    }
    return c.fd;
}
} // namespace

bool terminal_write_begin() {
    writers.fetch_add(1);
    if (!dying.load()) return true;
    writers.fetch_sub(1);
    return false;
}

void terminal_write_end() {
    writers.fetch_sub(1);
}

// --- The break ------------------------------------------------------------------

namespace {
BreakHandler break_handler = nullptr;
int wake_read = -1, wake_write = -1;

void on_break_signal(int sig) {
    int saved = errno;
    if (break_handler) break_handler(sig);
    errno = saved;
}

void open_wake_pipe() {
    if (wake_read >= 0) return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_read = fds[0];
        wake_write = fds[1];
    }
}

void drain_wake() {
    char buffer[64];
    while (wake_read >= 0 && read(wake_read, buffer, sizeof buffer) > 0) {
    }
}
} // namespace

void break_signals_install(BreakHandler handler) {
    open_wake_pipe();
    break_handler = handler;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_break_signal;
    sa.sa_flags = 0; // no SA_RESTART: a blocked read wakes up
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void wake_blocked() {
    if (wake_write >= 0) {
        ssize_t ignored = write(wake_write, "", 1);
        (void)ignored;
    }
}

bool wait_input(int fd, int timeout_ms) {
    open_wake_pipe();
    pollfd fds[2] = {{wake_read, POLLIN, 0}, {fd, POLLIN, 0}};
    int r = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    drain_wake();
    return r > 0 && fd >= 0 && (fds[1].revents & POLLIN);
}

// --- Shutdown -------------------------------------------------------------------

namespace {
std::vector<std::function<void()>>& shutdown_actions() {
    static std::vector<std::function<void()>> actions;
    return actions;
}
} // namespace

void at_shutdown(std::function<void()> action) {
    shutdown_actions().push_back(std::move(action));
}

void run_shutdown() {
    std::vector<std::function<void()>> actions;
    actions.swap(shutdown_actions());
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
}

// --- Signals that end the process -------------------------------------------------

void fatal_signals_install() {
    if (installed) return;
    installed = true;
    int signals[NSIG];
    size_t n = list(signals, NSIG);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // A write of what gives the terminal back to a pipe that lost its reader
    // fails rather than ending the process by another signal.
    sigaddset(&sa.sa_mask, SIGPIPE);
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO; // the signal stays blocked while its handler runs
    for (size_t i = 0; i < n; ++i) {
        int sig = signals[i];
        struct sigaction& old = previous_action[sig];
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// --- The job stopped and continued -------------------------------------------------

namespace {
volatile std::sig_atomic_t continued = 0;
std::atomic<unsigned> continue_count{0};

void on_continue(int) {
    int saved = errno;
    continue_count.fetch_add(1);
    continued = 1;
    wake_blocked();
    errno = saved;
}

// The terminal given back, then the stop the signal means, as its default
// action makes it; once continued, the handler is put back.
void on_stop(int sig) {
    int saved = errno;
    // The shell's screen comes back as the user left it: the program's text
    // comes only at its end.
    give_back_all(false);
    struct sigaction stop {
    }, own{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(sig, &stop, &own);
    raise(sig); // pending while the handler runs; taken when unblocked
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Here after SIGCONT (or at once in an orphaned process group, which
    // the system does not stop).
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigaction(sig, &own, nullptr);
    continued = 1;
    wake_blocked();
    errno = saved;
}
} // namespace

void stop_signals_install() {
    struct sigaction sa {
    }, old{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_continue;
    sigaction(SIGCONT, &sa, nullptr);
    if (sigaction(SIGTSTP, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_IGN)
        return;
    sa.sa_handler = on_stop;
    sigaction(SIGTSTP, &sa, nullptr);
}

bool take_continued() {
    if (!continued) return false;
    continued = 0;
    return true;
}

unsigned continues() {
    return continue_count.load();
}

void fatal_signals_watch_mapping(int slot, const void* begin, size_t size,
                                 std::string_view message) {
    if (slot < 0 || slot >= static_cast<int>(std::size(watches))) return;
    Watch& w = watches[slot];
    w.armed.store(false);
    if (!begin) return;
    w.begin = reinterpret_cast<uintptr_t>(begin);
    w.end = w.begin + size;
    w.size = std::min(message.size(), sizeof w.message - 1);
    memcpy(w.message, message.data(), w.size);
    if (w.size == 0 || w.message[w.size - 1] != '\n') w.message[w.size++] = '\n';
    w.armed.store(true, std::memory_order_release);
}

} // namespace pc98::host
