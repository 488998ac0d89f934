// The monitors end to end: the window's picture against `veldra snapshot`
// (SDL's dummy driver in this process, and a real X server with `veldra
// monitor` and miravu), keys typed into miravu's window, and the terminal
// monitor of miravu and of `veldra monitor --terminal` in a pseudo-terminal:
// the alternate screen taken and given back, the drawing inside the
// terminal, its modes restored on every way out.
#include "machine/host/window.h"
#include "machine/monitor.h"
#include "tests/e2e/rig.h"
#include "tests/support/terminal_answers.h"

#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <fstream>
#include <pty.h>
#include <sys/file.h>
#include <regex>
#include <termios.h>
#include <utmp.h>

namespace e2e {
namespace {

// The window under test.
pc98::host::Window win;

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The window under SDL's dummy driver, watching the rig's board.

struct ZoomCase {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    const char* title; // the watcher's, with the board's zoom
};

const ZoomCase zoom_cases[] = {
    {"1:1", {"-w0", "PIC"}, "", "veldra monitor - VELDRA running, display on"},
    {"x8",
     {"PIC"},
     "ROLLUP ROLLUP ROLLUP RIGHT*3 DOWN*2 ESC",
     "veldra monitor - x8 - VELDRA running, display on"},
    {"x1/4",
     {"PIC"},
     "ROLLDOWN ROLLDOWN ESC",
     "veldra monitor - x1/4 - VELDRA running, display on"},
};

// What the window shows, read back: width x height RGB.
Picture window_picture() {
    Picture p;
    std::string rgb;
    EXPECT_TRUE(win.read_back(rgb, &p.width, &p.height));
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
        win.close();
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
            o.state_always = true;
            o.scale = k;
            std::string error;
            ASSERT_TRUE(win.open(o, &error)) << error;
            win.redraw(source);
            expect_same_screen(window_picture(), snapshot, k);
            EXPECT_EQ(win.title(), c.title);
            win.close();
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
    ASSERT_TRUE(win.open(o, &error)) << error;
    std::vector<uint8_t> no_signal(pc98::host::kScreenBytes);
    pc98::host::monitor_paint_no_signal(no_signal.data());
    Picture none{640, 400, no_signal};

    // No board file yet.
    ASSERT_TRUE(win.step(source, 0));
    EXPECT_EQ(win.title(), "MIRAVU - VELDRA no board, no signal");
    expect_same_screen(window_picture(), none, 1);

    // A picture left on the board is found and stays after the program ended.
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    // The program's window names no state while the board shows its picture.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (win.title() != "MIRAVU" && std::chrono::steady_clock::now() < until)
        win.step(source, 20);
    EXPECT_EQ(win.title(), "MIRAVU");
    rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
    expect_same_screen(window_picture(), read_png(rig.dir() / "snap.png"), 1);

    // Ended with SPACE at -e0: the board goes back to compatible mode.
    ASSERT_EQ(rig.run({"PIC"}, "SPACE").status, 0);
    win.step(source, 0);
    EXPECT_EQ(win.title(), "MIRAVU - VELDRA compatible, no signal");
    expect_same_screen(window_picture(), none, 1);

    // Watching counts as a monitor showing the board.
    EXPECT_EQ(rig.status()["monitor"], "shown");
}

// The file of a shared library as the dynamic loader finds it by its name.
[[maybe_unused]] std::string library_file(const char* soname) {
    void* lib = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return "";
    link_map* map = nullptr;
    std::string file = dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 ? map->l_name : "";
    dlclose(lib);
    return file.empty() ? file : fs::canonical(file).string();
}

// A command line that runs argv on a host that has lost the library
// `soname` (a package installed without its recommendations): an empty
// file mounted over it, in a mount namespace of the run's own. Empty where
// the host allows no such namespace.
[[maybe_unused]] std::vector<std::string> without_library(const char* soname,
                                                          std::vector<std::string> argv) {
    const std::string file = library_file(soname);
    if (file.empty() || system("unshare -rm true >/dev/null 2>&1") != 0) return {};
    std::vector<std::string> command{"/usr/bin/unshare",
                                     "-rm",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind /dev/null \"$0\" && exec \"$@\"",
                                     file};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// A machine built with the window on a host without the window's library:
// the window cannot be had, so the machine goes on as without a display.
TEST(WindowLibrary, AHostWithoutItGoesOnWithoutAWindow) {
#ifndef PC98_HAVE_SDL2
    GTEST_SKIP() << "no window (SDL2) in this build";
#else
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    auto command =
        without_library("libSDL2-2.0.so.0",
                        {"/usr/bin/env", "DISPLAY=:1", "VELDRA_BOARD=" + rig.board(),
                         "VELDRA_TIMING=instant", MIRAVU_BIN, "-w0", (rig.dir() / "PIC").string()});
    if (command.empty()) GTEST_SKIP() << "no mount namespace here";
    std::string line;
    for (const std::string& a : command) line += "'" + a + "' ";
    const int status = system((line + "</dev/null >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(rig.veldra({"status"}).find("mode: running"), std::string::npos)
        << "the picture loaded onto the board";
#endif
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
        int rows = 30, const std::string& cwd = "") {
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
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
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
    // The terminal answers the machine's questions, each round as it comes,
    // as kitty does or as an xterm does (else it answers none).
    void speak(bool kitty) {
        answering_ = true;
        kitty_ = kitty;
    }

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
        if (answering_) type(test_support::terminal_answers(out_, &asked_, kitty_));
        return true;
    }

    bool answering_ = false, kitty_ = false;
    size_t asked_ = 0; // where the next question is looked for
    int master_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    termios before_{};
    std::string out_;
};

const std::string kAltOn = "\x1b[?1049h", kAltOff = "\x1b[?1049l";
// An application program command: kitty graphics are sent as these.
const std::string kApc = "\x1b_";

// miravu's settings on a pseudo-terminal: the rig's board, acting at once,
// the monitor given, an xterm under a UTF-8 locale.
std::vector<Env> terminal_settings(const Rig& rig, const std::string& monitor) {
    return {{"VELDRA_BOARD", rig.board()},
            {"VELDRA_TIMING", "instant"},
            {"PC98_MONITOR", monitor},
            {"TERM", "xterm-256color"},
            {"LC_ALL", "C.UTF-8"}};
}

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
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()}, terminal_settings(rig, "terminal"), 100,
                30);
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

// A note said at start, on the terminal that the picture or the program's
// clear of its text screen then covers, is said again once the terminal is
// given back; with standard error elsewhere, once, there.
TEST(TerminalMonitor, TheNotesOfTheStartStayOnTheNormalScreenUnderThePicture) {
    const std::string note = "/PIC.FAL is not a size header: its first line is '640 400', "
                             "not F_ALL; the picture was read as 640 x 400";
    struct Run {
        const char* monitor;
        bool err_to_file;
        size_t on_terminal;
    } runs[] = {{"terminal", false, 1}, {"none", false, 1}, {"none", true, 0}};
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string(run.monitor) + (run.err_to_file ? ", 2>err" : ""));
        Rig rig;
        rig.picture("PIC", 640, 400, 0);
        rig.write("PIC.FAL", "640 400\r\n");
        const std::string picture = (rig.dir() / "PIC").string(),
                          err = (rig.dir() / "err").string();
        std::vector<std::string> argv{MIRAVU_BIN, picture};
        if (run.err_to_file)
            argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", MIRAVU_BIN, picture, err};
        Pty pty(argv, terminal_settings(rig, run.monitor), 100, 30);
        if (run.monitor == std::string("terminal")) {
            ASSERT_TRUE(pty.read_until(kAltOn)) << pty.out();
        }
        pty.read_for(300ms);
        pty.type("\x1b");
        EXPECT_EQ(pty.finish(), 0);
        const std::string& out = pty.out();
        // Said once, on the normal screen, which the text screen and the
        // picture leave as it was: it is there under the command at the end,
        // and said again it would show twice.
        EXPECT_EQ(count_of(out, note), run.on_terminal) << out;
        if (run.on_terminal > 0) {
            EXPECT_LT(out.find(note), out.find(kAltOn)) << out;
        }
        if (run.err_to_file) {
            EXPECT_EQ(count_of(read_file(err), note), 1u);
        }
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
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()}, terminal_settings(rig, c.monitor), 100,
                30);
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

