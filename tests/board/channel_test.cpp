// The status waits and the command channel.
#include "scripted_bus.h"

namespace board_test {
namespace {

constexpr uint16_t STATUS = 0x00D6;
constexpr uint16_t COMMAND = 0x00DC;
constexpr uint16_t PARAM = 0x00DE;

using ChannelTest = BoardTest;

TEST_F(ChannelTest, CommandWithoutParametersIsOneWaitAndOneWrite) {
    bus.fallback(STATUS, 0x0000);
    EXPECT_EQ(brd_command(0x0012, nullptr), BRD_OK);
    EXPECT_EQ(bus.trace, (std::vector<Access>{R16(STATUS, 0), W16(COMMAND, 0x0012)}));
}

TEST_F(ChannelTest, SevenParametersGiveEightWaitsAndEightWrites) {
    bus.fallback(STATUS, 0x0001);
    const uint16_t p[7] = {10, 20, 30, 40, 0xFFFF, 0x8000, 0};
    EXPECT_EQ(brd_command(0x0734, p), BRD_OK);
    EXPECT_EQ(bus.trace, command_trace(0x00D0, 1, {0x0734, 10, 20, 30, 40, 0xFFFF, 0x8000, 0}));
    // Interrupts are masked from the command word to the last parameter,
    // the waits between the parameters included, and not before.
    ASSERT_EQ(bus.trace.size(), 16u);
    EXPECT_FALSE(bus.trace[0].masked);
    for (size_t i = 1; i < bus.trace.size(); ++i) EXPECT_TRUE(bus.trace[i].masked) << i;
}

struct WaitCase {
    const char* name;
    bool row_done; // brd_wait_row_done rather than brd_wait_ready
    int16_t rounds;
    uint32_t busy_reads; // 0xFFFF reads before the script's last value
    int32_t then;        // the value after them, or -1 for none (busy on)
    int16_t result;
    uint32_t reads; // status reads made
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitTest : public BoardTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, CountsStatusReads) {
    const WaitCase& c = GetParam();
    bus.answer(STATUS, kBusy, c.busy_reads);
    if (c.then >= 0) bus.answer(STATUS, static_cast<uint16_t>(c.then));
    bus.fallback(STATUS, kBusy);
    const int16_t r = c.row_done ? brd_wait_row_done(c.rounds) : brd_wait_ready(c.rounds);
    EXPECT_EQ(r, c.result);
    uint32_t reads = 0;
    for (const Access& a : bus.trace) {
        EXPECT_EQ(a.port, STATUS);
        EXPECT_EQ(a.dir, IN);
        reads += a.times;
    }
    EXPECT_EQ(reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitTest,
    ::testing::Values(
        WaitCase{"ReadyAfterLastBusyRead", false, 300, 2999999, 0x1234, BRD_OK, 3000000},
        WaitCase{"ReadyGivesUpAfterThreeMillion", false, 300, 3000000, 0x1234, BRD_ERR_TIMEOUT,
                 3000000},
        WaitCase{"OneRoundIsTenThousandReads", false, 1, 10000, -1, BRD_ERR_TIMEOUT, 10000},
        WaitCase{"ZeroIsReady", false, 300, 0, 0x0000, BRD_OK, 1},
        WaitCase{"SixIsReady", false, 300, 0, 0x0006, BRD_OK, 1},
        WaitCase{"RowDoneAfterLastBusyRead", true, 300, 2999999, 0x0006, BRD_OK, 3000000},
        WaitCase{"RowDoneGivesUpAfterThreeMillion", true, 300, 3000000, 0x0006, BRD_ERR_TIMEOUT,
                 3000000},
        WaitCase{"RowDoneOnSix", true, 300, 0, 0x0006, BRD_OK, 1},
        WaitCase{"RowDoneReadsOnPastZero", true, 1, 0, 0x0000, BRD_ERR_TIMEOUT, 10000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, RowDoneWaitsForSixPastOtherReadyValues) {
    bus.answer(STATUS, 0x0000, 3);
    bus.answer(STATUS, kBusy, 2);
    bus.answer(STATUS, 0x0005);
    bus.answer(STATUS, 0x0006);
    EXPECT_EQ(brd_wait_row_done(300), BRD_OK);
    EXPECT_EQ(bus.trace, (std::vector<Access>{R16(STATUS, 0, 3), R16(STATUS, kBusy, 2),
                                              R16(STATUS, 5), R16(STATUS, 6)}));
}

TEST_F(ChannelTest, FirstWaitTimingOutWritesNothingAndUnmasks) {
    bus.fallback(STATUS, kBusy);
    brd_interrupts_off(); // the caller's state must not leak through
    check_masking = false;
    const uint16_t p[2] = {1, 2};
    EXPECT_EQ(brd_command(0x0204, p), BRD_ERR_TIMEOUT);
    EXPECT_EQ(bus.trace, (std::vector<Access>{R16(STATUS, kBusy, 3000000)}));
}

TEST_F(ChannelTest, TimeOutBeforeAParameterStopsThereAndUnmasks) {
    bus.answer(STATUS, 0x0000, 2);
    bus.fallback(STATUS, kBusy);
    const uint16_t p[2] = {7, 8};
    EXPECT_EQ(brd_command(0x0204, p), BRD_ERR_TIMEOUT);
    EXPECT_EQ(bus.trace, (std::vector<Access>{R16(STATUS, 0), W16(COMMAND, 0x0204), R16(STATUS, 0),
                                              W16(PARAM, 7), R16(STATUS, kBusy, 3000000)}));
}

TEST_F(ChannelTest, UsesTheCurrentBase) {
    brd_io_base = 0x0AD0;
    bus.fallback(0x0AD6, 0x0000);
    const uint16_t p[1] = {3};
    EXPECT_EQ(brd_command(0x0103, p), BRD_OK);
    EXPECT_EQ(bus.trace, command_trace(0x0AD0, 0, {0x0103, 3}));
}

} // namespace
} // namespace board_test
