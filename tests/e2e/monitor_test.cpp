// The monitors end to end: the window's picture against `veldra snapshot`
// (SDL's dummy driver in this process, and a real X server with `veldra
// monitor` and miravu), keys typed into miravu's window, and the terminal
// monitor of miravu and of `veldra monitor --terminal` in a pseudo-terminal:
// the alternate screen taken and given back, the drawing inside the
// terminal, its modes restored on every way out.
#include "machine/host/window.h"
#include "machine/monitor.h"
#include "tests/e2e/rig.h"

#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <regex>
#include <termios.h>
#include <utmp.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The window under SDL's dummy driver, watching the rig's board.

struct ZoomCase {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
};

const ZoomCase zoom_cases[] = {
    {"1:1", {"-w0", "PIC"}, ""},
    {"x8", {"PIC"}, "ROLLUP ROLLUP ROLLUP RIGHT*3 DOWN*2 ESC"},
    {"x1/4", {"PIC"}, "ROLLDOWN ROLLDOWN ESC"},
};

// What the window shows, read back: width x height RGB.
Picture window_picture() {
    Picture p;
    std::string rgb;
    EXPECT_TRUE(pc98::host::window_read_back(rgb, &p.width, &p.height));
    p.rgb.assign(rgb.begin(), rgb.end());
    return p;
}

// Each screen pixel as a k x k block of the window's pixels.
void expect_same_screen(const Picture& window, const Picture& snapshot, int k) {
    ASSERT_EQ(snapshot.width, 640);
    ASSERT_EQ(snapshot.height, 400);
    ASSERT_EQ(window.width, 640 * k);
    ASSERT_EQ(window.height, 400 * k);
    int bad = 0;
    for (int y = 0; y < window.height && bad < 5; ++y)
        for (int x = 0; x < window.width && bad < 5; ++x)
            if (memcmp(window.at(x, y), snapshot.at(x / k, y / k), 3) != 0) {
                ADD_FAILURE() << "window pixel " << x << "," << y << " differs from screen pixel "
                              << x / k << "," << y / k;
                ++bad;
            }
}

class DummyWindow : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef PC98_HAVE_SDL2
        GTEST_SKIP() << "no window (SDL2) in this build";
#endif
        setenv("SDL_VIDEODRIVER", "dummy", 1);
    }
    void TearDown() override {
        pc98::host::window_close();
    }
};

TEST_F(DummyWindow, ShowsWhatTheSnapshotShowsAtEachZoom) {
    for (const ZoomCase& c : zoom_cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.picture("PIC", 1024, 600, 600);
        Outcome r = rig.run(c.args, c.keys);
        ASSERT_EQ(r.status, 0) << r.err;
        rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
        Picture snapshot = read_png(rig.dir() / "snap.png");
        pc98::host::MonitorSource source = pc98::monitor_board_source(rig.board());
        for (int k : {1, 2}) {
            pc98::host::WindowOptions o;
            o.title = "veldra monitor";
            o.scale = k;
            std::string error;
            ASSERT_TRUE(pc98::host::window_open(o, &error)) << error;
            pc98::host::window_redraw(source);
            expect_same_screen(window_picture(), snapshot, k);
            EXPECT_EQ(pc98::host::window_title(), "veldra monitor - VELDRA running, display on");
            pc98::host::window_close();
        }
    }
}

TEST_F(DummyWindow, ABoardHandedBackOrMissingShowsNoSignalUntilOneIsThere) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    pc98::host::MonitorSource source = pc98::monitor_board_source(rig.board());
    pc98::host::WindowOptions o;
    o.scale = 1;
    std::string error;
    ASSERT_TRUE(pc98::host::window_open(o, &error)) << error;
    std::vector<uint8_t> no_signal(pc98::host::kScreenBytes);
    pc98::host::monitor_paint_no_signal(no_signal.data());
    Picture none{640, 400, no_signal};

    // No board file yet.
    ASSERT_TRUE(pc98::host::window_step(source, 0));
    EXPECT_EQ(pc98::host::window_title(), "MIRAVU - VELDRA no board, no signal");
    expect_same_screen(window_picture(), none, 1);

    // A picture left on the board is found and stays after the program ended.
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (pc98::host::window_title().find("running") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        pc98::host::window_step(source, 20);
    EXPECT_EQ(pc98::host::window_title(), "MIRAVU - VELDRA running, display on");
    rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
    expect_same_screen(window_picture(), read_png(rig.dir() / "snap.png"), 1);

    // Ended with SPACE at -e0: the board goes back to compatible mode.
    ASSERT_EQ(rig.run({"PIC"}, "SPACE").status, 0);
    pc98::host::window_step(source, 0);
    EXPECT_EQ(pc98::host::window_title(), "MIRAVU - VELDRA compatible, no signal");
    expect_same_screen(window_picture(), none, 1);

    // Watching counts as a monitor showing the board.
    EXPECT_EQ(rig.status()["monitor"], "shown");
}

