// The VELDRA board's speed: port accesses on its data port, a 640-pixel row
// written by the driver into the board and one read back, the renderer's time for one
// 640 x 400 screen at zoom 1, 8 and 1/4, and a wait on a board that gives no
// answer while the break is under way.
#include "bench/bench_board.h"
#include "board/board.h"
#include "machine/dos.h"
#include "machine/machine.h"
#include "machine/settings.h"
#include "machine/testing.h"
#include "machine/veldra/render.h"
#include "machine/veldra/veldra.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using bench::BenchBoard;

BenchBoard& board() {
    static BenchBoard b;
    return b;
}

void BM_DataPortAccesses(benchmark::State& state) {
    board();
    brd_transfer_control(BRD_XFER_WRITE);
    brd_out16(0x00D4, 0);
    brd_out16(0x00D6, 0);
    brd_out16(0x00D0, 640);
    brd_out16(0x00D2, 1);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            brd_out16(0x00D8, static_cast<uint16_t>(i));
            brd_out8(0x00D8, static_cast<uint8_t>(i));
        }
    }
    brd_transfer_control(BRD_XFER_END);
    state.SetItemsProcessed(state.iterations() * 2000);
    state.SetLabel("items: port accesses");
}
BENCHMARK(BM_DataPortAccesses);

void BM_WriteRow640IntoBoard(benchmark::State& state) {
    board();
    std::vector<uint8_t> row(3 * 640);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    int16_t y = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(brd_write_rows(row.data(), 0, y, 640, 1, BRD_FMT_3BYTE));
        y = static_cast<int16_t>((y + 1) % 808);
    }
    state.SetItemsProcessed(state.iterations() * 640);
    state.SetLabel("items: pixels");
}
BENCHMARK(BM_WriteRow640IntoBoard);

void BM_ReadRow640FromBoard(benchmark::State& state) {
    board();
    std::vector<uint8_t> row(3 * 640);
    int16_t y = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(brd_read_rows(row.data(), 0, y, 640, 1, BRD_FMT_3BYTE));
        benchmark::DoNotOptimize(row.data());
        y = static_cast<int16_t>((y + 1) % 808);
    }
    state.SetItemsProcessed(state.iterations() * 640);
    state.SetLabel("items: pixels");
}
BENCHMARK(BM_ReadRow640FromBoard);

void BM_RenderScreen(benchmark::State& state) {
    board();
    int16_t factor = static_cast<int16_t>(state.range(0));
    brd_set_zoom(factor, factor);
    brd_set_origin(100, 300);
    std::vector<uint8_t> screen(pc98::veldra::kScreenBytes);
    const auto* s = pc98::veldra_live_state();
    for (auto _ : state) {
        pc98::veldra::render_screen(*s, screen.data());
        benchmark::DoNotOptimize(screen.data());
    }
    brd_set_zoom(1, 1);
}
BENCHMARK(BM_RenderScreen)->Arg(1)->Arg(8)->Arg(-4)->Unit(benchmark::kMillisecond);

// A wait of the driver on a board in compatible mode (the -e1 probe) with the
// break under way: its 3,000,000 status reads all made, read busy, with no
// host time owed. The figure of merit is the time of one whole wait, which
// stands between the break and the DOS call that takes it.
void BM_ProbeOfACompatibleBoardWithTheBreakUnderWay(benchmark::State& state) {
    board();
    brd_reset_to_compatible();
    pc98::testing::machine().stop().raise(SIGINT);
    for (auto _ : state) benchmark::DoNotOptimize(brd_set_display(0));
    state.SetItemsProcessed(state.iterations() * 3'000'000);
    state.SetLabel("items: status reads");
    // The break ignored and gone past, the board running again.
    dos_sighandler before = dos_signal(SIGINT, SIG_IGN);
    dos_break_point();
    dos_signal(SIGINT, before);
    brd_open(-1);
}
BENCHMARK(BM_ProbeOfACompatibleBoardWithTheBreakUnderWay)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
