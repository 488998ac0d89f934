// How fast the monitors draw: terminal frames in each mode (half blocks,
// libchafa's symbols, sixel, kitty) at 80 x 24, 200 x 60 and 300 x 90 cells,
// made and written to a pseudo-terminal, while the view moves (Moving) and
// the time from the view's last change to the fine picture at rest (Rest);
// window frames (SDL; under an X server when DISPLAY is set, else SDL's dummy
// driver); and the latency from an origin command to the window's frame that
// shows it, with the board acting at once or at its retrace.
#include "bench/bench_board.h"
#include "board/board.h"
#include "machine/machine.h"
#include "machine/host/terminal.h"
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/monitor.h"
#include "machine/settings.h"
#include "machine/veldra/board_state.h"
#include "machine/veldra/state_file.h"
#include "machine/veldra/veldra.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace pc98;
using namespace pc98::host;

namespace {

// A picture with detail everywhere (gradients and edges), moved by one pixel
// per frame as panning does.
std::vector<uint8_t> picture(int shift) {
    std::vector<uint8_t> s(kScreenBytes);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            int u = x + shift;
            uint8_t* p = &s[(static_cast<size_t>(y) * kScreenWidth + x) * 3];
            p[0] = static_cast<uint8_t>(u * 255 / 640);
            p[1] = static_cast<uint8_t>(((u / 40 + y / 40) & 1) ? 220 : 30);
            p[2] = static_cast<uint8_t>(y * 255 / 400);
        }
    return s;
}

// A terminal of cols x rows cells of 10 x 20 pixels: a pseudo-terminal whose
// other end a thread of the benchmark reads and drops, as a terminal takes
// in what it is sent.
class BenchTerminal {
  public:
    BenchTerminal(int cols, int rows) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_xpixel = static_cast<unsigned short>(cols * 10);
        ws.ws_ypixel = static_cast<unsigned short>(rows * 20);
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        reader_ = std::thread([this] {
            char buf[1 << 16];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 10) > 0 && read(master_, buf, sizeof buf) <= 0) return;
            }
        });
    }
    ~BenchTerminal() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        close(master_);
        close(slave_);
    }
    int fd() const { return slave_; }

  private:
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The board's screen moving by a pixel at each change, as panning moves it.
struct MovingScreen {
    std::vector<std::vector<uint8_t>> frames;
    uint64_t generation = 1;
    MovingScreen() {
        for (int i = 0; i < 8; ++i) frames.push_back(picture(i));
    }
    MonitorSource source() {
        MonitorSource s;
        s.generation = [this] { return generation; };
        s.render = [this](uint8_t* rgb) {
            memcpy(rgb, frames[generation % frames.size()].data(), kScreenBytes);
            MonitorSignal m;
            m.signal = m.picture = true;
            return m;
        };
        return s;
    }
};

// A terminal, the moving screen and its picture there, the first (fine)
// frame drawn.
struct TerminalRun {
    BenchTerminal terminal;
    MovingScreen screen;
    MonitorSource source = screen.source();
    TerminalPicture picture;
    std::string out;
    TerminalRun(benchmark::State& state, TerminalPixels pixels)
        : terminal(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))) {
        picture.caps.pixels = pixels;
        picture.caps.truecolor = true;
        if (picture.draw(terminal.fd(), source, out)) write_all(terminal.fd(), out);
    }
    // The frame needed now, made and written; which it was.
    TerminalPicture::Need step() {
        const TerminalPicture::Need need = picture.need(terminal.fd(), source);
        if (need == TerminalPicture::Need::Nothing) return need;
        picture.draw(need, source, out);
        write_all(terminal.fd(), out);
        return need;
    }
};

// Frames while the view moves: each change made into the mode's frame and
// written to the terminal (slowest_ms: the slowest of them).
void terminal_moving(benchmark::State& state, TerminalPixels pixels) {
    TerminalRun run(state, pixels);
    size_t bytes = 0;
    int64_t not_moving = 0;
    double slowest = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ++run.screen.generation;
        not_moving += run.step() != TerminalPicture::Need::Moving;
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
        bytes += run.out.size();
    }
    if (not_moving) state.SkipWithError("a frame while moving was not a moving one");
    state.counters["bytes/frame"] =
        static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["slowest_ms"] = slowest;
}

// Fine frames, made and written: what the picture at rest costs (and what
// every frame of a moving picture cost when each was drawn fine).
void terminal_fine(benchmark::State& state, TerminalPixels pixels) {
    TerminalRun run(state, pixels);
    const TerminalLayout layout =
        terminal_layout(terminal_size(run.terminal.fd()), run.picture.caps, MonitorAspect::Square);
    for (auto _ : state) {
        ++run.screen.generation;
        const auto& frame = run.screen.frames[run.screen.generation % run.screen.frames.size()];
        terminal_encode(frame.data(), layout, run.picture.caps, run.out);
        write_all(run.terminal.fd(), run.out);
    }
}