// ---------------------------------------------------------------------------
// Processes on a pseudo-terminal or on an X server.

// The environment for a child: ours without the machine's settings, with
// these added ("" removes a variable).
std::vector<std::string> child_env(const std::vector<Env>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("VELDRA_", 0) == 0 || entry.rfind("PC98_", 0) == 0 ||
            entry.rfind("SDL_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
            entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("TERM=", 0) == 0 ||
            entry.rfind("COLORTERM=", 0) == 0 || entry.rfind("LC_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    for (const Env& s : settings) {
        std::erase_if(env, [&](const std::string& e) { return e.rfind(s.name + "=", 0) == 0; });
        if (!s.value.empty() || s.name == "PC98_KEYS") env.push_back(s.name + "=" + s.value);
    }
    return env;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
}

int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A program on a pseudo-terminal of its own: what it writes, keys typed to it.
class Pty {
  public:
    Pty(const std::vector<std::string>& argv, const std::vector<Env>& settings, int cols = 100,
        int rows = 30) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        std::vector<std::string> env = child_env(settings);
        // The modes are read before the program starts, which may change
        // them at once.
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
        tcgetattr(slave, &before_);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave) != 0) _exit(127);
            exec_child(argv, env);
        }
        close(slave);
    }
    ~Pty() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // Read what comes until `text` has been written (true) or the time is up.
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !read_some(50)) return false;
        }
        return true;
    }
    // Read what comes for a while.
    void read_for(std::chrono::milliseconds time) {
        auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) read_some(10);
    }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    void signal(int sig) { kill(pid_, sig); }

    // Wait for the end (reading everything); the exit status.
    int finish(std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            read_some(20);
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the program did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
        }
        done_ = true;
        // What the program wrote last may still be on its way through the
        // terminal's line discipline when it has ended: read until the
        // terminal hangs up, for a little while at most.
        for (auto drain_until = std::chrono::steady_clock::now() + 500ms;
             std::chrono::steady_clock::now() < drain_until && read_some(20);) {
        }
        return exit_status(status);
    }
    const std::string& out() const { return out_; }
    // The terminal's modes now, against those it had at the start.
    bool modes_as_at_start() const {
        termios now{};
        tcgetattr(master_, &now);
        return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
               now.c_lflag == before_.c_lflag && now.c_cflag == before_.c_cflag &&
               memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
    }

  private:
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return timeout_ms > 0 && !(p.revents & (POLLHUP | POLLERR));
        char buf[65536];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    termios before_{};
    std::string out_;
};

const std::string kAltOn = "\x1b[?1049h", kAltOff = "\x1b[?1049l";
// An application program command: kitty graphics are sent as these.
const std::string kApc = "\x1b_";

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Every cursor position in the text lies inside cols x rows, and no line
// drawn from one runs past the right edge.
void expect_drawing_fits(const std::string& drawing, int cols, int rows) {
    static const std::regex cup("\x1b\\[(\\d+);(\\d+)H");
    int positions = 0;
    for (auto it = std::sregex_iterator(drawing.begin(), drawing.end(), cup);
         it != std::sregex_iterator(); ++it) {
        int row = std::stoi((*it)[1]), col = std::stoi((*it)[2]);
        EXPECT_GE(row, 1);
        EXPECT_LE(row, rows);
        EXPECT_GE(col, 1);
        EXPECT_LE(col, cols);
        // The cells up to the next control sequence other than a colour:
        // the characters (UTF-8 lead bytes) outside escape sequences.
        size_t at = static_cast<size_t>(it->position() + it->length());
        int cells = 0;
        while (at < drawing.size()) {
            unsigned char c = static_cast<unsigned char>(drawing[at]);
            if (c == 0x1b) {
                if (at + 1 >= drawing.size() || drawing[at + 1] != '[') break;
                size_t end = at + 2;
                while (end < drawing.size() && !(drawing[end] >= 0x40 && drawing[end] <= 0x7e))
                    ++end;
                if (end >= drawing.size() || drawing[end] != 'm') break;
                at = end + 1;
                continue;
            }
            if (c < 0x20) break;
            if ((c & 0xC0) != 0x80) ++cells;
            ++at;
        }
        EXPECT_LE(col - 1 + cells, cols) << "line at row " << row;
        ++positions;
    }
    EXPECT_GT(positions, 0) << "nothing was drawn";
}

