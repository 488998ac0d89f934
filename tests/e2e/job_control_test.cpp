// The program (and `veldra monitor --terminal`) as a job of a shell on a
// pseudo-terminal, its text screen or the terminal monitor's picture on the
// alternate screen: stopped (SIGTSTP, as Ctrl-Z sends it, or SIGSTOP) and
// continued, at any moment, it gives the terminal back for the shell while
// it is stopped and takes it again after, as full-screen terminal programs
// do; and at its end the user's screen is as the user left it, with the
// program's last words under the command.
#include "tests/e2e/rig.h"
#include "tests/support/screens.h"
#include "tests/support/terminal_answers.h"

#include <algorithm>
#include <poll.h>
#include <random>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kAltOn = "\x1b[?1049h", kAltOff = "\x1b[?1049l";

// A job on a terminal of its own, in a process group of its own in the
// foreground, under a parent that stays in the terminal's session as a
// shell does (so that SIGTSTP stops it: a group without one is orphaned,
// and the system does not stop it).
class Job {
  public:
    Job(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        unsigned short cols = 100, unsigned short rows = 30) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
        tcgetattr(slave_, &before_);
        int pids[2];
        if (pipe(pids) != 0) return;
        shell_ = fork();
        if (shell_ == 0) {
            close(master_);
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(slave_, getpid());
                ::signal(SIGTTOU, SIG_DFL);
                for (int fd : {0, 1, 2}) dup2(slave_, fd);
                std::vector<char*> a, e;
                for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
                a.push_back(nullptr);
                for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
                e.push_back(nullptr);
                execve(a[0], a.data(), e.data());
                _exit(127);
            }
            (void)!write(pids[1], &job, sizeof job);
            int status = 0;
            waitpid(job, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        close(pids[1]);
        (void)!read(pids[0], &job_, sizeof job_);
        close(pids[0]);
    }
    ~Job() {
        if (job_ > 0) kill(job_, SIGKILL);
        if (shell_ > 0) waitpid(shell_, nullptr, 0);
        close(master_);
        close(slave_);
    }

    bool read_until(const std::string& text, size_t from = 0,
                    std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (out_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            read_some(20);
        }
        return true;
    }
    void read_for(std::chrono::milliseconds time) {
        auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) read_some(10);
    }
    // The job stopped, as the system shows it.
    bool stopped(std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::string stat = read_file("/proc/" + std::to_string(job_) + "/stat");
            size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
                return true;
            read_some(10);
        }
        return false;
    }
    void signal(int sig) { kill(job_, sig); }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    int finish() {
        int status = -1;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (waitpid(shell_, &status, WNOHANG) != shell_) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the job did not end";
                return -1;
            }
            read_some(10);
        }
        shell_ = job_ = -1;
        read_for(100ms);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    termios mode() const {
        termios now{};
        tcgetattr(slave_, &now);
        return now;
    }
    bool mode_as_at_start() const {
        termios now = mode();
        return now.c_iflag == before_.c_iflag && now.c_lflag == before_.c_lflag &&
               memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
    }
    // The shell takes the terminal back as it had it (as bash does for a
    // stopped job).
    void shell_sets_its_mode() { tcsetattr(slave_, TCSANOW, &before_); }
    const std::string& out() const { return out_; }
    // The terminal answers the machine's questions as kitty does, each round
    // as it comes (else it answers none).
    void speak_kitty() { kitty_ = true; }

  private:
    void read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buf[65536];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<size_t>(n));
        if (kitty_) type(test_support::terminal_answers(out_, &asked_, true));
    }

    bool kitty_ = false;
    size_t asked_ = 0; // where the next question is looked for
    int master_ = -1, slave_ = -1;
    pid_t shell_ = -1, job_ = -1;
    termios before_{};
    std::string out_;
};

// The environment of a job: this process's, without its machine settings,
// display, locale and terminal, and with these settings (instant timing, an
// xterm, a UTF-8 locale and the rig's board unless they say otherwise).
std::vector<std::string> job_env(const Rig& rig, const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("PC98_", 0) != 0 && entry.rfind("VELDRA_", 0) != 0 &&
            entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
            entry.rfind("LC_", 0) != 0 && entry.rfind("TERM=", 0) != 0)
            env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    for (std::string setting :
         {std::string("VELDRA_TIMING=instant"), std::string("TERM=xterm-256color"),
          std::string("LC_ALL=C.UTF-8"), "VELDRA_BOARD=" + rig.board()}) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        if (std::none_of(settings.begin(), settings.end(),
                         [&](const std::string& s) { return s.rfind(name, 0) == 0; }))
            env.push_back(setting);
    }
    return env;
}