// A machine built with libchafa on a host without it: the terminal shows
// the picture in half blocks of its own, as a build without the library does.
TEST(TerminalMonitor, AHostWithoutTheGraphicsLibraryShowsHalfBlocks) {
#ifndef PC98_HAVE_CHAFA
    GTEST_SKIP() << "no libchafa in this build";
#else
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    auto command = without_library("libchafa.so.0", {MIRAVU_BIN, (rig.dir() / "PIC").string()});
    if (command.empty()) GTEST_SKIP() << "no mount namespace here";
    Pty pty(command, terminal_settings(rig, "terminal"), 100, 30);
    ASSERT_TRUE(pty.read_until(kAltOn));
    ASSERT_TRUE(pty.read_until("\xe2\x96\x80")) << "a picture of upper half blocks";
    pty.read_for(200ms);
    pty.type("\x1b");
    EXPECT_EQ(pty.finish(), 0) << pty.out().substr(0, 400);
#endif
}

// In the terminal, Print Screen (the kitty keyboard protocol's key 57361,
// the only form that reports it) and Ctrl+F5 (in the forms of the kitty
// protocol, xterm and rxvt) save the board's screen in the current
// directory as the window's keys do, and the program never sees them (f·5
// would beep); with no window to say so, the file is named on standard
// error at the end.
TEST(TerminalMonitor, PrintScreenAndCtrlF5InTheTerminalSaveTheBoardsScreen) {
    const struct {
        const char* what;
        bool kitty; // the terminal speaks the kitty keyboard protocol
        const char* key;
    } cases[] = {
        {"Print Screen, kitty", true, "\x1b[57361u\x1b[57361;1:3u"},
        {"Ctrl+F5, kitty", true, "\x1b[57442;5u\x1b[15;5~\x1b[15;5:3~\x1b[57442;1:3u"},
        {"Ctrl+F5, xterm", false, "\x1b[15;5~"},
        {"Ctrl+F5, rxvt", false, "\x1b[15^"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()}, terminal_settings(rig, "terminal"), 100,
                30, rig.dir().string());
        pty.speak(c.kitty);
        if (c.kitty) {
            ASSERT_TRUE(pty.read_until("\x1b[>11u")) << "the protocol on";
        }
        ASSERT_TRUE(pty.read_until(kAltOn));
        pty.read_for(300ms); // the program waits for keys by now
        const size_t before_key = pty.out().size();
        pty.type(c.key);
        pty.read_for(300ms);
        pty.type(c.kitty ? "\x1b[27u" : "\x1b"); // ESC: the picture stays on the board
        EXPECT_EQ(pty.finish(), 0);
        if (c.kitty) {
            EXPECT_EQ(count_of(pty.out(), "\x1b[?u"), 2u) << "the flags read back once pushed";
        }
        EXPECT_EQ(pty.out().find('\a', before_key), std::string::npos) << "no key for the program";
        std::vector<fs::path> saved;
        for (const auto& f : fs::directory_iterator(rig.dir()))
            if (f.path().filename().string().rfind("miravu-", 0) == 0) saved.push_back(f.path());
        ASSERT_EQ(saved.size(), 1u);
        rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
        EXPECT_EQ(read_png(saved[0]).rgb, read_png(rig.dir() / "snap.png").rgb);
        EXPECT_NE(
            pty.out().find("miravu: the board's screen saved as " + saved[0].filename().string()),
            std::string::npos);
        EXPECT_GT(pty.out().rfind("miravu: the board's screen saved"), pty.out().rfind(kAltOff))
            << "said on the terminal given back";
    }
}

