// How fast the monitors draw: terminal frames in each encoding (our half
// blocks, libchafa's symbols, sixel, kitty) and window frames (SDL; under an X
// server when DISPLAY is set, else SDL's dummy driver).
#include "machine/monitor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace pc98;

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

} // namespace

BENCHMARK_MAIN();
