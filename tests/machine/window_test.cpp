// The window under SDL's dummy video driver: its pixels, title, keys and
// close.
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/monitor.h"

#include "tests/machine/keys_rig.h"
#include "tests/machine/monitor_rig.h"

#include <gtest/gtest.h>

#ifdef PC98_HAVE_SDL2
#include <SDL.h>
#endif
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pty.h>
#include <regex>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

using namespace pc98;
using namespace pc98::host;
using namespace monitor_rig;

namespace {

// The window under test.
Window win;

class WindowTest : public ::testing::Test {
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
    void open(WindowOptions o) {
        std::string error;
        ASSERT_TRUE(win.open(o, &error)) << error;
    }
};

// The window's pixels at a whole scale hold each screen pixel as a k x k block.
void expect_scaled(const std::string& got, int w, int h, const std::vector<uint8_t>& screen, int k,
                   int x0, int y0) {
    // Stops after five wrong pixels, since a shifted or blank picture would otherwise print a
    // failure for nearly the whole window. Both loop conditions test it, so the inner loop ends
    // mid-row too.
    int bad = 0;
    for (int y = 0; y < kScreenHeight * k && bad < 5; ++y)
        for (int x = 0; x < kScreenWidth * k && bad < 5; ++x) {
            // Integer division folds each k x k block back to one screen pixel: at k = 3, window
            // columns 6, 7 and 8 all compare with screen column 2. Both buffers hold 3 bytes a
            // pixel, but the window's rows are w pixels long, and x0, y0 skip the border around
            // the picture.
            const uint8_t* want = &screen[(static_cast<size_t>(y / k) * kScreenWidth + x / k) * 3];
            const uint8_t* have = reinterpret_cast<const uint8_t*>(got.data()) +
                                  (static_cast<size_t>(y + y0) * w + (x + x0)) * 3;
            if (memcmp(want, have, 3) != 0) {
                ADD_FAILURE() << "window pixel " << x + x0 << "," << y + y0
                              << " is not screen pixel " << x / k << "," << y / k;
                ++bad;
            }
        }
    (void)h;
}

} // namespace

// Sharp: the whole width or height, the other at the shape's aspect;
// integer: the largest whole multiple, finer only where none fits; centred.
TEST(WindowFit, SharpFillsAtTheAspectIntegerTakesTheLargestWholeScale) {
    constexpr auto Sharp = WindowScaling::Sharp, Integer = WindowScaling::Integer;
    struct Case {
        int w, h;
        MonitorAspect aspect;
        WindowScaling scaling;
        WindowRect want;
    } cases[] = {
        {1280, 800, MonitorAspect::Square, Integer, {0, 0, 1280, 800}},
        {1300, 900, MonitorAspect::Square, Integer, {10, 50, 1280, 800}},
        {1920, 1080, MonitorAspect::Square, Integer, {320, 140, 1280, 800}},
        {1920, 1200, MonitorAspect::Square, Integer, {0, 0, 1920, 1200}},
        {1366, 768, MonitorAspect::Square, Integer, {363, 184, 640, 400}},
        {640, 480, MonitorAspect::Tall, Integer, {0, 0, 640, 480}},
        {1280, 800, MonitorAspect::Tall, Integer, {320, 160, 640, 480}},
        {1920, 1440, MonitorAspect::Tall, Integer, {0, 0, 1920, 1440}},
        {320, 200, MonitorAspect::Square, Integer, {0, 0, 320, 200}},
        {500, 400, MonitorAspect::Square, Integer, {0, 43, 500, 313}},
        {639, 1000, MonitorAspect::Square, Integer, {0, 300, 639, 399}},
        {1280, 800, MonitorAspect::Square, Sharp, {0, 0, 1280, 800}},
        {1366, 768, MonitorAspect::Square, Sharp, {68, 0, 1229, 768}},
        {1366, 768, MonitorAspect::Tall, Sharp, {171, 0, 1024, 768}},
        {1920, 1080, MonitorAspect::Square, Sharp, {96, 0, 1728, 1080}},
        {1600, 1000, MonitorAspect::Square, Sharp, {0, 0, 1600, 1000}},
        {1000, 700, MonitorAspect::Square, Sharp, {0, 37, 1000, 625}},
        {1280, 800, MonitorAspect::Tall, Sharp, {106, 0, 1067, 800}},
        {320, 200, MonitorAspect::Square, Sharp, {0, 0, 320, 200}},
        {639, 1000, MonitorAspect::Square, Sharp, {0, 300, 639, 399}},
        {1, 1, MonitorAspect::Square, Sharp, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
                     (c.aspect == MonitorAspect::Tall ? " tall" : " square") +
                     (c.scaling == Sharp ? " sharp" : " integer"));
        WindowRect r = window_fit(c.w, c.h, c.aspect, c.scaling);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.w, c.want.w);
        EXPECT_EQ(r.h, c.want.h);
    }
}