// A terminal that says TERM=xterm (xterm started as a VT340) gets sixel
// images when its device attributes name sixel graphics (4), kept within the
// size it then answers it takes; without them, or without an answer, or with
// an answer cut short, the picture is symbols, none of the answer was typed,
// and the sixel image's size was never asked.
TEST(TerminalMonitor, SixelWhereTheTerminalsAnswerSaysItHasThem) {
    // Without libchafa every terminal gets half blocks: the questions and
    // the answers are the same.
#ifdef PC98_HAVE_CHAFA
    constexpr bool images = true;
#else
    constexpr bool images = false;
#endif
    const std::string size_asked = "\x1b[?2;1;0S\x1b[c";
    const struct {
        const char* what;
        const char* answer; // to the first questions
        const char* size;   // to the sixel image's size (nullptr: never asked)
        bool sixel;
    } cases[] = {
        {"VT340", "\x1b[?63;1;2;4;6;9;15;22c", "\x1b[?2;0;480;300S\x1b[?63;1;2;4;6;9;15;22c", true},
        {"VT340 without the size", "\x1b[?63;1;2;4;6;9;15;22c", "", true},
        {"VT420", "\x1b[?64;1;2;6;9;15;18;21;22c", nullptr, false},
        {"no answer", "", nullptr, false},
        {"an answer cut short", "\x1b[?63;1;2;4", nullptr, false},
    };
    // The terminal's side: each answer once its questions have come.
    auto answer = [&](Pty& pty, const auto& c) {
        ASSERT_TRUE(pty.read_until("\x1b[c")) << "the terminal asked";
        pty.type(c.answer);
        if (!c.size) return;
        ASSERT_TRUE(pty.read_until(size_asked)) << "the sixel image's size asked";
        pty.type(c.size);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        std::vector<Env> env = terminal_settings(rig, "terminal");
        for (Env& e : env)
            if (e.name == "TERM") e.value = "xterm";
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()}, env, 100, 30);
        answer(pty, c);
        ASSERT_TRUE(pty.read_until(kAltOn)) << pty.out();
        ASSERT_TRUE(pty.read_until("\x1b[0m", 5s));
        pty.read_for(300ms); // the program waits for keys by now
        const std::string drawn = alternate_part(pty.out());
        EXPECT_EQ(pty.out().find(kAltOff), std::string::npos) << "still showing the picture";
        pty.type(" ");
        EXPECT_EQ(pty.finish(), 0);
        static const std::regex raster("\x1bP0;1;0q\"1;1;(\\d+);(\\d+)");
        std::smatch m;
        const bool sixel = c.sixel && images;
        ASSERT_EQ(std::regex_search(drawn, m, raster), sixel) << drawn.substr(0, 200);
        if (sixel && *c.size) {
            EXPECT_LE(std::stoi(m[1]), 480);
            EXPECT_LE(std::stoi(m[2]), 300);
        }
        if (!sixel) expect_drawing_fits(drawn, 100, 30);
        EXPECT_EQ(pty.out().find(size_asked) != std::string::npos, c.size != nullptr);
        EXPECT_TRUE(pty.modes_as_at_start());
    }

    // The watcher asks as well, and q typed before the answer ends the watch.
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    for (const char* typed : {"", "q"}) {
        SCOPED_TRACE(std::string("veldra monitor, typed: ") + typed);
        Pty pty({VELDRA_BIN, "monitor", "--terminal"},
                {{"VELDRA_BOARD", rig.board()}, {"TERM", "xterm"}}, 80, 24);
        pty.type(typed);
        answer(pty, cases[0]);
        if (!*typed) {
            ASSERT_TRUE(pty.read_until(images ? "\x1bP0;1;0q" : "\x1b[0m")) << "a sixel image";
            pty.type("q");
        }
        EXPECT_EQ(pty.finish(), 0);
        EXPECT_TRUE(pty.modes_as_at_start());
    }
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

