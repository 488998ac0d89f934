// q0conv's budget of processor time for a picture: a timer on the
// process's processor time whose signal ends the run, writing its message
// and removing the files being written.
#include "tools/q0conv_timer.h"

#include "tools/q0conv_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace q0conv {

namespace {

timer_t budget_timer;
bool budget_made = false;

// The message the budget's end writes: two, so that one is written while the
// other is told; the one to tell is set whole before it is pointed at.
struct Message {
    int fd = 2;
    size_t length = 0;
    char text[2048];
};
Message messages[2];
std::atomic<Message*> told{nullptr};

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

// SIGXCPU: the budget's timer, or the system's limit on the process's
// processor time (RLIMIT_CPU), which ends it as every fatal signal does.
void on_processor_time(int sig, siginfo_t* info, void*) {
    abandon_files();
    if (info && info->si_code == SI_TIMER) {
        if (const Message* m = told.load()) write_all(m->fd, m->text, m->length);
        _exit(1);
    }
    // Delivered again as the handler returns, the signal then ends the
    // process as it would have.
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void bound_processor_time() {
    if (budget_made) return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_processor_time;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXCPU, &sa, nullptr);
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGXCPU;
    budget_made = timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &budget_timer) == 0;
}

void start_budget(unsigned seconds, int fd, const std::string& message) {
    if (!budget_made) return;
    Message* m = &messages[told.load() == &messages[0] ? 1 : 0];
    m->fd = fd;
    m->length = std::min(message.size(), sizeof m->text);
    memcpy(m->text, message.data(), m->length);
    told.store(m);
    struct itimerspec when = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &when.it_value);
    when.it_value.tv_sec += time_t(seconds);
    timer_settime(budget_timer, TIMER_ABSTIME, &when, nullptr);
}

void stop_budget() {
    if (!budget_made) return;
    struct itimerspec never = {};
    timer_settime(budget_timer, 0, &never, nullptr);
}

} // namespace q0conv
