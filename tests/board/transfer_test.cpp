// Pixel rows to and from the frame in the three pixel formats.
#include "scripted_bus.h"

#include <string>

namespace board_test {
namespace {

using Commands = std::vector<std::vector<uint16_t>>;

constexpr uint16_t B = 0x00D0;
constexpr uint16_t WIDTH = B + BRD_PORT_WIDTH;
constexpr uint16_t START = B + BRD_PORT_START;
constexpr uint16_t X = B + BRD_PORT_X;
constexpr uint16_t Y = B + BRD_PORT_Y;
constexpr uint16_t S = B + BRD_PORT_STATUS;
constexpr uint16_t DATA = B + BRD_PORT_DATA;
constexpr uint16_t DATA8 = B + BRD_PORT_DATA8;

// A block whose bytes all differ from their neighbours, so a swap shows.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// A control command to a board that answers `ready`, with its ready wait.
std::vector<Access> control(uint16_t value, uint16_t ready = 0) {
    std::vector<Access> t = command_trace(B, ready, {BRD_CMD_TRANSFER, value});
    t.push_back(R16(S, ready));
    return t;
}

std::vector<Access> registers(uint16_t x, uint16_t y, uint16_t width, uint16_t ready = 0) {
    return {W16(X, x), W16(Y, y), W16(WIDTH, width), R16(S, ready)};
}

std::vector<Access> start(uint16_t ready = 0) {
    return {W16(START, 1), R16(S, ready)};
}

// Only the accesses to the data ports.
std::vector<Access> data_accesses(const std::vector<Access>& trace) {
    std::vector<Access> out;
    for (const Access& a : trace)
        if (a.port == DATA || a.port == DATA8) out.push_back(a);
    return out;
}

uint32_t count(const std::vector<Access>& trace) {
    uint32_t n = 0;
    for (const Access& a : trace) n += a.times;
    return n;
}

class TransferTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        bus.fallback(S, 0x0000);
    }
    void expect_trace(const std::vector<Access>& want) { EXPECT_EQ(bus.trace, merged(want)); }
};

TEST_F(TransferTest, BadFormatTouchesNoPort) {
    uint8_t block[16] = {};
    for (int16_t format : {3, -1, 0x0100}) {
        EXPECT_EQ(brd_write_rows(block, 0, 0, 1, 1, format), BRD_ERR_ARG) << format;
        EXPECT_EQ(brd_read_rows(block, 0, 0, 1, 1, format), BRD_ERR_ARG) << format;
    }
    EXPECT_TRUE(bus.trace.empty());
}

TEST_F(TransferTest, ControlCommandWaitsForTheBoard) {
    EXPECT_EQ(brd_transfer_control(BRD_XFER_END), BRD_OK);
    expect_trace(control(255));

    ScriptedBus busy_after;
    busy_after.answer(S, 0x0000, 2);
    busy_after.fallback(S, kBusy);
    EXPECT_EQ(brd_transfer_control(BRD_XFER_WRITE), BRD_ERR_TIMEOUT);
    EXPECT_EQ(busy_after.trace.back(), R16(S, kBusy, 3000000));
}

TEST_F(TransferTest, ThreeByteRowWrite) {
    const std::vector<uint8_t> row = pattern(1920 + 3);
    ASSERT_EQ(brd_write_rows(row.data(), 0, 123, 640, 1, BRD_FMT_3BYTE), BRD_OK);
    std::vector<Access> want = control(1);
    append(want, registers(0, 123, 640));
    append(want, start());
    for (int i = 0; i < 640; ++i) {
        want.push_back(W16(DATA, static_cast<uint16_t>(row[3 * i] | row[3 * i + 1] << 8)));
        want.push_back(W8(DATA, row[3 * i + 2]));
    }
    want.push_back(R16(S, 0));
    append(want, control(255));
    expect_trace(want);
}