TEST_F(WindowTest, ShowsTheScreenPixelForPixelAtWholeScales) {
    FakeBoard board;
    MonitorSource source = board.source();
    for (int k : {1, 2, 3}) {
        WindowOptions o;
        o.scale = k;
        open(o);
        win.redraw(source);
        std::string got;
        int w = 0, h = 0;
        ASSERT_TRUE(win.read_back(got, &w, &h));
        ASSERT_EQ(w, kScreenWidth * k);
        ASSERT_EQ(h, kScreenHeight * k);
        expect_scaled(got, w, h, board.screen, k, 0, 0);
        win.close();
    }
}

#ifdef PC98_HAVE_SDL2
// A window at a size that is no whole multiple of the screen, sharp: the
// screen fills it at its aspect, black around it; each window pixel is its
// board pixel's colour, or (at a block's edge) a blend of it with a
// neighbour's, and a good share are the board pixel's own (a plain blend
// of a checkerboard leaves next to none). Integer scaling keeps the
// largest whole multiple, centred.
TEST_F(WindowTest, SharpScalingFillsTheWindowWithWholeBlocksBlendedAtTheirEdges) {
    FakeBoard board;
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            uint8_t* p = &board.screen[(static_cast<size_t>(y) * kScreenWidth + x) * 3];
            const bool on = ((x ^ y) & 1) != 0;
            p[0] = on ? 0xFF : 0x00;
            p[1] = on ? 0xFF : 0x40;
            p[2] = on ? 0x80 : 0x00;
        }
    MonitorSource source = board.source();
    const struct {
        WindowScaling scaling;
        MonitorAspect aspect;
        int w, h;      // the window's
        WindowRect at; // the picture's place in it
    } cases[] = {
        {WindowScaling::Sharp, MonitorAspect::Square, 1000, 700, {0, 37, 1000, 625}},
        {WindowScaling::Sharp, MonitorAspect::Square, 1000, 560, {52, 0, 896, 560}},
        {WindowScaling::Sharp, MonitorAspect::Tall, 640, 480, {0, 0, 640, 480}},
        {WindowScaling::Sharp, MonitorAspect::Square, 500, 400, {0, 43, 500, 313}},
        {WindowScaling::Integer, MonitorAspect::Square, 1000, 700, {180, 150, 640, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        WindowOptions o;
        o.scale = 1;
        o.scaling = c.scaling;
        o.aspect = c.aspect;
        open(o);
        SDL_SetWindowSize(SDL_GetWindowFromID(win.id()), c.w, c.h);
        win.redraw(source);
        std::string got;
        int w = 0, h = 0;
        ASSERT_TRUE(win.read_back(got, &w, &h));
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        long own = 0, inside = 0, wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* have = reinterpret_cast<const uint8_t*>(got.data()) +
                                      (static_cast<size_t>(y) * w + x) * 3;
                const int bx = (x - c.at.x) * kScreenWidth / c.at.w;
                const int by = (y - c.at.y) * kScreenHeight / c.at.h;
                if (x < c.at.x || y < c.at.y || x >= c.at.x + c.at.w || y >= c.at.y + c.at.h) {
                    if (have[0] || have[1] || have[2]) ++wrong;
                    continue;
                }
                ++inside;
                const uint8_t* want =
                    &board.screen[(static_cast<size_t>(by) * kScreenWidth + bx) * 3];
                if (memcmp(have, want, 3) == 0) {
                    ++own;
                    continue;
                }
                // A blend of the two colours: between them in every channel.
                const uint8_t lo[3] = {0x00, 0x40, 0x00}, hi[3] = {0xFF, 0xFF, 0x80};
                for (int i = 0; i < 3; ++i)
                    if (have[i] < lo[i] || have[i] > hi[i]) {
                        ++wrong;
                        break;
                    }
            }
        EXPECT_EQ(wrong, 0) << "pixels outside the picture not black, or no blend of its colours";
        // (Shrunk, a checkerboard can only be blended.)
        if (c.at.w >= kScreenWidth && c.at.h >= kScreenHeight) {
            EXPECT_GE(own * 8, inside)
                << own << " of " << inside << " pixels the board pixel's own";
        }
        win.close();
    }
}
#endif

