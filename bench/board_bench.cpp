// The board driver's row transfer through the I/O bus: one 640-pixel row in
// the three-byte format written to, and read back from, a device that only
// counts accesses and always reads ready; once with every access a call into
// the device (0), once with its data port's writes posted and its reads
// prefetched (1), and once with the device lending the bus a window of its
// memory for the row's pixels (2), as the board does for 3-byte pixels. The
// figure of merit is nanoseconds per pixel.
#include "board/board.h"
#include "machine/ports.h"
#include "machine/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t kData = 0x00D8;

struct CountingDevice final : pc98::IoDevice {
    explicit CountingDevice(int batching) : windows(batching == 2) {
        pc98::testing::machine().bus().attach(0x00D0, 32, this);
        if (!batching) return;
        pc98::testing::machine().bus().post_writes(kData, this);
        pc98::testing::machine().bus().prefetch_reads(kData, this);
    }
    ~CountingDevice() override { pc98::testing::machine().bus().detach(this); }
    uint64_t accesses = 0;
    bool byte_next = false; // after a word, a byte: the pixel's second half
    uint8_t in8(uint16_t) override { return ++accesses, byte_next = false, 0; }
    uint16_t in16(uint16_t) override { return ++accesses, byte_next = true, 0; }
    void out8(uint16_t, uint8_t) override { ++accesses; }
    void out16(uint16_t, uint16_t) override { ++accesses; }
    void posted_writes(uint16_t, const uint32_t*, size_t n) override { accesses += n; }
    // A row's reads at a time, a word then a byte for each pixel, copied from
    // a pattern so that the device itself costs next to nothing.
    size_t prefetch_reads(uint16_t, uint32_t* entries, size_t max) override {
        static const std::vector<uint32_t> pattern = [] {
            std::vector<uint32_t> p(2 * 640 + 1);
            for (size_t i = 0; i < p.size(); ++i) p[i] = i % 2 ? 0 : pc98::kPosted8;
            return p;
        }();
        const size_t n = std::min<size_t>(max, 2 * 640);
        std::copy_n(pattern.begin() + (byte_next ? 0 : 1), n, entries);
        return n;
    }
    void prefetched_reads_taken(uint16_t, size_t n) override {
        accesses += n;
        if (n % 2) byte_next = !byte_next;
    }
    // A row's pixels short of its last, from the start of a row of memory
    // (after the row's first write, or its first read).
    const bool windows;
    std::vector<uint8_t> memory = std::vector<uint8_t>(3 * 641);
    bool lent_half = false;
    bool lend(Window& w, bool half) {
        if (!windows) return false;
        lent_half = half;
        w.start = memory.data();
        w.end = w.start + 3 * 639;
        w.half = half;
        return true;
    }
    bool lend_write_window(uint16_t, Window& w) override { return lend(w, false); }
    bool lend_read_window(uint16_t, Window& w) override { return byte_next && lend(w, true); }
    void window_returned(uint16_t, size_t pixels, bool half, uint16_t) override {
        accesses += 2 * pixels + (half ? 1 : 0) - (lent_half ? 1 : 0);
        byte_next = half;
    }
};

template <bool kRead> void row_transfers(benchmark::State& state) {
    CountingDevice device(static_cast<int>(state.range(0)));
    brd_state = brd_state_initial;
    std::vector<uint8_t> row(640 * 3);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    for (auto _ : state) {
        const int16_t r = kRead ? brd_read_rows(row.data(), 0, 100, 640, 1, BRD_FMT_3BYTE)
                                : brd_write_rows(row.data(), 0, 100, 640, 1, BRD_FMT_3BYTE);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(row.data());
    }
    pc98::testing::machine().bus().settle();
    // Shown as time per pixel (for instance "8.5ns").
    state.counters["per_pixel"] = benchmark::Counter(
        640, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["accesses_per_row"] =
        static_cast<double>(device.accesses) / static_cast<double>(state.iterations());
    const char* labels[] = {"calls", "batched", "window"};
    state.SetLabel(labels[state.range(0)]);
}

void BM_WriteRow640ThreeByte(benchmark::State& state) {
    row_transfers<false>(state);
}
void BM_ReadRow640ThreeByte(benchmark::State& state) {
    row_transfers<true>(state);
}
BENCHMARK(BM_WriteRow640ThreeByte)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadRow640ThreeByte)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
