// The machine in a real (pseudo-)terminal: whatever way the program ends,
// normally, by the break from Ctrl-C or a host signal, or by any signal whose
// default ends the process, the terminal is given back in the mode it had.
#include "machine/host/signals.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include "tests/support/screens.h"
#include "tests/support/terminal_answers.h"
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string output;
    bool mode_given_back = false;
};

// What the test does once the program is ready: gets the terminal's master
// side and the program's process id.
using Drive = std::function<void(int master, pid_t pid)>;

class TerminalRun {
  public:
    // output_pipe: the program's standard output is a pipe the test reads,
    // its standard input the terminal (as in `miravu PIC | head`).
    // clear: the probe clears its text screen first (its second argument).
    TerminalRun(const char* mode, bool kitty, bool output_pipe = false, bool clear = false)
        : kitty_(kitty) {
        int out[2] = {-1, -1};
        if (output_pipe && pipe(out) != 0) ADD_FAILURE() << "no pipe";
        termios initial{};
        cfmakeraw(&initial); // not what a shell has: then cooked mode below
        initial.c_iflag = ICRNL | IXON | BRKINT;
        initial.c_oflag = OPOST | ONLCR;
        initial.c_cflag = CS8 | CREAD | B38400;
        initial.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        initial.c_cc[VINTR] = 3;
        initial.c_cc[VSUSP] = 26;
        initial.c_cc[VERASE] = 127;
        initial.c_cc[VMIN] = 1;
        before_ = initial;
        pid_ = forkpty(&master_, nullptr, &initial, nullptr);
        if (pid_ == 0) {
            if (out[1] >= 0) {
                dup2(out[1], 1);
                close(out[0]);
                close(out[1]);
            }
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setenv("VELDRA_BOARD", "none", 1);
            setenv("PC98_MONITOR", "none", 1);
            unsetenv("PC98_KEYS");
            unsetenv("PC98_TRACE");
            execl(PC98_PROBE_BIN, PC98_PROBE_BIN, mode, clear ? "clear" : nullptr,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Keep the terminal's other side open so that its mode can be read
        // after the program has gone.
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        if (out[1] >= 0) {
            close(out[1]);
            pipe_ = out[0];
            fcntl(pipe_, F_SETFL, O_NONBLOCK);
        }
    }
    ~TerminalRun() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
        close_pipe();
    }
    // The reader of the program's output goes away.
    void close_pipe() {
        if (pipe_ >= 0) close(pipe_);
        pipe_ = -1;
    }

    // The terminal's window closed: its master side goes, and with it the
    // terminal (the program's controlling terminal, which the system hangs
    // up).
    void hang_up() {
        close(master_);
        master_ = -1;
        close(slave_);
        slave_ = -1;
    }

    Outcome run(const Drive& drive) {
        Outcome r;
        size_t asked = 0; // where the next question is looked for
        bool driven = false;
        auto until = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        for (;;) {
            pump(r.output);
            // Each round of questions answered as the terminal's flags
            // stand then: none, until the machine has pushed its own.
            if (const std::string answers =
                    test_support::terminal_answers(r.output, &asked, kitty_);
                !answers.empty())
                type(answers);
            if (!driven && r.output.find("ready") != std::string::npos) {
                drive(master_, pid_);
                driven = true;
            }
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                ADD_FAILURE() << "the program did not end; output: " << r.output;
                break;
            }
        }
        pump(r.output);
        r.status = status;
        if (slave_ < 0) return r;
        termios after{};
        tcgetattr(slave_, &after);
        r.mode_given_back = after.c_lflag == before_.c_lflag && after.c_iflag == before_.c_iflag &&
                            memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc) == 0;
        return r;
    }

    void type(const std::string& bytes) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
    }

  private:
    void pump(std::string& out) {
        if (master_ < 0 && pipe_ < 0) return;
        pollfd p[2] = {{master_, POLLIN, 0}, {pipe_, POLLIN, 0}};
        if (poll(p, 2, 5) <= 0) return;
        char buffer[1024];
        ssize_t n;
        for (int fd : {master_, pipe_})
            while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    }

    bool kitty_;
    int master_ = -1, slave_ = -1, pipe_ = -1;
    pid_t pid_ = -1;
    termios before_{};
};

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool died_of(int status, int sig) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer takes these over: it reports them and exits.
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)
        return WIFEXITED(status) && WEXITSTATUS(status) != 0;
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// Ways to drive the program: keys typed, a signal sent.
Drive type(const char* bytes) {
    return [bytes](int master, pid_t) {
        ssize_t n = write(master, bytes, strlen(bytes));
        (void)n;
    };
}
Drive send(int sig) {
    return [sig](int, pid_t pid) { kill(pid, sig); };
}

