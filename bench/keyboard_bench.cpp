// What the machine's services cost the view loops: one pass of the cursor-key
// loop's BIOS calls (key sense, buffer sense, shift status) with keys from a
// window and from a terminal, and the EMS map calls of one row exchange.
#include "machine/bios.h"
#include "machine/testing.h"
#include "machine/cpu.h"
#include "machine/ems.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "machine/settings.h"
#include "machine/testing.h"

#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

namespace {

uint8_t bios(uint8_t ah, uint8_t al = 0) {
    REGS r{};
    r.h.ah = ah;
    r.h.al = al;
    int86(0x18, &r, &r);
    return r.h.ah;
}

void cursor_pass(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bios(0x04, 7));
        benchmark::DoNotOptimize(bios(0x01));
        benchmark::DoNotOptimize(bios(0x02));
    }
}

void BM_CursorLoopPassWindowKeys(benchmark::State& state) {
    pc98::settings().keys_scripted = false;
    pc98::testing::machine().set_key_terminal(-1);
    // The BIOS with its keyboard.
    pc98::testing::power_on(pc98::testing::Part::Bios);
    pc98::testing::machine().keyboard().set_window(true);
    pc98::testing::machine().keyboard().host_key(pc98::PcKey::Right, true, false);
    cursor_pass(state);
}
BENCHMARK(BM_CursorLoopPassWindowKeys);

// Each BIOS call looks at the terminal for new bytes.
void BM_CursorLoopPassTerminalKeys(benchmark::State& state) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    pc98::settings().keys_scripted = false;
    pc98::testing::machine().set_key_terminal(slave);
    // The BIOS with its keyboard, the protocol query unanswered.
    pc98::testing::power_on(pc98::testing::Part::Bios);
    cursor_pass(state);
    pc98::testing::machine().set_key_terminal(-1);
    pc98::testing::power_on(pc98::testing::Part::Keyboard);
    close(master);
    close(slave);
}
BENCHMARK(BM_CursorLoopPassTerminalKeys);

// A slot over a page end: two map calls.
void BM_EmsMapTwoPages(benchmark::State& state) {
    pc98::settings().ems_pages = 2048;
    pc98::testing::power_on(pc98::testing::Part::Ems);
    REGS r{};
    r.h.ah = 0x43;
    r.x.bx = 140;
    int86(0x67, &r, &r);
    uint16_t handle = r.x.dx;
    uint16_t page = 0;
    for (auto _ : state) {
        for (uint8_t physical = 0; physical < 2; ++physical) {
            r.h.ah = 0x44;
            r.h.al = physical;
            r.x.bx = static_cast<uint16_t>((page + physical) % 140);
            r.x.dx = handle;
            int86(0x67, &r, &r);
        }
        page = static_cast<uint16_t>((page + 1) % 140);
    }
}
BENCHMARK(BM_EmsMapTwoPages);

} // namespace

BENCHMARK_MAIN();