// An X server of a test's own (Xvfb, no window manager) with a screen of
// the given size, on the first free display number; no display when Xvfb is
// not there.
class Xvfb {
  public:
    explicit Xvfb(const std::string& screen) {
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
                            "-screen", "0", screen, "-nolisten", "tcp"},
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
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    // The server ended: Xvfb can sit on a SIGTERM that comes while it still
    // starts up (its handlers only set a flag for its main loop), so a few
    // seconds, then SIGKILL, and a finished test never waits on its server.
    void stop() {
        if (pid_ <= 0) return;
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
    // The server gone at once, as a crash or a lost machine takes it.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

class XServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifndef PC98_HAVE_SDL2
        return; // no window to test: no server either
#endif
        server_ = std::make_unique<Xvfb>("1600x1000x24");
        display_ = server_->display();
    }
    static void TearDownTestSuite() {
        server_.reset();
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

    // The probe's output; its status in *status. On the suite's X server, or
    // on the one at `display`.
    static std::string probe(const std::vector<std::string>& args, int* status = nullptr,
                             const std::string& display = "") {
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
            exec_child(argv, child_env({{"DISPLAY", display.empty() ? display_ : display}}));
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
    // A program on the X server (settings may name another DISPLAY), in the
    // directory cwd when one is given; its standard error into err_file when
    // one is given.
    static pid_t start(const std::vector<std::string>& argv, const std::vector<Env>& settings,
                       const std::string& cwd = "", const std::string& err_file = "") {
        std::vector<Env> all = x_env();
        all.insert(all.end(), settings.begin(), settings.end());
        std::vector<std::string> env = child_env(all);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            if (!err_file.empty()) {
                int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(err, 2);
            }
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            setsid();
            exec_child(argv, env);
        }
        started_.push_back(pid);
        return pid;
    }
    // miravu showing `picture` in its window, once the title names it alone
    // (the board shows the picture), run as start() runs it.
    static pid_t start_viewer(const Rig& rig, const std::string& picture,
                              const std::string& cwd = "", const std::string& err_file = "",
                              const std::vector<Env>& more = {}) {
        std::vector<Env> settings{
            {"VELDRA_BOARD", rig.board()}, {"PC98_MONITOR", "window"}, {"LC_ALL", "C"}};
        settings.insert(settings.end(), more.begin(), more.end());
        pid_t pid = start({MIRAVU_BIN, picture}, settings, cwd, err_file);
        int status = -1;
        probe({"title", "=" + picture + " - MIRAVU", "10000"}, &status);
        EXPECT_EQ(status, 0) << "no window shows " << picture;
        return pid;
    }
    // A test that stopped early leaves no program behind for the next one
    // to find by its window's title.
    void TearDown() override {
        for (pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        started_.clear();
    }
    static int wait_end(pid_t pid, std::chrono::milliseconds limit = 20s) {
        std::erase(started_, pid);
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

    static inline std::vector<pid_t> started_;
    static inline std::unique_ptr<Xvfb> server_;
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
    probe({"grab", "=veldra monitor - x2 - VELDRA running, display on", shot, "10000"}, &status);
    ASSERT_EQ(status, 0);
    expect_same_screen(read_png(shot), read_png(rig.dir() / "snap.png"), 2);
    probe({"close", "veldra monitor"});
    EXPECT_EQ(wait_end(pid), 0);
}

TEST_F(XServer, KeysTypedIntoTheWindowMoveTheViewAndClosingIsTheBreak) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    pid_t pid = start_viewer(rig, (rig.dir() / "PIC").string());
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

    // A cursor key pressed and released at once, within one frame, pans all
    // the same (such taps used to be lost).
    for (int tap = 0; tap < 3; ++tap) {
        SCOPED_TRACE(tap);
        // Apart, or the probe's events (all stamped CurrentTime) would come
        // as a release and a press at one time, which is a key's repeat.
        std::this_thread::sleep_for(200ms);
        const int before = std::stoi(rig.status()["origin"]);
        probe({"key", "MIRAVU", "Right", "press"});
        until = std::chrono::steady_clock::now() + 3s;
        while (std::stoi(rig.status()["origin"]) == before &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_GT(std::stoi(rig.status()["origin"]), before) << "the tap moved the view";
    }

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

    pid_t pid = start_viewer(rig, (rig.dir() / "TALL").string());
    int status = -1;
    probe({"key", "MIRAVU", "F12", "tap"});
    probe({"title", "fast-forward", "10000"}, &status);
    EXPECT_EQ(status, 0) << "the title says fast-forward";
    EXPECT_TRUE(status_becomes(rig, "origin", loaded, 10s)) << "the rest of the load is not paced";
    probe({"close", "MIRAVU"});
    EXPECT_EQ(wait_end(pid), 2);
}

namespace {

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0, screen_w = 0, screen_h = 0;
};

// Where the probe finds the window on its screen.
Geometry geometry_of(const std::string& out) {
    Geometry g;
    sscanf(out.c_str(), "%d %d %d %d %d %d", &g.x, &g.y, &g.w, &g.h, &g.screen_w, &g.screen_h);
    return g;
}

// Whether the window shows the screen as k x k blocks at (x0, y0), black
// around it; else where it does not, in *bad.
bool shows_screen_at(const Picture& window, const Picture& snapshot, int k, int x0, int y0,
                     std::string* bad) {
    if (snapshot.width != 640 || snapshot.height != 400 || window.rgb.empty()) {
        *bad = "no picture";
        return false;
    }
    static const uint8_t black[3] = {0, 0, 0};
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x) {
            const bool inside = x >= x0 && y >= y0 && x < x0 + 640 * k && y < y0 + 400 * k;
            const uint8_t* want = inside ? snapshot.at((x - x0) / k, (y - y0) / k) : black;
            if (memcmp(window.at(x, y), want, 3) != 0) {
                *bad = "window pixel " + std::to_string(x) + "," + std::to_string(y) + " is not " +
                       (inside ? "its screen pixel" : "black");
                return false;
            }
        }
    return true;
}

// Whether the window shows the screen filling the rectangle `at`, black
// around it: each pixel inside is its screen pixel's colour, or a blend of
// it with its neighbours' (at the edges of the blocks, where the scale is no
// whole multiple); else where it does not, in *bad.
bool fills(const Picture& window, const Picture& snapshot, int x0, int y0, int w, int h,
           std::string* bad) {
    if (w % 640 == 0 && h % 400 == 0)
        return shows_screen_at(window, snapshot, w / 640, x0, y0, bad);
    if (snapshot.width != 640 || snapshot.height != 400 || window.rgb.empty()) {
        *bad = "no picture";
        return false;
    }
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x) {
            const uint8_t* have = window.at(x, y);
            const bool inside = x >= x0 && y >= y0 && x < x0 + w && y < y0 + h;
            bool good = inside || (have[0] == 0 && have[1] == 0 && have[2] == 0);
            if (inside) {
                const int sx = (x - x0) * 640 / w, sy = (y - y0) * 400 / h;
                for (int c = 0; c < 3 && good; ++c) {
                    int lo = 255, hi = 0;
                    for (int ny = std::max(0, sy - 1); ny <= std::min(399, sy + 1); ++ny)
                        for (int nx = std::max(0, sx - 1); nx <= std::min(639, sx + 1); ++nx) {
                            lo = std::min<int>(lo, snapshot.at(nx, ny)[c]);
                            hi = std::max<int>(hi, snapshot.at(nx, ny)[c]);
                        }
                    good = have[c] >= lo && have[c] <= hi;
                }
            }
            if (!good) {
                *bad = "window pixel " + std::to_string(x) + "," + std::to_string(y) + " is not " +
                       (inside ? "its screen pixel or a blend with its neighbours" : "black");
                return false;
            }
        }
    return true;
}

// The peak of a process's resident memory, in MiB (VmHWM), or -1.
long peak_rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

} // namespace