TEST_F(WindowTest, TallAspectFillsThe640x480Shape) {
    FakeBoard board;
    std::fill(board.screen.begin(), board.screen.end(), 0xFF);
    WindowOptions o;
    o.scale = 1;
    o.aspect = MonitorAspect::Tall;
    open(o);
    MonitorSource source = board.source();
    win.redraw(source);
    std::string got;
    int w = 0, h = 0;
    ASSERT_TRUE(win.read_back(got, &w, &h));
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    // White from the first row to the last: the screen is stretched, not boxed.
    for (int y : {0, 240, 479})
        EXPECT_EQ(static_cast<uint8_t>(got[(static_cast<size_t>(y) * w + 320) * 3]), 0xFF) << y;
}

TEST_F(WindowTest, RedrawsOnlyWhenThePictureChanges) {
    FakeBoard board;
    MonitorSource source = board.source();
    open(WindowOptions{});
    ASSERT_TRUE(win.step(source, 0));
    EXPECT_EQ(board.renders, 1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(win.step(source, 0));
    EXPECT_EQ(board.renders, 1);
    board.generation++;
    ASSERT_TRUE(win.step(source, 0));
    EXPECT_EQ(board.renders, 2);
}

TEST_F(WindowTest, TitleNamesThePictureTheProgramTheZoomAndTheBoardsState) {
    const struct {
        const char* name;  // the picture's
        bool watcher;      // veldra monitor's window: the state always
        const char* state; // the board's
        int zoom_x, zoom_y;
        const char* title;
    } cases[] = {
        {"", false, "running, display on", 1, 1, "MIRAVU"},
        {"TALL.Q0", false, "running, display on", 2, 2, "TALL.Q0 - MIRAVU - x2"},
        {"pics/\xe7\x94\xbb", false, "running, display on", -4, -4,
         "pics/\xe7\x94\xbb - MIRAVU - x1/4"},
        {"PIC", false, "running, display on", 8, -2, "PIC - MIRAVU - x8,x1/2"},
        {"PIC", false, "running, display off", 2, 2, "PIC - MIRAVU - VELDRA running, display off"},
        {"PIC", false, "extended, display off", 1, 1,
         "PIC - MIRAVU - VELDRA extended, display off"},
        {"", true, "running, display on", 1, 1, "veldra monitor - VELDRA running, display on"},
        {"", true, "running, display on", 4, 4, "veldra monitor - x4 - VELDRA running, display on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeBoard board;
        board.state = c.state;
        board.zoom_x = c.zoom_x;
        board.zoom_y = c.zoom_y;
        MonitorSource source = board.source();
        WindowOptions o;
        o.scale = 1;
        if (c.watcher) {
            o.title = "veldra monitor";
            o.state_always = true;
        }
        open(o);
        win.set_name(c.name);
        win.redraw(source);
        EXPECT_EQ(win.title(), c.title);
        win.close();
    }

    // Without a signal the window says so, in its title and on the screen;
    // fast-forward is said last.
    FakeBoard board;
    MonitorSource source = board.source();
    bool fast = true;
    WindowOptions o;
    o.scale = 1;
    o.fast_forward_on = [&fast] { return fast; };
    open(o);
    win.set_name("PIC");
    board.signal = false;
    win.step(source, 0);
    EXPECT_EQ(win.title(), "PIC - MIRAVU - VELDRA no signal - fast-forward");
    fast = false;
    win.step(source, 0);
    EXPECT_EQ(win.title(), "PIC - MIRAVU - VELDRA no signal");
    std::string got;
    int w = 0, h = 0;
    ASSERT_TRUE(win.read_back(got, &w, &h));
    std::vector<uint8_t> want(kScreenBytes);
    monitor_paint_no_signal(want.data());
    expect_scaled(got, w, h, want, 1, 0, 0);
    EXPECT_NE(std::count(got.begin(), got.end(), '\0'), static_cast<long>(got.size()));
}

#ifdef PC98_HAVE_SDL2
namespace {

// Breaks and closes are counted apart from the keys, so a test can tell that Ctrl-C ran its own
// callback and left no entry in the key list.
struct KeyLog {
    struct Entry {
        int scan;
        bool down, shift, ctrl;
    };
    std::vector<Entry> keys;
    int breaks = 0, closes = 0;
};

void push_key(SDL_Keycode sym, bool down, Uint16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.windowID = win.id();
    SDL_PushEvent(&e);
}

} // namespace

TEST_F(WindowTest, KeysReachThePc98KeyboardAsItsKeycaps) {
    KeyLog log;
    WindowOptions o;
    o.scale = 1;
    o.keys.key = [&](PcKey key, bool down, bool shift, bool ctrl) {
        log.keys.push_back({static_cast<int>(key), down, shift, ctrl});
    };
    o.keys.stop = [&] { ++log.breaks; };
    o.keys.close = [&] { ++log.closes; };
    open(o);
    FakeBoard board;
    MonitorSource source = board.source();

    struct Case {
        SDL_Keycode sym;
        int scan;
    } cases[] = {
        {SDLK_PAGEDOWN, 0x36}, {SDLK_PAGEUP, 0x37}, {SDLK_INSERT, 0x38},    {SDLK_DELETE, 0x39},
        {SDLK_UP, 0x3A},       {SDLK_LEFT, 0x3B},   {SDLK_RIGHT, 0x3C},     {SDLK_DOWN, 0x3D},
        {SDLK_HOME, 0x3E},     {SDLK_RETURN, 0x1C}, {SDLK_KP_ENTER, 0x1C},  {SDLK_ESCAPE, 0x00},
        {SDLK_SPACE, 0x34},    {SDLK_2, 0x02},      {SDLK_0, 0x0A},         {SDLK_KP_8, 0x08},
        {SDLK_q, 0x10},        {SDLK_a, 0x1D},      {SDLK_m, 0x2F},         {SDLK_F1, 0x62},
        {SDLK_F10, 0x6B},      {SDLK_PAUSE, 0x60},  {SDLK_BACKSPACE, 0x0E}, {SDLK_TAB, 0x0F},
    };
    for (const Case& c : cases) {
        push_key(c.sym, true);
        push_key(c.sym, false);
    }
    // A key the PC-98 has no cap for is dropped; SHIFT travels with the key.
    push_key(SDLK_F12, true);
    push_key(SDLK_LEFT, true, KMOD_LSHIFT);
    push_key(SDLK_LEFT, false, KMOD_LSHIFT);
    win.step(source, 0);

    size_t n = sizeof cases / sizeof cases[0];
    ASSERT_EQ(log.keys.size(), 2 * n + 2);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(log.keys[2 * i].scan, cases[i].scan) << SDL_GetKeyName(cases[i].sym);
        EXPECT_TRUE(log.keys[2 * i].down);
        EXPECT_EQ(log.keys[2 * i + 1].scan, cases[i].scan);
        EXPECT_FALSE(log.keys[2 * i + 1].down);
        EXPECT_FALSE(log.keys[2 * i].shift);
    }
    EXPECT_EQ(log.keys[2 * n].scan, 0x3B);
    EXPECT_TRUE(log.keys[2 * n].shift);
    EXPECT_TRUE(log.keys[2 * n].down);
    EXPECT_FALSE(log.keys[2 * n + 1].down);

    // Ctrl-C is the break; the close button is the close action, and the
    // window stays until the machine closes it. One click may come as the
    // window's close and the desktop's quit, and be clicked again while the
    // program ends: the close action runs once.
    push_key(SDLK_c, true, KMOD_LCTRL);
    push_key(SDLK_c, false, KMOD_LCTRL);
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = win.id();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&close);
    SDL_PushEvent(&quit);
    EXPECT_TRUE(win.step(source, 0));
    SDL_PushEvent(&close);
    EXPECT_TRUE(win.step(source, 0));
    EXPECT_EQ(log.breaks, 1);
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(log.keys.size(), 2 * n + 2);
}

