// The board driver's row transfer through the I/O bus: one 640-pixel row in
// the three-byte format to a device that only counts accesses and always
// reads ready. The figure of merit is nanoseconds per pixel.
#include "board/board.h"
#include "machine/ports.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

struct CountingDevice final : pc98::IoDevice {
    uint64_t accesses = 0;
    uint8_t in8(uint16_t) override { return ++accesses, 0; }
    uint16_t in16(uint16_t) override { return ++accesses, 0; }
    void out8(uint16_t, uint8_t) override { ++accesses; }
    void out16(uint16_t, uint16_t) override { ++accesses; }
};

void BM_WriteRow640ThreeByte(benchmark::State& state) {
    CountingDevice device;
    pc98::ports_attach(0x00D0, 32, &device);
    brd_state = brd_state_initial;
    std::vector<uint8_t> row(640 * 3);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    for (auto _ : state) {
        const int16_t r = brd_write_rows(row.data(), 0, 100, 640, 1, BRD_FMT_3BYTE);
        benchmark::DoNotOptimize(r);
    }
    // Shown as time per pixel (for instance "8.5ns").
    state.counters["per_pixel"] = benchmark::Counter(
        640, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["accesses_per_row"] =
        static_cast<double>(device.accesses) / static_cast<double>(state.iterations());
    pc98::ports_detach(&device);
}
BENCHMARK(BM_WriteRow640ThreeByte);

} // namespace

BENCHMARK_MAIN();