TEST(TerminalGivenBack, OnEveryWayOut) {
    struct Case {
        const char* name;
        const char* mode;
        bool kitty;
        Drive drive;
        const char* output; // seen after "ready"
        int code;           // exit status, or -signal
    } cases[] = {
        {"a key", "key", false, type("x"), "key 78", 0},
        {"Ctrl-C to the handler", "handler", false, type("\x03"), "handled", 2},
        {"Ctrl-C without a handler", "key", false, type("\x03"), "", 130},
        {"SIGTERM to the handler", "handler", false, send(SIGTERM), "handled", 2},
        {"SIGHUP without a handler", "key", false, send(SIGHUP), "", 129},
        {"a fatal signal", "segv", false, [](int, pid_t) {}, "", -SIGSEGV},
        {"a store to a page that may not be touched", "fault", true, [](int, pid_t) {}, "",
         -SIGSEGV},
        {"an abort", "abort", false, [](int, pid_t) {}, "", -SIGABRT},
        {"a key, kitty", "key", true, type("\x1b[113u\x1b[113;1:3u"), "key 71", 0},
        {"Ctrl-C as a kitty key", "handler", true, type("\x1b[99;5u"), "handled", 2},
        {"a fatal signal, kitty", "segv", true, [](int, pid_t) {}, "", -SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun terminal(c.mode, c.kitty);
        Outcome r = terminal.run(c.drive);
        if (c.code >= 0)
            EXPECT_TRUE(exited_with(r.status, c.code)) << "status " << r.status;
        else
            EXPECT_TRUE(died_of(r.status, -c.code)) << "status " << r.status;
        size_t ready = r.output.find("ready");
        ASSERT_NE(ready, std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.output, ready), std::string::npos) << r.output;
        EXPECT_TRUE(r.mode_given_back);
        if (c.kitty) {
            EXPECT_NE(r.output.find("\x1b[>11u"), std::string::npos);
            EXPECT_NE(r.output.find("\x1b[<u", ready), std::string::npos) << "protocol popped";
        }
    }
}

// The program's text screen is the alternate screen from its first clear:
// whatever way the program ends, the normal screen comes back, as the user
// left it (never cleared), followed by the text written after the clear,
// and the keyboard's modes are taken off each screen on that screen.
TEST(TerminalGivenBack, TheTextAfterTheClearComesUnderTheCommandOnEveryWayOut) {
    struct Case {
        const char* name;
        const char* mode;
        bool kitty;
        Drive drive;
        const char* last; // the normal screen's last words
        int code;         // exit status, or -signal
    } cases[] = {
        {"a key", "key", false, type("x"), "ready\r\nkey 78\r\n", 0},
        {"Ctrl-C to the handler", "handler", false, type("\x03"), "ready\r\nhandled\r\n", 2},
        {"SIGHUP without a handler", "key", false, send(SIGHUP), "ready\r\n", 129},
        {"a deadly signal", "key", false, send(SIGQUIT), "ready\r\n", -SIGQUIT},
        {"a fault", "segv", false, [](int, pid_t) {}, "ready\r\n", -SIGSEGV},
        {"a key, kitty", "key", true, type("\x1b[113u\x1b[113;1:3u"), "ready\r\nkey 71\r\n", 0},
        {"a deadly signal, kitty", "key", true, send(SIGTERM), "ready\r\n", 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun terminal(c.mode, c.kitty, false, true);
        Outcome r = terminal.run(c.drive);
        if (c.code >= 0)
            EXPECT_TRUE(exited_with(r.status, c.code)) << "status " << r.status;
        else
            EXPECT_TRUE(died_of(r.status, -c.code)) << "status " << r.status;
        EXPECT_TRUE(r.mode_given_back);
        const test_support::Screens screens = test_support::screens_of(r.output);
        EXPECT_EQ(screens.taken, 1) << r.output;
        ASSERT_TRUE(screens.ends_normal) << r.output;
        EXPECT_NE(screens.normal.find("before"), std::string::npos) << "before the clear";
        EXPECT_EQ(screens.normal.find("\x1b[2J"), std::string::npos) << "the normal screen kept";
        EXPECT_NE(screens.alternate.find("\x1b[H"), std::string::npos) << "the clear";
        EXPECT_NE(screens.alternate.find("ready"), std::string::npos);
        // The text after the clear, and nothing but the modes given back.
        std::string last = screens.last;
        for (const char* mode : {"\x1b[?25h", "\x1b[<u"})
            for (size_t at; (at = last.find(mode)) != std::string::npos;)
                last.erase(at, strlen(mode));
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer reports a fault after the text.
        last = last.substr(0, strlen(c.last));
#endif
        EXPECT_EQ(last, c.last);
        if (c.kitty) {
            // Pushed and popped on each screen.
            EXPECT_NE(screens.alternate.find("\x1b[>11u"), std::string::npos);
            EXPECT_NE(screens.alternate.find("\x1b[<u"), std::string::npos);
            EXPECT_NE(screens.last.find("\x1b[<u"), std::string::npos);
        }
    }
}

// A cursor key held down in a terminal with key releases (kitty's protocol),
// while the program senses it as a pan does and makes no DOS call: the
// break from a signal or from the terminal's hang-up releases it, so the
// program reaches its next DOS call and takes the break there.
TEST(TerminalGivenBack, AHeldKeyEndsWithTheBreakAndTheHangUp) {
    const struct {
        const char* name;
        int sig; // 0: the terminal hangs up
    } ways[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"hang-up", 0}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        TerminalRun terminal("held", true);
        Outcome r = terminal.run([&](int master, pid_t pid) {
            ssize_t n = write(master, "\x1b[C", 3); // pressed, never released
            (void)n;
            std::this_thread::sleep_for(200ms);
            if (way.sig)
                kill(pid, way.sig);
            else
                terminal.hang_up();
        });
        EXPECT_TRUE(exited_with(r.status, 2)) << "status " << r.status;
        EXPECT_EQ(r.output.find("released"), std::string::npos) << "the break came first";
        if (way.sig) {
            EXPECT_NE(r.output.find("handled"), std::string::npos) << r.output;
        }
    }
}