// The window opens at the largest whole scale of the screen's shape that fits
// the display's usable area, smaller than 1x where not even that fits, and
// inside the screen (a 1280 x 800 window on a 1366 x 768 screen was placed at
// y = -16 and cut).
TEST_F(XServer, TheWindowOpensInsideTheScreenAtTheLargestWholeScaleThatFits) {
    const struct {
        const char* screen;
        const char* aspect;
        Geometry want;
    } cases[] = {
        {"1366x768x24", "square", {363, 184, 640, 400}},
        {"1366x768x24", "tall", {363, 144, 640, 480}},
        {"800x600x24", "square", {80, 100, 640, 400}},
        {"800x600x24", "tall", {80, 60, 640, 480}},
        {"1920x1080x24", "square", {320, 140, 1280, 800}},
        {"2600x1700x24", "tall", {340, 130, 1920, 1440}},
        {"512x384x24", "square", {0, 32, 512, 320}},
    };
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " " + c.aspect);
        Xvfb x(c.screen);
        ASSERT_FALSE(x.display().empty());
        pid_t pid = start(
            {VELDRA_BIN, "monitor"},
            {{"DISPLAY", x.display()}, {"VELDRA_BOARD", rig.board()}, {"PC98_ASPECT", c.aspect}});
        int status = -1;
        probe({"title", "veldra monitor", "10000"}, &status, x.display());
        ASSERT_EQ(status, 0);
        Geometry g = geometry_of(probe({"geometry", "veldra monitor"}, nullptr, x.display()));
        EXPECT_EQ(g.x, c.want.x);
        EXPECT_EQ(g.y, c.want.y);
        EXPECT_EQ(g.w, c.want.w);
        EXPECT_EQ(g.h, c.want.h);
        EXPECT_GE(g.x, 0);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.x + g.w, g.screen_w);
        EXPECT_LE(g.y + g.h, g.screen_h);
        probe({"close", "veldra monitor"}, nullptr, x.display());
        EXPECT_EQ(wait_end(pid), 0);
    }
}