// The view coming to rest: a few changes at the board's retrace, each drawn
// as it comes; then the time from the last change until the fine picture is
// written, the terminal looked at 60 times a second and when the picture at
// rest is due, as the monitors look.
void terminal_rest(benchmark::State& state, TerminalPixels pixels) {
    TerminalRun run(state, pixels);
    constexpr auto retrace = std::chrono::microseconds(17'730);
    constexpr auto look = std::chrono::microseconds(16'667);
    for (auto _ : state) {
        auto changed = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_until(changed + retrace);
            changed = std::chrono::steady_clock::now();
            ++run.screen.generation;
            run.step();
        }
        for (auto at = changed;;) {
            // The next look in 1/60 s, or when the picture at rest is due.
            at += look;
            if (const uint64_t rest = run.picture.rest_due_ns())
                at = std::min(
                    at, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(rest)));
            std::this_thread::sleep_until(at);
            if (run.step() == TerminalPicture::Need::Rest) break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count());
    }
}

void BM_TerminalMoving(benchmark::State& s) {
    const auto pixels = static_cast<TerminalPixels>(s.range(2));
    s.SetLabel(terminal_pixels_name(pixels));
    terminal_moving(s, pixels);
}
void BM_TerminalFine(benchmark::State& s) {
    const auto pixels = static_cast<TerminalPixels>(s.range(2));
    s.SetLabel(terminal_pixels_name(pixels));
    terminal_fine(s, pixels);
}
void BM_TerminalRest(benchmark::State& s) {
    const auto pixels = static_cast<TerminalPixels>(s.range(2));
    s.SetLabel(terminal_pixels_name(pixels));
    terminal_rest(s, pixels);
}

// Every mode at 80 x 24, 200 x 60 and 300 x 90 cells.
void terminal_sizes(benchmark::internal::Benchmark* b) {
    for (TerminalPixels pixels : {TerminalPixels::HalfBlocks, TerminalPixels::ChafaSymbols,
                                  TerminalPixels::Sixel, TerminalPixels::Kitty}) {
#ifndef PC98_HAVE_CHAFA
        if (pixels != TerminalPixels::HalfBlocks) continue;
#endif
        for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 60}, std::pair{300, 90}})
            b->Args({cols, rows, static_cast<int64_t>(pixels)});
    }
}
BENCHMARK(BM_TerminalMoving)->Apply(terminal_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerminalFine)->Apply(terminal_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerminalRest)
    ->Apply(terminal_sizes)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

// Window frames: the screen rendered by the source, uploaded and presented
// (without vsync, to see what the drawing itself costs).
void BM_WindowFrames(benchmark::State& state) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(picture(i));
    uint64_t generation = 0;
    MonitorSource source;
    source.generation = [&] { return generation; };
    source.render = [&](uint8_t* rgb) {
        memcpy(rgb, frames[generation % frames.size()].data(), kScreenBytes);
        MonitorSignal m;
        m.signal = m.picture = true;
        m.state = "running, display on";
        return m;
    };
    WindowOptions o;
    o.scale = static_cast<int>(state.range(0));
    o.vsync = false;
    std::string error;
    Window window;
    if (!window.open(o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        ++generation;
        window.step(source, 0);
    }
    window.close();
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(display && *display ? "X server" : "dummy driver");
}
BENCHMARK(BM_WindowFrames)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A running board in a scratch state file, with a picture in its frame.
using LatencyBoard = bench::BenchBoard;

// The window's own loop runs on a thread of its own, as `veldra monitor`
// does; this thread sends origin commands at random moments and waits for the
// frame that shows each one.
void latency(benchmark::State& state, pc98::Timing timing) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) setenv("SDL_VIDEODRIVER", "dummy", 1);
    LatencyBoard board(timing);
    std::atomic<int> shown_x{-1};
    std::atomic<bool> stop{false}, up{false}, failed{false};
    std::thread monitor([&] {
        pc98::host::MonitorSource watched = pc98::monitor_board_source(pc98::settings().board_path);
        pc98::veldra::FileProblem problem;
        std::string message;
        auto view = pc98::veldra::BoardView::open(pc98::settings().board_path, &problem, &message);
        int rendered_x = -1;
        pc98::host::MonitorSource source;
        source.generation = watched.generation;
        source.render = [&](uint8_t* rgb) {
            rendered_x = view ? view->state().regs.origin_x : -1;
            return watched.render(rgb);
        };
        std::string error;
        pc98::host::Window window;
        if (!window.open(pc98::host::WindowOptions{}, &error)) {
            failed = true;
            up = true;
            return;
        }
        up = true;
        while (!stop) {
            window.step(source, 17);
            shown_x = rendered_x; // presented by now
        }
        window.close();
    });
    while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (failed) {
        stop = true;
        monitor.join();
        state.SkipWithError("no window");
        return;
    }
    std::mt19937 random(7);
    int x = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        x = x == 0 ? 1 : 0;
        auto t0 = std::chrono::steady_clock::now();
        brd_set_origin(static_cast<int16_t>(x), 0);
        while (shown_x != x) std::this_thread::sleep_for(std::chrono::microseconds(50));
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    stop = true;
    monitor.join();
    state.SetLabel(
        std::string(display && *display ? "X server" : "dummy driver") +
        (timing == pc98::Timing::Retrace ? ", board at its retrace" : ", board at once"));
}

void BM_OriginToFrameInstant(benchmark::State& s) {
    latency(s, pc98::Timing::Instant);
}
void BM_OriginToFrameRetrace(benchmark::State& s) {
    latency(s, pc98::Timing::Retrace);
}
BENCHMARK(BM_OriginToFrameInstant)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_OriginToFrameRetrace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

} // namespace

BENCHMARK_MAIN();