// What was drawn on the alternate screen so far (a break flushes the
// terminal's output queue, so only what was read before it is whole).
std::string alternate_part(const std::string& out) {
    size_t on = out.find(kAltOn);
    return on == std::string::npos ? std::string() : out.substr(on + kAltOn.size());
}

struct ExitCase {
    const char* name;
    std::string typed; // keys typed on the terminal once the picture is up
    int signal;        // or a signal sent then
    int status;        // -1: any but 0
};

TEST(TerminalMonitor, ThePictureTakesTheAlternateScreenAndGivesItBackOnEveryExit) {
    const ExitCase cases[] = {
        {"ESC", "\x1b", 0, 0},
        {"SPACE", " ", 0, 0},
        {"Ctrl-C", "\x03", 0, 2},
        {"SIGINT", "", SIGINT, 2},
        {"SIGTERM", "", SIGTERM, -1},
        {"SIGHUP", "", SIGHUP, -1},
        // Signals that end the process: it dies of them, the terminal given back.
        {"SIGUSR1", "", SIGUSR1, 128 + SIGUSR1},
        {"SIGQUIT", "", SIGQUIT, 128 + SIGQUIT},
        {"SIGALRM", "", SIGALRM, 128 + SIGALRM},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()},
                {{"VELDRA_BOARD", rig.board()},
                 {"VELDRA_TIMING", "instant"},
                 {"PC98_MONITOR", "terminal"},
                 {"TERM", "xterm-256color"},
                 {"LC_ALL", "C.UTF-8"}},
                100, 30);
        ASSERT_TRUE(pty.read_until(kAltOn)) << pty.out();
        ASSERT_TRUE(pty.read_until("\x1b[0m", 5s));
        pty.read_for(300ms); // the program waits for keys by now
        std::string drawn = alternate_part(pty.out());
        if (c.signal)
            pty.signal(c.signal);
        else
            pty.type(c.typed);
        int status = pty.finish();
        if (c.status >= 0)
            EXPECT_EQ(status, c.status);
        else
            EXPECT_NE(status, 0);
        const std::string& out = pty.out();
        EXPECT_EQ(count_of(out, kAltOn), count_of(out, kAltOff)) << "entered and left in pairs";
        EXPECT_GT(out.rfind(kAltOff), out.rfind(kAltOn));
        expect_drawing_fits(drawn, 100, 30);
        EXPECT_TRUE(pty.modes_as_at_start());
        // The cursor is visible again at the end.
        EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l"));
        EXPECT_EQ(out.find(kApc), std::string::npos) << "no kitty graphics here";
    }
}