// The wheel zooms as scrolling does in image viewers (ROLL UP in, ROLL DOWN
// out), the title naming the zoom; Alt+Enter toggles full screen without
// reaching the PC-98 (whose RETURN would end the view). Full screen, and a
// window resized as a window manager does it, show the picture filling them
// at its aspect, sharp (PC98_SCALE=sharp, the default: it was left at its
// whole scale on black, 1280 x 800 on a 1600 x 1000 screen), or at the
// largest whole scale that fits, centred on black (PC98_SCALE=integer).
TEST_F(XServer, TheWheelZoomsAndAltEnterTogglesFullScreen) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    const std::string pic = (rig.dir() / "PIC").string();
    const struct Step {
        const char* name;
        std::vector<std::string> probe;
        Geometry want;
        pc98::host::WindowRect sharp, integer; // the picture in it, as each scales
    } steps[] = {
        {"Alt+Enter",
         {"key", "MIRAVU", "alt+Return", "tap"},
         {0, 0, 1600, 1000},
         {0, 0, 1600, 1000},
         {160, 100, 1280, 800}},
        {"Alt+Enter again",
         {"key", "MIRAVU", "alt+KP_Enter", "tap"},
         {160, 100, 1280, 800},
         {0, 0, 1280, 800},
         {0, 0, 1280, 800}},
        {"resized",
         {"resize", "MIRAVU", "1000", "700"},
         {160, 100, 1000, 700},
         {0, 37, 1000, 625},
         {180, 150, 640, 400}},
    };
    for (const bool sharp : {true, false}) {
        const char* const scale = sharp ? "sharp" : "integer";
        SCOPED_TRACE(scale);
        pid_t pid = start_viewer(rig, pic, "", "", {{"PC98_SCALE", scale}});
        int status = -1;
        EXPECT_EQ(geometry_of(probe({"geometry", "MIRAVU"})).w, 1280);

        if (sharp) {
            // Wheel notches made while the picture still loads are drained by
            // the program, so scroll until one is taken.
            auto until = std::chrono::steady_clock::now() + 15s;
            while (rig.status()["zoom"] != "2,2" && std::chrono::steady_clock::now() < until) {
                probe({"wheel", "MIRAVU", "up"});
                status_becomes(rig, "zoom", "2,2", 400ms);
            }
            ASSERT_EQ(rig.status()["zoom"], "2,2");
            probe({"title", "=" + pic + " - MIRAVU - x2", "5000"}, &status);
            EXPECT_EQ(status, 0) << "the title names the zoom";
            probe({"wheel", "MIRAVU", "down"});
            probe({"wheel", "MIRAVU", "down"});
            EXPECT_TRUE(status_becomes(rig, "zoom", "-2,-2"));
            probe({"title", "=" + pic + " - MIRAVU - x1/2", "5000"}, &status);
            EXPECT_EQ(status, 0);
            probe({"key", "MIRAVU", "Home", "tap"});
            ASSERT_TRUE(status_becomes(rig, "zoom", "1,1"));
            probe({"title", "=" + pic + " - MIRAVU", "5000"}, &status);
        }
        ASSERT_TRUE(status_becomes(rig, "mode", "running"));
        rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
        const Picture snapshot = read_png(rig.dir() / "snap.png");

        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            probe(step.probe);
            Geometry g;
            auto until = std::chrono::steady_clock::now() + 5s;
            do {
                std::this_thread::sleep_for(50ms);
                g = geometry_of(probe({"geometry", "MIRAVU"}));
            } while ((g.w != step.want.w || g.h != step.want.h) &&
                     std::chrono::steady_clock::now() < until);
            EXPECT_EQ(g.x, step.want.x);
            EXPECT_EQ(g.y, step.want.y);
            EXPECT_EQ(g.w, step.want.w);
            EXPECT_EQ(g.h, step.want.h);
            // Drawn at the new size by the program's next picture.
            std::string shot = (rig.dir() / "window.png").string(), bad;
            until = std::chrono::steady_clock::now() + 5s;
            bool shown = false;
            while (!shown && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(50ms);
                probe({"grab", "MIRAVU", shot});
                const pc98::host::WindowRect at = sharp ? step.sharp : step.integer;
                shown = fills(read_png(shot), snapshot, at.x, at.y, at.w, at.h, &bad);
            }
            EXPECT_TRUE(shown) << bad;
            EXPECT_EQ(rig.status()["mode"], "running") << "the view goes on";
        }
        probe({"close", "MIRAVU"});
        EXPECT_EQ(wait_end(pid), 2);
    }
}