// A key pressed and released within one service of the window (a tap
// shorter than a frame, as `xdotool key` types it) reaches the program: its
// stroke in the key buffer, and the key down for the next key sense of its
// group, so a tapped cursor key pans by its pixel.
TEST_F(WindowTest, AKeyTappedWithinOneServiceReachesTheKeySenseAndTheKeyBuffer) {
    keys_rig::power_on();
    WindowOptions o;
    o.scale = 1;
    o.keys.key = [](PcKey key, bool down, bool shift, bool ctrl) {
        pc98::testing::machine().keyboard().host_key(key, down, shift, ctrl);
    };
    open(o);
    FakeBoard board;
    MonitorSource source = board.source();
    const struct {
        SDL_Keycode sym;
        int group;
        uint8_t bit;
        uint16_t entry; // INT 18h 00h's AX
    } cases[] = {
        {SDLK_RIGHT, 7, 0x10, 0x3C00},
        {SDLK_DOWN, 7, 0x20, 0x3D00},
        {SDLK_PAGEDOWN, 6, 0x40, 0x3600},
        {SDLK_6, 0, 0x40, 0x0636},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.sym));
        push_key(c.sym, true);
        push_key(c.sym, false);
        win.step(source, 0);
        EXPECT_EQ(keys_rig::sense(c.group), c.bit);
        EXPECT_EQ(keys_rig::sense(c.group), 0);
        EXPECT_EQ(keys_rig::int18(0x00).x.ax, c.entry);
        EXPECT_FALSE(keys_rig::buffer_has_key());
    }
    win.close();
    keys_rig::power_off();
}