// VELDRA_TIMING=auto paces the board for as long as the terminal shows its
// picture, however long the pictures take to draw: on a large terminal of
// coloured symbols a picture costs tens of milliseconds, and the next one
// waits many times that, longer than an announcement counts.
TEST(TerminalMonitor, TheBoardKeepsItsPaceWhileThePictureShowsWhateverItsPicturesCost) {
    const std::vector<Env> env{{"PC98_MONITOR", "terminal"},
                               {"TERM", "xterm-256color"},
                               {"COLORTERM", "truecolor"},
                               {"LC_ALL", "C.UTF-8"}};
    auto with_board = [&](const Rig& rig) {
        std::vector<Env> e = env;
        e.push_back({"VELDRA_BOARD", rig.board()});
        return e;
    };
    {
        SCOPED_TRACE("a digit pan");
        Rig rig;
        rig.picture("PIC", 1280, 400, 400);
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()}, with_board(rig), 200, 60);
        ASSERT_TRUE(pty.read_until(kAltOn)) << pty.out();
        ASSERT_TRUE(pty.read_until("\x1b[0m", 5s));
        pty.read_for(500ms); // the program waits for keys by now
        pty.type("6");
        // At the board's retrace (about 56 pixels a second) the pan moves
        // about 85 pixels in 1.5 s; unpaced it reaches the edge (640) at once.
        auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            pty.read_for(100ms);
            EXPECT_EQ(rig.status()["monitor"], "shown");
        }
        std::string origin = rig.status()["origin"];
        EXPECT_LT(std::stoi(origin), 300) << origin;
        pty.type("\x1b"); // the key that ends the pan
        pty.read_for(300ms);
        pty.type("\x1b"); // and the one that ends the program
        EXPECT_EQ(pty.finish(), 0);
    }
    {
        SCOPED_TRACE("a load");
        // 200 rows past the screen's 400, each moving the view: about 3.5 s
        // at the retrace, a moment unpaced.
        Rig rig;
        rig.picture("PIC", 640, 600, 600);
        auto t0 = std::chrono::steady_clock::now();
        Pty pty({MIRAVU_BIN, "-w0", (rig.dir() / "PIC").string()}, with_board(rig), 200, 60);
        EXPECT_EQ(pty.finish(30s), 0);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GT(seconds, 2.5);
        EXPECT_NE(pty.out().find(kAltOn), std::string::npos) << "the picture showed";
    }
    {
        SCOPED_TRACE("a digit pan under a watcher");
        Rig rig;
        rig.picture("PIC", 1280, 400, 400);
        ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
        Pty watcher({VELDRA_BIN, "monitor", "--terminal"}, with_board(rig), 200, 60);
        ASSERT_TRUE(watcher.read_until("\x1b[0m"));
        Outcome r = rig.run({"PIC"}, "6", {{"VELDRA_TIMING", "auto"}}, [&](pid_t pid, auto&) {
            auto until = std::chrono::steady_clock::now() + 10s;
            while (rig.status()["origin"] == "0,0" && std::chrono::steady_clock::now() < until)
                watcher.read_for(20ms);
            until = std::chrono::steady_clock::now() + 1500ms;
            while (std::chrono::steady_clock::now() < until) {
                watcher.read_for(100ms);
                EXPECT_EQ(rig.status()["monitor"], "shown");
            }
            std::string origin = rig.status()["origin"];
            EXPECT_LT(std::stoi(origin), 300) << origin;
            kill(pid, SIGINT);
        });
        EXPECT_EQ(r.status, 2) << r.err;
        watcher.type("q");
        EXPECT_EQ(watcher.finish(), 0);
    }
}

// The board's state file cut short by its owner while a program drives the
// board (or a watcher shows it): the next look at the board would be a bus
// error. The program ends with a message naming the file and status 135, the
// terminal given back.
TEST(BoardFileCut, WhileInUseEndsTheProgramWithAMessageAndTheTerminalBack) {
    struct Case {
        const char* name;
        const char* monitor;
        std::string key; // typed after the cut: a key that acts on the board
    } cases[] = {
        {"driving, no monitor", "none", "\x1b[6~"},
        {"driving, terminal monitor", "terminal", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()},
                {{"VELDRA_BOARD", rig.board()},
                 {"VELDRA_TIMING", "instant"},
                 {"PC98_MONITOR", c.monitor},
                 {"TERM", "xterm-256color"},
                 {"LC_ALL", "C.UTF-8"}},
                100, 30);
        ASSERT_TRUE(pty.read_until("\x1b[?25l")) << pty.out(); // the picture is up
        pty.read_for(500ms);                                   // the program waits for keys
        ASSERT_EQ(truncate(rig.board().c_str(), 0), 0);
        pty.type(c.key);
        EXPECT_EQ(pty.finish(), 135);
        EXPECT_NE(pty.out().find(rig.board() + ": the board's state file was cut short"),
                  std::string::npos)
            << pty.out();
        EXPECT_TRUE(pty.modes_as_at_start());
        EXPECT_GT(pty.out().rfind("\x1b[?25h"), pty.out().rfind("\x1b[?25l"));
        EXPECT_EQ(count_of(pty.out(), kAltOn), count_of(pty.out(), kAltOff));
    }
    // A watcher showing the board.
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    Pty pty({VELDRA_BIN, "monitor", "--terminal"},
            {{"VELDRA_BOARD", rig.board()}, {"TERM", "xterm-256color"}}, 80, 24);
    ASSERT_TRUE(pty.read_until("\x1b[0m"));
    ASSERT_EQ(truncate(rig.board().c_str(), 0), 0);
    EXPECT_EQ(pty.finish(), 135);
    EXPECT_NE(pty.out().find("cut short"), std::string::npos) << pty.out();
    EXPECT_TRUE(pty.modes_as_at_start());
    EXPECT_GT(pty.out().rfind(kAltOff), pty.out().rfind(kAltOn));
}