// Under a window manager, Alt+Enter leaves a full screen that the manager
// made of its own doing (its key or menu) at the first press, back to the
// window as it was; SDL does not see such a full screen, so the first press
// used to ask for a full screen the window already had, and only the second
// left it. A further Alt+Enter goes full screen and back as ever.
TEST_F(XServer, AltEnterLeavesTheWindowManagersOwnFullScreenAtOnce) {
    const char* need = getenv("MIRAVU_WINDOW_TESTS");
    if (access("/usr/bin/openbox", X_OK) != 0) {
        if (need && strcmp(need, "required") == 0) FAIL() << "no window manager (openbox)";
        GTEST_SKIP() << "no window manager (openbox) to test under";
    }
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    const std::string pic = (rig.dir() / "PIC").string();
    Xvfb x("1366x768x24");
    ASSERT_FALSE(x.display().empty());
    start({"/usr/bin/openbox"}, {{"DISPLAY", x.display()}});
    int status = -1;
    probe({"wm", "10000"}, &status, x.display());
    ASSERT_EQ(status, 0) << "the window manager runs";
    pid_t pid = start({MIRAVU_BIN, pic}, {{"DISPLAY", x.display()},
                                          {"VELDRA_BOARD", rig.board()},
                                          {"PC98_MONITOR", "window"},
                                          {"LC_ALL", "C"}});
    probe({"title", "=" + pic + " - MIRAVU", "10000"}, &status, x.display());
    ASSERT_EQ(status, 0);
    auto geometry = [&] {
        return geometry_of(probe({"geometry", "MIRAVU"}, nullptr, x.display()));
    };
    // The window's geometry once it has become `full` (the whole screen) or
    // not, or whatever it is after 5 s.
    auto settles = [&](bool full) {
        Geometry g;
        const auto until = std::chrono::steady_clock::now() + 5s;
        do {
            std::this_thread::sleep_for(50ms);
            g = geometry();
        } while ((g.w == 1366 && g.h == 768) != full && std::chrono::steady_clock::now() < until);
        return g;
    };
    const Geometry windowed = settles(false);
    ASSERT_EQ(windowed.w, 640);

    probe({"fullscreen", "MIRAVU", "on"}, nullptr, x.display());
    Geometry g = settles(true);
    ASSERT_EQ(g.w, 1366) << "the window manager made it full screen";
    const struct {
        const char* name;
        bool full;
    } presses[] = {{"the first Alt+Enter", false}, {"Alt+Enter", true}, {"Alt+Enter again", false}};
    for (const auto& press : presses) {
        SCOPED_TRACE(press.name);
        probe({"key", "MIRAVU", "alt+Return", "tap"}, nullptr, x.display());
        g = settles(press.full);
        if (press.full) {
            EXPECT_EQ(g.x, 0);
            EXPECT_EQ(g.y, 0);
            EXPECT_EQ(g.w, 1366);
            EXPECT_EQ(g.h, 768);
        } else {
            EXPECT_EQ(g.x, windowed.x);
            EXPECT_EQ(g.y, windowed.y);
            EXPECT_EQ(g.w, windowed.w);
            EXPECT_EQ(g.h, windowed.h);
        }
        EXPECT_EQ(rig.status()["mode"], "running") << "the view goes on";
    }
    probe({"close", "MIRAVU"}, nullptr, x.display());
    EXPECT_EQ(wait_end(pid), 2);
}