TEST_F(TransferTest, FourByteRowsWrite) {
    const std::vector<uint8_t> rows = pattern(24);
    ASSERT_EQ(brd_write_rows(rows.data(), 5, 6, 3, 2, BRD_FMT_4BYTE), BRD_OK);
    std::vector<Access> want = control(1);
    append(want, registers(5, 6, 3));
    append(want, start());
    for (int r = 0; r < 2; ++r) {
        for (int w = 0; w < 6; ++w) {
            const int i = 12 * r + 2 * w;
            want.push_back(W16(DATA, static_cast<uint16_t>(rows[i] | rows[i + 1] << 8)));
        }
        want.push_back(R16(S, 0));
    }
    append(want, control(255));
    expect_trace(want);
}

// Format 2 is written in transfer mode 2 and the remembered mode put back.
TEST_F(TransferTest, ByteRowsWriteSwitchesTheTransferMode) {
    brd_transfer_mode = 1;
    const std::vector<uint8_t> rows = pattern(8);
    ASSERT_EQ(brd_write_rows(rows.data(), 1, 2, 4, 2, BRD_FMT_1BYTE), BRD_OK);
    std::vector<Access> want = command_trace(B, 0, {BRD_CMD_TRANSFER_MODE, 2});
    append(want, control(5));
    append(want, registers(1, 2, 4));
    append(want, start());
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < 4; ++i) want.push_back(W8(DATA8, rows[4 * r + i]));
        want.push_back(R16(S, 0));
    }
    append(want, control(255));
    append(want, command_trace(B, 0, {BRD_CMD_TRANSFER_MODE, 1}));
    expect_trace(want);
    EXPECT_EQ(brd_transfer_mode, 1);
}

// A row written and read back comes back in the same byte order: the read
// makes the write's accesses in the same order and widths.
TEST_F(TransferTest, ThreeByteReadMirrorsTheWrite) {
    const std::vector<uint8_t> out = pattern(15);
    ASSERT_EQ(brd_write_rows(out.data(), 7, 8, 5, 1, BRD_FMT_3BYTE), BRD_OK);
    const std::vector<Access> written = data_accesses(bus.trace);

    ScriptedBus reader;
    reader.fallback(S, 0x0000);
    for (const Access& a : written) reader.answer(DATA, a.value, a.times);
    std::vector<uint8_t> in(16, 0xEE);
    ASSERT_EQ(brd_read_rows(in.data(), 7, 8, 5, 1, BRD_FMT_3BYTE), BRD_OK);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 15), out);
    EXPECT_EQ(in[15], 0xEE);

    const std::vector<Access> read = data_accesses(reader.trace);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].dir, IN);
        EXPECT_EQ(read[i].width, written[i].width) << i;
        EXPECT_EQ(read[i].port, written[i].port) << i;
    }
    std::vector<Access> want = control(0);
    append(want, registers(7, 8, 5));
    append(want, start());
    append(want, read);
    want.push_back(R16(S, 0));
    append(want, control(255));
    EXPECT_EQ(reader.trace, merged(want));
}

TEST_F(TransferTest, FourByteRowsRead) {
    const uint16_t words[8] = {0x0201, 0x0403, 0x0605, 0x0807, 0x0A09, 0x0C0B, 0x0E0D, 0x100F};
    for (uint16_t w : words) bus.answer(DATA, w);
    std::vector<uint8_t> in(17, 0xEE);
    ASSERT_EQ(brd_read_rows(in.data(), 0, 0, 2, 2, BRD_FMT_4BYTE), BRD_OK);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(in[i], i + 1) << i;
    EXPECT_EQ(in[16], 0xEE);
    EXPECT_EQ(commands_in(bus.trace, B),
              (Commands{{BRD_CMD_TRANSFER, 0}, {BRD_CMD_TRANSFER, 255}}));
    EXPECT_EQ(data_accesses(bus.trace).size(), 8u);
}