TEST(JobControl, AStoppedJobGivesTheTerminalBackAndTakesItAgainWhenContinued) {
    enum Run { Monitor, TextScreen, Watcher };
    struct Case {
        const char* what;
        Run run;
        int stop;        // the signal that stops the job
        const char* key; // else Ctrl-Z typed as this key
        bool kitty;      // the terminal speaks the kitty protocol
    } cases[] = {
        {"SIGTSTP", Monitor, SIGTSTP, nullptr, false},
        {"SIGSTOP", Monitor, SIGSTOP, nullptr, false},
        {"Ctrl-Z as a kitty key", Monitor, SIGTSTP, "\x1b[122;5u", true},
        {"the text screen, no monitor", TextScreen, SIGTSTP, nullptr, false},
        {"veldra monitor --terminal, Ctrl-Z", Watcher, SIGTSTP, "\x1a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int stop = c.stop;
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        std::vector<std::string> argv{MIRAVU_BIN, (rig.dir() / "PIC").string()};
        if (c.run == Watcher) argv = {VELDRA_BIN, "monitor", "--terminal"};
        Job job(argv, job_env(rig, {c.run == TextScreen ? "PC98_MONITOR=none"
                                                        : "PC98_MONITOR=terminal"}));
        if (c.kitty) {
            job.speak_kitty();
            // The protocol's flags read back once the machine has pushed its
            // own: the terminal sends releases.
            ASSERT_TRUE(job.read_until("\x1b[>11u")) << job.out();
            ASSERT_TRUE(job.read_until("\x1b[?u", job.out().find("\x1b[>11u"))) << job.out();
        }
        // What a picture ends with, or the text screen's clear.
        const std::string drawn = c.run == TextScreen ? "\x1b[H" : "\x1b[0m";
        ASSERT_TRUE(job.read_until(kAltOn)) << job.out();
        ASSERT_TRUE(job.read_until(drawn, job.out().find(kAltOn)));
        job.read_for(300ms); // the program waits for keys by now

        size_t before_stop = job.out().size();
        if (c.key)
            job.type(c.key);
        else
            job.signal(stop);
        ASSERT_TRUE(job.stopped());
        job.read_for(100ms);
        if (stop == SIGTSTP) {
            // Given back before the stop: the mode, the normal screen, the
            // cursor; nothing written on the normal screen but the modes.
            EXPECT_TRUE(job.mode_as_at_start());
            const test_support::Screens screens = test_support::screens_of(job.out());
            EXPECT_TRUE(screens.ends_normal);
            EXPECT_EQ(screens.last, c.kitty ? "\x1b[?25h\x1b[<u" : "\x1b[?25h");
            EXPECT_NE(job.out().find(kAltOff, before_stop), std::string::npos);
        } else {
            // No handler for SIGSTOP: the shell sets its own mode meanwhile.
            job.shell_sets_its_mode();
        }

        size_t before_continue = job.out().size();
        job.signal(SIGCONT);
        // Taken again: the raw mode, the alternate screen with the picture
        // (or the text) drawn on it afresh, the cursor hidden.
        EXPECT_TRUE(job.read_until(kAltOn, before_continue, 5s)) << "the alternate screen again";
        size_t again = job.out().find(kAltOn, before_continue);
        EXPECT_TRUE(job.read_until(drawn, again, 5s)) << "drawn again";
        termios now = job.mode();
        if (c.kitty) {
            EXPECT_NE(job.out().find("\x1b[>11u", before_continue), std::string::npos);
        }
        EXPECT_FALSE(now.c_lflag & ICANON);
        EXPECT_FALSE(now.c_lflag & ECHO);
        if (stop == SIGTSTP) {
            EXPECT_NE(job.out().find("\x1b[?25l", before_continue), std::string::npos);
        }
        job.read_for(200ms);

        // ESC (q for the watcher) ends it at once, in the raw mode, the
        // terminal given back.
        job.type(c.kitty ? "\x1b[27u" : c.run == Watcher ? "q" : "\x1b");
        EXPECT_EQ(job.finish(), 0);
        EXPECT_TRUE(job.mode_as_at_start());
        EXPECT_GT(job.out().rfind(kAltOff), job.out().rfind(kAltOn));
        EXPECT_GT(job.out().rfind("\x1b[?25h"), job.out().rfind("\x1b[?25l"));
    }
}

// Stops at random moments of a pan in a large terminal, while the monitor
// makes and writes its frames (about 200 KB each): each stop leaves the
// normal screen with the shell on it, and after each the normal screen gets
// nothing of a frame begun before the stop, nor of one made while it came;
// the job goes on showing its picture on the alternate screen.
TEST(JobControl, AStopAtAnyMomentLeavesTheNormalScreenCleanAndTheShellOnIt) {
    Rig rig;
    rig.picture("PIC", 1280, 800, 800);
    std::string keys;
    for (int i = 0; i < 20; ++i) keys += "RIGHT*300 DOWN*300 LEFT*300 UP*300 ";
    Job job({MIRAVU_BIN, (rig.dir() / "PIC").string()},
            job_env(rig, {"PC98_MONITOR=terminal", "VELDRA_TIMING=retrace", "PC98_KEYS=" + keys}),
            200, 60);
    ASSERT_TRUE(job.read_until(kAltOn)) << job.out();
    ASSERT_TRUE(job.read_until("\x1b[0m", job.out().find(kAltOn)));
    std::mt19937 random(1998);
    size_t taken_before = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("stop " + std::to_string(i));
        job.read_for(std::chrono::milliseconds(random() % 60));
        job.signal(SIGTSTP);
        ASSERT_TRUE(job.stopped());
        job.read_for(20ms);
        const test_support::Screens screens = test_support::screens_of(job.out());
        EXPECT_TRUE(screens.ends_normal);
        EXPECT_TRUE(job.mode_as_at_start());
        taken_before = std::max(taken_before, size_t(screens.taken));
        job.signal(SIGCONT);
    }
    job.read_for(300ms);
    job.signal(SIGTERM); // the break
    EXPECT_EQ(job.finish(), 2);
    const test_support::Screens screens = test_support::screens_of(job.out());
    EXPECT_GT(screens.taken, 30) << "the picture is shown again after the stops";
    // Between the start and the end the normal screen only has its cursor
    // shown while stopped and hidden again after.
    for (size_t k = 1; k + 1 < screens.normals.size(); ++k) {
        std::string between = screens.normals[k];
        for (const std::string mode : {"\x1b[?25h", "\x1b[?25l"})
            for (size_t at; (at = between.find(mode)) != std::string::npos;)
                between.erase(at, mode.size());
        EXPECT_EQ(between.size(), 0u)
            << "on the normal screen after stop " << k << ": " << between.substr(0, 80);
    }
}