// Every signal whose default action ends the process, sent while the program
// waits for a key with the cursor hidden and the kitty keyboard protocol on:
// the terminal gets its mode, its cursor and its keyboard protocol back, and
// the process still dies of that signal.
TEST(TerminalGivenBack, OnEverySignalThatEndsTheProcess) {
    std::vector<int> signals = {SIGPIPE, SIGUSR1,   SIGUSR2,      SIGALRM, SIGTRAP,   SIGXCPU,
                                SIGXFSZ, SIGVTALRM, SIGPROF,      SIGSYS,  SIGQUIT,   SIGABRT,
                                SIGSEGV, SIGBUS,    SIGFPE,       SIGILL,  SIGSTKFLT, SIGIO,
                                SIGPWR,  SIGRTMIN,  SIGRTMIN + 1, SIGRTMAX};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        TerminalRun terminal("hidden", true);
        Outcome r = terminal.run([sig](int, pid_t pid) { kill(pid, sig); });
        EXPECT_TRUE(died_of(r.status, sig)) << "status " << r.status;
        EXPECT_TRUE(r.mode_given_back);
        size_t ready = r.output.find("ready");
        ASSERT_NE(ready, std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\x1b[?25h", ready), std::string::npos) << "cursor shown";
        EXPECT_NE(r.output.find("\x1b[<u", ready), std::string::npos) << "protocol popped";
    }
}

// Output into a pipe whose reader has gone, as with `miravu PIC | head -c 20`:
// the next write ends the program by SIGPIPE, and the terminal it read keys
// from is given back.
TEST(TerminalGivenBack, WhenTheOutputPipeIsClosed) {
    for (bool kitty : {false, true}) {
        SCOPED_TRACE(kitty ? "kitty" : "plain");
        TerminalRun terminal("key", kitty, true);
        Outcome r = terminal.run([&terminal](int master, pid_t) {
            terminal.close_pipe();
            ssize_t n = write(master, "x", 1);
            (void)n;
        });
        EXPECT_TRUE(died_of(r.status, SIGPIPE)) << "status " << r.status;
        EXPECT_TRUE(r.mode_given_back);
        if (kitty) {
            EXPECT_NE(r.output.find("\x1b[<u"), std::string::npos) << "protocol popped";
        }
    }
}

// A deadly signal while what gives a part of the terminal back is being
// replaced: the handler gives back the whole of what was kept before, never
// nothing. The signal comes at a known instant, in the middle of the
// update: a fault in reading its new bytes or its new mode, which lie on a
// page that may not be read.
TEST(TerminalGivenBack, ADeadlySignalWhileAPartIsUpdatedGivesBackTheOneBefore) {
    // The child of a fork writes to this process's terminal.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    const long page_size = sysconf(_SC_PAGESIZE);
    void* page = mmap(nullptr, page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const auto* unreadable = static_cast<const char*>(page);
    const struct {
        const char* what;
        pc98::host::TerminalPart part;
        bool bytes_unreadable; // else the mode
    } cases[] = {
        {"the screen's bytes", pc98::host::TerminalPart::Screen, true},
        {"the keys' bytes", pc98::host::TerminalPart::Keys, true},
        {"the keys' mode", pc98::host::TerminalPart::Keys, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios started{};
        tcgetattr(slave, &started);
        termios kept = started; // what the update would replace, set by the handler
        kept.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        const auto update = [&] {
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            pc98::host::fatal_signals_install();
            pc98::host::terminal_part_set(c.part, slave, "kept", &kept);
            const termios* mode =
                c.bytes_unreadable ? &started : reinterpret_cast<const termios*>(unreadable);
            const std::string_view bytes =
                c.bytes_unreadable ? std::string_view(unreadable, 16) : "new";
            pc98::host::terminal_part_set(c.part, slave, bytes, mode);
            _exit(0);
        };
        EXPECT_EXIT(
            update(), [](int status) { return died_of(status, SIGSEGV); }, "");
        termios after{};
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_lflag, kept.c_lflag) << "the mode kept before set again";
        fcntl(master, F_SETFL, O_NONBLOCK);
        char given[64];
        const ssize_t n = read(master, given, sizeof given);
        EXPECT_EQ(std::string(given, n > 0 ? n : 0), "kept");
        close(master);
        close(slave);
    }
    munmap(page, page_size);
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