TEST_F(WindowTest, AWatchersWindowEndsOnCloseEscOrQ) {
    FakeBoard board;
    MonitorSource source = board.source();
    for (int how = 0; how < 3; ++how) {
        WindowOptions o;
        o.scale = 1;
        open(o);
        ASSERT_TRUE(win.step(source, 0));
        if (how == 0) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        } else {
            push_key(how == 1 ? SDLK_ESCAPE : SDLK_q, true);
        }
        EXPECT_FALSE(win.step(source, 0)) << how;
        win.close();
    }
}

// The wheel types ROLL UP (away from the user: zoom in) and ROLL DOWN, one
// key a notch; a watcher's window has no keys to type.
TEST_F(WindowTest, TheWheelTypesRollUpAndRollDownOneKeyANotch) {
    std::vector<std::pair<int, bool>> keys;
    WindowOptions o;
    o.scale = 1;
    o.keys.key = [&](PcKey key, bool down, bool, bool) {
        keys.push_back({static_cast<int>(key), down});
    };
    open(o);
    FakeBoard board;
    MonitorSource source = board.source();
    auto wheel = [](int y, bool flipped) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = win.id();
        e.wheel.y = y;
        e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
    };
    wheel(1, false);
    wheel(-2, false);
    wheel(1, true);
    wheel(0, false); // a sideways scroll
    win.step(source, 0);
    const int up = static_cast<int>(PcKey::RollUp), down = static_cast<int>(PcKey::RollDown);
    const std::vector<std::pair<int, bool>> want = {
        {up, true},   {up, false},   {down, true}, {down, false},
        {down, true}, {down, false}, {down, true}, {down, false},
    };
    EXPECT_EQ(keys, want);
}

// Alt+Enter (full screen), Print Screen and Ctrl+F5 (the screenshot, the
// second for desktops that take Print Screen themselves) are the monitor's
// own keys: the PC-98 never sees them. The screenshot's words stay in the
// title for two seconds.
TEST_F(WindowTest, AltEnterPrintScreenAndCtrlF5AreTheMonitorsOwnKeys) {
    std::vector<int> keys;
    int shots = 0;
    WindowOptions o;
    o.scale = 1;
    o.keys.key = [&](PcKey key, bool, bool, bool) { keys.push_back(static_cast<int>(key)); };
    o.actions.screenshot = [&shots] {
        ++shots;
        return std::string("saved miravu-20261221-111530.png");
    };
    open(o);
    FakeBoard board;
    MonitorSource source = board.source();
    win.set_name("PIC");
    win.redraw(source);
    push_key(SDLK_RETURN, true, KMOD_LALT);
    push_key(SDLK_RETURN, false, KMOD_LALT);
    push_key(SDLK_KP_ENTER, true, KMOD_RALT);
    push_key(SDLK_KP_ENTER, false, KMOD_RALT);
    push_key(SDLK_PRINTSCREEN, true);
    push_key(SDLK_PRINTSCREEN, false);
    push_key(SDLK_F5, true, KMOD_LCTRL);
    push_key(SDLK_F5, false, KMOD_LCTRL);
    push_key(SDLK_F5, true, KMOD_RCTRL | KMOD_LSHIFT);
    push_key(SDLK_F5, false, KMOD_RCTRL | KMOD_LSHIFT);
    win.step(source, 0);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(shots, 3);
    EXPECT_EQ(win.title(), "PIC - MIRAVU - saved miravu-20261221-111530.png");
    // Enter alone is the PC-98's RETURN, F5 alone its f5.
    push_key(SDLK_RETURN, true);
    push_key(SDLK_F5, true);
    win.step(source, 0);
    EXPECT_EQ(keys,
              (std::vector<int>{static_cast<int>(PcKey::Return), static_cast<int>(PcKey::F5)}));
    EXPECT_EQ(shots, 3);
}

TEST_F(WindowTest, F11SwitchesTheShape) {
    FakeBoard board;
    MonitorSource source = board.source();
    WindowOptions o;
    o.scale = 1;
    open(o);
    win.redraw(source);
    push_key(SDLK_F11, true);
    push_key(SDLK_F11, false);
    win.step(source, 0);
    win.step(source, 0);
    std::string got;
    int w = 0, h = 0;
    ASSERT_TRUE(win.read_back(got, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

#endif