// On a terminal the program's text screen is the alternate screen from its
// first clear: the user's screen is never cleared, the banner (written
// before the clear) stays under the user's command, and what was written
// after the last clear, the program's message or the machine's, comes under
// it when the program ends.
TEST(JobControl, TheUsersScreenStaysAndTheLastWordsComeUnderTheCommand) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> settings;
        bool no_keyboard; // standard input is not the terminal
        int status;
        std::string last_words;
    } cases[] = {
        {"-w0", {"-w0", "PIC"}, {"PC98_MONITOR=none"}, false, 0, ""},
        {"the program's message after the clear",
         {"TALL"},
         {"PC98_MONITOR=none", "PC98_EMS_FAULT=map-after:3"},
         false,
         5,
         "ＥＭＳ"},
        {"the same under the terminal monitor",
         {"TALL"},
         {"PC98_MONITOR=terminal", "PC98_EMS_FAULT=map-after:3"},
         false,
         5,
         "ＥＭＳ"},
        {"the machine's message",
         {"PIC"},
         {"PC98_MONITOR=none"},
         true,
         2,
         "pc98: no keyboard (standard input is not a terminal): break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        rig.picture("TALL", 640, 4000, 4000);
        std::vector<std::string> argv{MIRAVU_BIN};
        for (const std::string& a : c.args) argv.push_back((rig.dir() / a).string());
        if (c.args[0][0] == '-') argv[1] = c.args[0];
        if (c.no_keyboard)
            argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" </dev/null", "sh"});
        Job job(argv, job_env(rig, c.settings));
        EXPECT_EQ(job.finish(), c.status);
        EXPECT_TRUE(job.mode_as_at_start());
        const test_support::Screens screens = test_support::screens_of(job.out());
        EXPECT_GE(screens.taken, 1);
        ASSERT_TRUE(screens.ends_normal);
        EXPECT_NE(screens.normals[0].find("MIRAVU Ver"), std::string::npos) << "the banner";
        EXPECT_EQ(screens.normal.find("\x1b[2J"), std::string::npos) << "never cleared";
        EXPECT_EQ(screens.last.find("MIRAVU Ver"), std::string::npos) << "once";
        EXPECT_NE(screens.last.find(c.last_words), std::string::npos) << screens.last;
    }
}

} // namespace
} // namespace e2e