// Print Screen, and Ctrl+F5 where the desktop takes Print Screen for its own
// screenshots, save the board's screen (the pixels of `veldra snapshot`) as
// a new PNG in the current directory, never replacing one, and the title says
// where; a failure is said in the title and on standard error at the end, and
// the program goes on.
TEST_F(XServer, PrintScreenSavesTheBoardsScreenInTheCurrentDirectory) {
    Rig rig;
    rig.picture("PIC", 1024, 600, 600);
    const fs::path shots = rig.dir() / "shots";
    fs::create_directory(shots);
    const std::string err = (rig.dir() / "err.txt").string();
    pid_t pid = start_viewer(rig, (rig.dir() / "PIC").string(), shots.string(), err);
    int status = -1;
    ASSERT_TRUE(status_becomes(rig, "origin", "0,200", 10s)) << "loaded";
    auto saved = [&] {
        std::vector<fs::path> files;
        for (const auto& f : fs::directory_iterator(shots)) files.push_back(f.path());
        std::sort(files.begin(), files.end());
        return files;
    };
    const char* const keys[] = {"Print", "Print", "ctrl+F5"};
    for (size_t n = 1; n <= 3; ++n) {
        // Apart, or the probe's events (all stamped CurrentTime) would come
        // as a release and a press at one time, which is a key's repeat.
        std::this_thread::sleep_for(200ms);
        probe({"key", "MIRAVU", keys[n - 1], "tap"});
        auto until = std::chrono::steady_clock::now() + 5s;
        while (saved().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(saved().size(), n);
    }
    std::string title = probe({"title", "MIRAVU"});
    EXPECT_NE(title.find(" - MIRAVU - saved miravu-"), std::string::npos) << title;
    rig.veldra({"snapshot", (rig.dir() / "snap.png").string()});
    const Picture snapshot = read_png(rig.dir() / "snap.png");
    for (const fs::path& f : saved()) {
        SCOPED_TRACE(f.string());
        EXPECT_TRUE(std::regex_match(f.filename().string(),
                                     std::regex(R"(miravu-\d{8}-\d{6}(-\d+)?\.png)")));
        Picture shot = read_png(f);
        EXPECT_EQ(shot.width, 640);
        EXPECT_EQ(shot.height, 400);
        EXPECT_EQ(shot.rgb, snapshot.rgb);
    }

    // The directory gone: nothing can be saved, and the program goes on.
    for (const fs::path& f : saved()) fs::rename(f, rig.dir() / f.filename());
    fs::remove(shots);
    std::this_thread::sleep_for(200ms);
    probe({"key", "MIRAVU", "Print", "tap"});
    probe({"title", "screenshot not saved", "5000"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rig.status()["mode"], "running");
    probe({"close", "MIRAVU"});
    EXPECT_EQ(wait_end(pid), 2);
    std::ifstream in(err);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("miravu: the board's screen was not saved: miravu-"), std::string::npos)
        << said;
}

// The X server killed under the window: the window closed, as its close
// button does. The program takes the break (status 2), hands the board back
// (-e0) and gives the terminal back; a watcher ends as when its window is
// closed. (Xlib's own handling ended the process with status 1 at once.)
TEST_F(XServer, LosingTheXServerIsTheWindowClosed) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    {
        Xvfb x("1366x768x24");
        ASSERT_FALSE(x.display().empty());
        Pty pty({MIRAVU_BIN, (rig.dir() / "PIC").string()}, {{"DISPLAY", x.display()},
                                                             {"VELDRA_BOARD", rig.board()},
                                                             {"PC98_MONITOR", "window"},
                                                             {"TERM", "xterm-256color"},
                                                             {"LC_ALL", "C.UTF-8"}});
        int status = -1;
        probe({"title", " - MIRAVU", "10000"}, &status, x.display());
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(status_becomes(rig, "mode", "running"));
        pty.read_for(300ms);
        x.kill_now();
        EXPECT_EQ(pty.finish(), 2);
        EXPECT_EQ(rig.status()["mode"], "compatible") << "the board handed back";
        EXPECT_TRUE(pty.modes_as_at_start());
        EXPECT_GT(pty.out().rfind("\x1b[?25h"), pty.out().rfind("\x1b[?25l"));
    }
    ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
    std::this_thread::sleep_for(600ms); // no monitor shows the board now
    Xvfb x("1366x768x24");
    pid_t pid =
        start({VELDRA_BIN, "monitor"}, {{"DISPLAY", x.display()}, {"VELDRA_BOARD", rig.board()}});
    int status = -1;
    probe({"title", "veldra monitor", "10000"}, &status, x.display());
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(status_becomes(rig, "monitor", "shown")) << "the watcher is up";
    x.kill_now();
    EXPECT_EQ(wait_end(pid), 0);
}

// With no window manager nothing stops a window from being made 20,000 x
// 20,000: the window goes back to the screen's size before it is drawn at the
// larger one, so it never takes more than the screen's worth of memory (it
// took 1.7 GB).
TEST_F(XServer, AWindowMadeHugeTakesNoMoreThanTheScreensWorthOfMemory) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    pid_t pid = start_viewer(rig, (rig.dir() / "PIC").string());
    probe({"resize", "MIRAVU", "20000", "20000"});
    Geometry g;
    auto until = std::chrono::steady_clock::now() + 5s;
    do {
        std::this_thread::sleep_for(100ms);
        g = geometry_of(probe({"geometry", "MIRAVU"}));
    } while ((g.w > 1600 || g.h > 1000) && std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(500ms); // drawn again meanwhile
    EXPECT_LE(g.w, 1600);
    EXPECT_LE(g.h, 1000);
    const long peak = peak_rss_mib(pid);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 400) << "MiB at the peak";
    probe({"close", "MIRAVU"});
    EXPECT_EQ(wait_end(pid), 2);
}

} // namespace
} // namespace e2e
