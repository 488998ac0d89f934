// How fast the monitors draw: terminal frames in each encoding (our half
// blocks, libchafa's symbols, sixel, kitty) and window frames (SDL; under an X
// server when DISPLAY is set, else SDL's dummy driver); and the latency from
// an origin command to the window's frame that shows it, with the board
// acting at once or at its retrace.
#include "bench/bench_board.h"
#include "board/board.h"
#include "machine/machine.h"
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
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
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

void terminal_frames(benchmark::State& state, TerminalPixels pixels, int cols, int rows) {
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(picture(i));
    TerminalCaps caps;
    caps.pixels = pixels;
    TerminalLayout layout = terminal_layout({cols, rows, 10, 20}, caps, MonitorAspect::Square);
    std::string out;
    size_t bytes = 0, i = 0;
    for (auto _ : state) {
        terminal_encode(frames[i++ % frames.size()].data(), layout, caps, out);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] =
        static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_TerminalHalfBlocks(benchmark::State& s) {
    terminal_frames(s, TerminalPixels::HalfBlocks, static_cast<int>(s.range(0)),
                    static_cast<int>(s.range(1)));
}
void BM_TerminalChafaSymbols(benchmark::State& s) {
    terminal_frames(s, TerminalPixels::ChafaSymbols, static_cast<int>(s.range(0)),
                    static_cast<int>(s.range(1)));
}
void BM_TerminalSixel(benchmark::State& s) {
    terminal_frames(s, TerminalPixels::Sixel, static_cast<int>(s.range(0)),
                    static_cast<int>(s.range(1)));
}
void BM_TerminalKitty(benchmark::State& s) {
    terminal_frames(s, TerminalPixels::Kitty, static_cast<int>(s.range(0)),
                    static_cast<int>(s.range(1)));
}
BENCHMARK(BM_TerminalHalfBlocks)
    ->Args({80, 24})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TerminalChafaSymbols)
    ->Args({80, 24})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TerminalSixel)
    ->Args({80, 24})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TerminalKitty)
    ->Args({80, 24})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
    if (!window_open(o, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        ++generation;
        window_step(source, 0);
    }
    window_close();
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
        if (!pc98::host::window_open(pc98::host::WindowOptions{}, &error)) {
            failed = true;
            up = true;
            return;
        }
        up = true;
        while (!stop) {
            pc98::host::window_step(source, 17);
            shown_x = rendered_x; // presented by now
        }
        pc98::host::window_close();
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