TEST(TerminalMonitor, WatchingInTheTerminalEndsOnQAndOnSignalsWithTheTerminalGivenBack) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    for (int how : {0, SIGINT, SIGTERM, SIGUSR2, SIGPIPE}) {
        SCOPED_TRACE(how);
        Pty pty({VELDRA_BIN, "monitor", "--terminal"},
                {{"VELDRA_BOARD", rig.board()}, {"TERM", "xterm-256color"}}, 80, 24);
        ASSERT_TRUE(pty.read_until(kAltOn));
        ASSERT_TRUE(pty.read_until("\x1b[0m"));
        pty.read_for(100ms);
        std::string drawn = alternate_part(pty.out());
        // While it shows the board, the board knows a monitor is there.
        EXPECT_EQ(rig.status()["monitor"], "shown");
        if (how)
            pty.signal(how);
        else
            pty.type("q");
        // The break's signals end the watch; any other dies of its signal.
        int expected = how == SIGUSR2 || how == SIGPIPE ? 128 + how : 0;
        EXPECT_EQ(pty.finish(), expected);
        expect_drawing_fits(drawn, 80, 24);
        EXPECT_GT(pty.out().rfind(kAltOff), pty.out().rfind(kAltOn));
        EXPECT_GT(pty.out().rfind("\x1b[?25h"), pty.out().rfind("\x1b[?25l"));
        EXPECT_TRUE(pty.modes_as_at_start());
        EXPECT_EQ(pty.out().find(kApc), std::string::npos) << "no kitty graphics here";
    }
}

// A terminal that reports 65535 x 65535 cells: the watcher draws a bounded
// picture inside it and still ends at once on Ctrl-C's signal.
TEST(TerminalMonitor, AWatcherInAHugeTerminalDrawsABoundedPictureAndEndsOnTheBreak) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    for (const char* term : {"xterm-256color", "xterm-kitty"}) {
        SCOPED_TRACE(term);
        Pty pty({VELDRA_BIN, "monitor", "--terminal"},
                {{"VELDRA_BOARD", rig.board()}, {"TERM", term}}, 65535, 65535);
        ASSERT_TRUE(pty.read_until(kAltOn));
        ASSERT_TRUE(pty.read_until("\x1b[0m")) << pty.out().size();
        pty.read_for(100ms);
        pty.signal(SIGINT);
        EXPECT_EQ(pty.finish(), 0);
        EXPECT_LT(pty.out().size(), size_t{16} << 20);
        EXPECT_TRUE(pty.modes_as_at_start());
    }
}

TEST(TerminalMonitor, AWatcherRedrawsOnlyWhenThePictureChangesAndAtMost20TimesASecond) {
    Rig rig;
    rig.picture("PIC", 1024, 400, 400);
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    Pty pty({VELDRA_BIN, "monitor", "--terminal"},
            {{"VELDRA_BOARD", rig.board()}, {"TERM", "xterm-256color"}}, 80, 24);
    // Each frame starts at the picture's first line: row 1, column 2 at 80 x 24.
    const std::string first_line = "\x1b[1;2H";
    ASSERT_TRUE(pty.read_until(first_line));
    pty.read_for(600ms);
    EXPECT_EQ(count_of(pty.out(), first_line), 1u) << "a still picture is drawn once";

    // A pan of 120 pixels at the board's retrace lasts about 2.1 s; the
    // watcher is read all the while, as a terminal would.
    size_t before = count_of(pty.out(), first_line);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> env = child_env({{"VELDRA_BOARD", rig.board()},
                                              {"VELDRA_TIMING", "retrace"},
                                              {"PC98_MONITOR", "none"},
                                              {"PC98_KEYS", "RIGHT*120 ESC"},
                                              {"LC_ALL", "C"}});
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setsid();
        exec_child({MIRAVU_BIN, "-e1", (rig.dir() / "PIC").string()}, env);
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) pty.read_for(20ms);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(exit_status(status), 0);
    pty.read_for(200ms);
    size_t frames = count_of(pty.out(), first_line) - before;
    // Drawn again and again while the picture moves (a loaded machine may
    // draw fewer than the 20 a second it could), never more than 20 a second.
    EXPECT_GE(frames, 3u) << "over " << seconds << " s";
    EXPECT_LE(static_cast<double>(frames), 20 * (seconds + 0.4)) << "over " << seconds << " s";
    pty.type("q");
    EXPECT_EQ(pty.finish(), 0);
}