// Each format-2 row has its own start and ends when the status reads 6; a
// ready value other than 6 does not end it.
TEST_F(TransferTest, ByteRowsReadStartEachRowAndWaitForSix) {
    bus.answer(S, 0x0000, 5); // control waits, set-up, first start
    bus.answer(S, 0x0000, 2); // ready, but the row is not done
    bus.answer(S, 0x0006);
    bus.answer(S, 0x0000); // second start
    bus.answer(S, 0x0006);
    for (uint8_t v : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}) bus.answer(DATA8, v);
    std::vector<uint8_t> in(7, 0xEE);
    ASSERT_EQ(brd_read_rows(in.data(), 3, 4, 3, 2, BRD_FMT_1BYTE), BRD_OK);
    EXPECT_EQ(in, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE}));

    std::vector<Access> want = control(4);
    append(want, registers(3, 4, 3));
    append(want, start());
    append(want, {R8(DATA8, 0x11), R8(DATA8, 0x22), R8(DATA8, 0x33), R16(S, 0, 2), R16(S, 6)});
    append(want, start());
    append(want, {R8(DATA8, 0x44), R8(DATA8, 0x55), R8(DATA8, 0x66), R16(S, 6)});
    append(want, control(255));
    expect_trace(want);
}

// A time-out after the first of several rows ends the transfer there: no
// more rows, no end control, no restored transfer mode.
struct TimeoutCase {
    const char* name;
    bool write;
    int16_t format;
    uint32_t ready_reads; // status reads answered ready before the board hangs
    Commands commands;
    uint32_t data_accesses; // one row's worth
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeoutTest : public BoardTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, AfterTheFirstRow) {
    const TimeoutCase& c = GetParam();
    brd_transfer_mode = 1;
    bus.answer(S, 0x0000, c.ready_reads);
    bus.fallback(S, kBusy);
    std::vector<uint8_t> block = pattern(4 * 4 * 3);
    const std::vector<uint8_t> before = block;
    const int16_t r = c.write ? brd_write_rows(block.data(), 0, 0, 4, 3, c.format)
                              : brd_read_rows(block.data(), 0, 0, 4, 3, c.format);
    EXPECT_EQ(r, BRD_ERR_TIMEOUT);
    EXPECT_EQ(commands_in(bus.trace, B), c.commands);
    EXPECT_EQ(count(data_accesses(bus.trace)), c.data_accesses);
    EXPECT_EQ(bus.trace.back(), R16(S, kBusy, 3000000));
    if (!c.write) {
        // The first row arrived (an open data port reads all ones); the rest
        // of the block is untouched.
        const size_t stride = c.format == BRD_FMT_3BYTE ? 12 : c.format == BRD_FMT_4BYTE ? 16 : 4;
        for (size_t i = 0; i < block.size(); ++i)
            EXPECT_EQ(block[i], i < stride ? 0xFF : before[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TimeoutTest,
    ::testing::Values(TimeoutCase{"Write3Byte", true, BRD_FMT_3BYTE, 5, {{BRD_CMD_TRANSFER, 1}}, 8},
                      TimeoutCase{"Write4Byte", true, BRD_FMT_4BYTE, 5, {{BRD_CMD_TRANSFER, 1}}, 8},
                      TimeoutCase{"Write1Byte",
                                  true,
                                  BRD_FMT_1BYTE,
                                  7,
                                  {{BRD_CMD_TRANSFER_MODE, 2}, {BRD_CMD_TRANSFER, 5}},
                                  4},
                      TimeoutCase{"Read3Byte", false, BRD_FMT_3BYTE, 5, {{BRD_CMD_TRANSFER, 0}}, 8},
                      TimeoutCase{"Read4Byte", false, BRD_FMT_4BYTE, 5, {{BRD_CMD_TRANSFER, 0}}, 8},
                      TimeoutCase{
                          "Read1Byte", false, BRD_FMT_1BYTE, 5, {{BRD_CMD_TRANSFER, 4}}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace board_test
