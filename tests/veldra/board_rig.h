// A board of its own for each test: a scratch directory holding the state
// file, the machine's settings pointed at it, and the board put on the bus.
#pragma once
#include "board/board.h"
#include "machine/machine.h"
#include "machine/settings.h"
#include "machine/testing.h"
#include "machine/veldra/board_state.h"
#include "machine/veldra/veldra.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace rig {

namespace fs = std::filesystem;

inline fs::path scratch_dir() {
    std::string tmpl = (fs::temp_directory_path() / "veldra-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (!made) return {};
    return made;
}

struct Board : ::testing::Test {
    fs::path dir;
    fs::path path;

    void SetUp() override {
        dir = scratch_dir();
        path = dir / "board";
        auto& s = pc98::settings();
        s = pc98::Settings{};
        s.board_path = path.string();
        s.timing = pc98::Timing::Instant;
        pc98::testing::machine().set_board_busy_read_ns(0);
    }
    void TearDown() override {
        pc98::testing::remove_board();
        brd_state = brd_state_initial;
        pc98::testing::machine().set_board_busy_read_ns(1000);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Put a board in the machine with these settings.
    void install(int base = 0, pc98::Timing timing = pc98::Timing::Instant,
                 bool fault_busy = false) {
        auto& s = pc98::settings();
        s.base = base;
        s.timing = timing;
        s.fault_busy = fault_busy;
        ASSERT_EQ(pc98::testing::power_on(pc98::testing::Part::Board), "");
    }
    const pc98::veldra::BoardState& state() const {
        const auto* s = pc98::veldra_live_state();
        EXPECT_NE(s, nullptr);
        return *s;
    }
    const pc98::veldra::Registers& regs() const { return state().regs; }
    static uint16_t port(int base, int offset) {
        return static_cast<uint16_t>(0x00D0 + 0x100 * base + offset);
    }
    // A frame pixel as the board holds it.
    const uint8_t* pixel(int x, int y) const {
        int w = pc98::veldra::frame_width(regs());
        return state().frame_rgb + 3 * (static_cast<size_t>(y) * w + x);
    }
};

} // namespace rig