// A run in tmux, as users run the program there: afterwards the pane has
// the title it had (tmux takes an APC, such as kitty's image deletion, for
// the pane's title), the normal screen and a visible cursor.
TEST(TerminalMonitor, InTmuxThePaneIsAsItWasAfterARun) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    const std::string tmux = "tmux -S '" + (rig.dir() / "tmux").string() + "' -f /dev/null ";
    auto run = [&](const std::string& args) {
        std::string out;
        if (FILE* p = popen((tmux + args + " 2>&1").c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            pclose(p);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // The program waits in its pane until the title has been set.
    const std::string program =
        tmux + "wait-for go; env VELDRA_BOARD='" + rig.board() +
        "' VELDRA_TIMING=instant PC98_MONITOR=terminal LC_ALL=C.UTF-8 'PC98_KEYS=wait:300 ESC' " +
        MIRAVU_BIN + " '" + (rig.dir() / "PIC").string() + "'; echo ENDED; sleep 60";
    run("new-session -d -x 160 -y 50 -s t \"" + program + "\"");
    run("select-pane -t t -T before");
    EXPECT_EQ(run("display-message -p -t t '#{pane_title}'"), "before");
    run("wait-for -S go");
    auto until = std::chrono::steady_clock::now() + 20s;
    std::string screen;
    while ((screen = run("capture-pane -p -t t")).find("ENDED") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(screen.find("ENDED"), std::string::npos) << screen;
    EXPECT_EQ(run("display-message -p -t t '#{pane_title}'"), "before");
    EXPECT_EQ(run("display-message -p -t t '#{alternate_on} #{cursor_flag}'"), "0 1")
        << "the normal screen, the cursor shown";
    run("kill-server");
}

TEST(TerminalMonitor, AWatchedBoardInCompatibleModeSaysNoSignal) {
    Rig rig;
    rig.veldra({"reset"});
    Pty pty({VELDRA_BIN, "monitor", "--terminal"},
            {{"VELDRA_BOARD", rig.board()}, {"TERM", "xterm-256color"}}, 80, 24);
    EXPECT_TRUE(pty.read_until("\x1b[12;36Hno signal"));
    pty.type("q");
    EXPECT_EQ(pty.finish(), 0);
    EXPECT_EQ(pty.out().find(kApc), std::string::npos) << "no kitty graphics here";
}

TEST(MonitorChoice, WhatPc98MonitorAsksForOrWhyTheMachineDoesNotStart) {
    struct Case {
        const char* name;
        std::vector<Env> env;
        int status;
        const char* message; // on standard error
    } cases[] = {
        {"auto without a display or terminal", {{"PC98_MONITOR", "auto"}}, 0, ""},
        {"none", {{"PC98_MONITOR", "none"}, {"DISPLAY", ":1"}}, 0, ""},
        {"window without a display", {{"PC98_MONITOR", "window"}}, 125, "PC98_MONITOR"},
        {"terminal into a pipe", {{"PC98_MONITOR", "terminal"}}, 125, "PC98_MONITOR"},
        {"a bad monitor", {{"PC98_MONITOR", "tv"}}, 125, "PC98_MONITOR"},
        {"a bad aspect", {{"PC98_ASPECT", "wide"}}, 125, "PC98_ASPECT"},
        {"tall", {{"PC98_ASPECT", "tall"}}, 0, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.picture("PIC", 640, 8, 8);
        std::vector<Env> env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        Outcome r = rig.run({"-w0", "PIC"}, "", env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(kAltOn), std::string::npos);
    }
}

TEST(MonitorChoice, AutoTakesTheTerminalWhenNoDisplayServerAnswers) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()},
            {{"VELDRA_BOARD", rig.board()},
             {"VELDRA_TIMING", "instant"},
             {"PC98_MONITOR", "auto"},
             {"DISPLAY", ":65000"}, // nothing answers there
             {"TERM", "xterm-256color"},
             {"LC_ALL", "C.UTF-8"}});
    EXPECT_TRUE(pty.read_until(kAltOn)) << pty.out();
    pty.type("\x1b");
    EXPECT_EQ(pty.finish(), 0);
    EXPECT_TRUE(pty.modes_as_at_start());
}

// ---------------------------------------------------------------------------
// A real X server.

class XServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifndef PC98_HAVE_SDL2
        return; // no window to test: no server either
#endif
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        // The first display number with neither a socket nor a lock file.
        // Test processes running side by side (and other builds' suites)
        // choose theirs one at a time, each holding the choice until its
        // server is up: Xvfb itself would take over a number whose socket
        // another server has just made.
        int lock = open("/tmp/miravu-test-xvfb.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (lock >= 0) flock(lock, LOCK_EX);
        int free_number = 10;
        while (free_number < 1000 &&
               (access(("/tmp/.X11-unix/X" + std::to_string(free_number)).c_str(), F_OK) == 0 ||
                access(("/tmp/.X" + std::to_string(free_number) + "-lock").c_str(), F_OK) == 0))
            ++free_number;
        int fds[2];
        if (pipe(fds) == 0) {
            pid_ = fork();
            if (pid_ == 0) {
                close(fds[0]);
                std::string fd = std::to_string(fds[1]);
                int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                exec_child({"/usr/bin/Xvfb", ":" + std::to_string(free_number), "-displayfd", fd,
                            "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                           child_env({}));
            }
            close(fds[1]);
            // The number, then a newline: the pipe stays open until both have
            // come, as Xvfb gives up when it cannot write the newline.
            std::string number;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (number.find('\n') == std::string::npos &&
                   std::chrono::steady_clock::now() < until) {
                pollfd p{fds[0], POLLIN, 0};
                char buf[32];
                ssize_t n = poll(&p, 1, 100) > 0 ? read(fds[0], buf, sizeof buf) : 0;
                if (n < 0 || (n == 0 && (p.revents & POLLHUP))) break;
                number.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            }
            if (number.find('\n') != std::string::npos)
                display_ = ":" + std::to_string(atoi(number.c_str()));
            close(fds[0]);
        }
        if (lock >= 0) close(lock);
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            // Xvfb can sit on a SIGTERM that comes while it still starts up
            // (its handlers only set a flag for its main loop): a few seconds,
            // then SIGKILL, so a finished suite never waits on its server.
            kill(pid_, SIGTERM);
            auto until = std::chrono::steady_clock::now() + 5s;
            while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
                if (std::chrono::steady_clock::now() > until) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            pid_ = -1;
        }
    }
    // Where the window tests must run (MIRAVU_WINDOW_TESTS=required, as in
    // continuous integration), a missing X server or probe fails them.
    void SetUp() override {
        const char* need = getenv("MIRAVU_WINDOW_TESTS");
        bool required = need && strcmp(need, "required") == 0;
#ifndef PC98_HAVE_SDL2
        GTEST_SKIP() << "no window (SDL2) in this build";
#endif
        if (display_.empty()) {
            if (required) FAIL() << "no X server (Xvfb) to test the window on";
            GTEST_SKIP() << "no X server (Xvfb) to test the window on";
        }
#ifndef MONITOR_PROBE_BIN
        if (required) FAIL() << "no monitor_probe (libX11) in this build";
        GTEST_SKIP() << "no monitor_probe (libX11) in this build";
#endif
    }

    // The probe's output; its status in *status.
    static std::string probe(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> argv{
#ifdef MONITOR_PROBE_BIN
            MONITOR_PROBE_BIN
#endif
        };
        argv.insert(argv.end(), args.begin(), args.end());
        int fds[2];
        if (pipe(fds) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            exec_child(argv, child_env(x_env()));
        }
        close(fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int s = 0;
        waitpid(pid, &s, 0);
        if (status) *status = exit_status(s);
        return out;
    }

    // Programs on the X server. Under the address sanitizer their leak check
    // stays on, and a leak ends them with a status of its own.
    static std::vector<Env> x_env() {
        return {{"DISPLAY", display_}};
    }
    static pid_t start(const std::vector<std::string>& argv, const std::vector<Env>& settings) {
        std::vector<Env> all = x_env();
        all.insert(all.end(), settings.begin(), settings.end());
        std::vector<std::string> env = child_env(all);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            setsid();
            exec_child(argv, env);
        }
        return pid;
    }
    static int wait_end(pid_t pid, std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the process did not end";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return exit_status(status);
    }
    // Poll the board's status until `key` reads `value`.
    static bool status_becomes(const Rig& rig, const std::string& key, const std::string& value,
                               std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (rig.status()[key] != value)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(20ms);
        return true;
    }

    static inline pid_t pid_ = -1;
    static inline std::string display_;
};

TEST_F(XServer, TheWatchersWindowShowsTheSnapshot) {
    Rig rig;
    rig.picture("PIC", 1024, 600, 600);
    ASSERT_EQ(rig.run({"PIC"}, "ROLLUP RIGHT*5 ESC").status, 0);
    rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
    pid_t pid = start({VELDRA_BIN, "monitor"}, {{"VELDRA_BOARD", rig.board()}});
    std::string shot = (rig.dir() / "window.png").string();
    int status = -1;
    probe({"grab", "veldra monitor - VELDRA running", shot, "10000"}, &status);
    ASSERT_EQ(status, 0);
    expect_same_screen(read_png(shot), read_png(rig.dir() / "snap.png"), 2);
    probe({"close", "veldra monitor"});
    EXPECT_EQ(wait_end(pid), 0);
}

TEST_F(XServer, KeysTypedIntoTheWindowMoveTheViewAndClosingIsTheBreak) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    pid_t pid = start({MIRAVU_BIN, (rig.dir() / "PIC").string()},
                      {{"VELDRA_BOARD", rig.board()}, {"PC98_MONITOR", "window"}, {"LC_ALL", "C"}});
    int status = -1;
    probe({"title", "MIRAVU - VELDRA running", "10000"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(rig.status()["monitor"], "shown");

    // Page Down is ROLL UP: zoom in. Keys typed while the picture still loads
    // are drained by the program, so type until one is taken.
    auto until = std::chrono::steady_clock::now() + 15s;
    while (rig.status()["zoom"] != "2,2" && std::chrono::steady_clock::now() < until) {
        probe({"key", "MIRAVU", "Next", "tap"});
        status_becomes(rig, "zoom", "2,2", 400ms);
    }
    ASSERT_EQ(rig.status()["zoom"], "2,2");
    EXPECT_EQ(rig.status()["origin"], "160,100");

    // A cursor key held in the window pans until it is released.
    probe({"key", "MIRAVU", "Right", "down"});
    until = std::chrono::steady_clock::now() + 5s;
    while (std::stoi(rig.status()["origin"]) < 175 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    probe({"key", "MIRAVU", "Right", "up"});
    std::this_thread::sleep_for(300ms);
    std::string stopped = rig.status()["origin"];
    EXPECT_GE(std::stoi(stopped), 175);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.status()["origin"], stopped) << "the pan stops with the key";

    // Home is HOME/CLR: back to 1:1.
    probe({"key", "MIRAVU", "Home", "tap"});
    EXPECT_TRUE(status_becomes(rig, "zoom", "1,1"));

    // Closing the window is the STOP key: the break ends the program (status
    // 2) and the board is handed back.
    probe({"close", "MIRAVU"});
    EXPECT_EQ(wait_end(pid), 2);
    EXPECT_EQ(rig.status()["mode"], "compatible");
}

// Under a window a tall picture scrolls in at the real board's pace, one
// retrace a row (2,000 rows: more than half a minute); F12 skips ahead, the
// title says so, and the load ends at once.
TEST_F(XServer, F12RunsTheMachineFastForward) {
    Rig rig;
    rig.picture("TALL", 640, 2000, 2000);
    ASSERT_EQ(rig.run({"TALL"}, "ESC").status, 0);
    const std::string loaded = rig.status()["origin"]; // where the view ends up
    rig.picture("CARD", 640, 400, 400);
    ASSERT_EQ(rig.run({"CARD"}, "ESC").status, 0); // the view at the top again
    ASSERT_NE(rig.status()["origin"], loaded);

    pid_t pid = start({MIRAVU_BIN, (rig.dir() / "TALL").string()},
                      {{"VELDRA_BOARD", rig.board()}, {"PC98_MONITOR", "window"}, {"LC_ALL", "C"}});
    int status = -1;
    probe({"title", "MIRAVU - VELDRA running, display on", "10000"}, &status);
    ASSERT_EQ(status, 0);
    probe({"key", "MIRAVU", "F12", "tap"});
    probe({"title", "fast-forward", "10000"}, &status);
    EXPECT_EQ(status, 0) << "the title says fast-forward";
    EXPECT_TRUE(status_becomes(rig, "origin", loaded, 10s)) << "the rest of the load is not paced";
    probe({"close", "MIRAVU"});
    EXPECT_EQ(wait_end(pid), 2);
}

} // namespace
} // namespace e2e
