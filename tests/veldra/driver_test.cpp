// The board driver against this board: start-up at every base and with a
// move, the hand-back, each display command's effect, the frame layouts, the
// rows written and read in every format and transfer mode, and fills.
#include "board_rig.h"

#include "machine/testing.h"
#include "machine/veldra/render.h"

#include <numeric>
#include <vector>

namespace {

using namespace pc98::veldra;
using rig::Board;

using Driver = Board;

TEST_F(Driver, OpenFindsTheBoardAtEveryBaseAndSetsItsDefaults) {
    for (int base : {0, 1, 9, 15}) {
        SCOPED_TRACE(base);
        install(base);
        ASSERT_EQ(brd_open(-1), BRD_OK);
        EXPECT_EQ(brd_io_base, port(base, 0));
        const Registers& r = regs();
        EXPECT_EQ(r.power, kRunning);
        EXPECT_EQ(r.records, 111u);
        EXPECT_EQ(r.starts, 1u);
        EXPECT_EQ(frame_width(r), 640);
        EXPECT_EQ(frame_rows(r), 808);
        EXPECT_EQ(r.zoom_x, 2);
        EXPECT_EQ(r.zoom_y, 2);
        EXPECT_EQ(r.origin_x + r.origin_y + r.cursor_x + r.cursor_y + r.transfer_mode, 0);
        EXPECT_EQ(std::vector<int>(r.window, r.window + 4), (std::vector<int>{0, 0, 639, 807}));
        EXPECT_EQ(std::vector<int>(r.view, r.view + 4), (std::vector<int>{0, 0, 639, 399}));
        // The default arrow in slot 0: row 0 code 1 at the tip, row 2 codes 1, 2, 1.
        EXPECT_EQ(r.pattern_attr[0], 0x0138);
        EXPECT_EQ(state().patterns[0][0], 0x01);
        EXPECT_EQ(state().patterns[0][16], 0x19);
        EXPECT_EQ(state().patterns[0][31 * 8], 0x00);
        pc98::testing::remove_board();
        brd_state = brd_state_initial;
        std::filesystem::remove(path); // a new board for the next base
    }
}

TEST_F(Driver, OpenMovesTheBoardAndTheHandBackReturnsItToItsOwnBase) {
    install(0);
    ASSERT_EQ(brd_open(0x05D0), BRD_OK);
    EXPECT_EQ(brd_io_base, 0x05D0);
    EXPECT_EQ(regs().base, 5);
    EXPECT_EQ(brd_in16(0x00D6), 0xFFFF) << "nothing left at the old base";
    EXPECT_EQ(brd_set_display(1), BRD_OK);
    EXPECT_EQ(regs().display_mode, 1);

    // leave_board_mode: picture off, compatible mode, then the two bytes at
    // the default base, which the board (back at 0x00D0) takes silently.
    EXPECT_EQ(brd_set_display(0), BRD_OK);
    EXPECT_EQ(brd_reset_to_compatible(), BRD_OK);
    brd_out8(0x00D0, 0);
    brd_out8(0x00EE, 0);
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(regs().base, 0);
    EXPECT_EQ(brd_in16(0x00DE), 0xFF00);
    EXPECT_EQ(brd_in8(0x00EE), 0);
    EXPECT_EQ(brd_in16(0x05DE), 0xFFFF);

    ASSERT_EQ(brd_open(-1), BRD_OK);
    EXPECT_EQ(brd_io_base, 0x00D0);
    EXPECT_EQ(regs().starts, 2u);
}

TEST_F(Driver, BoardLeftRunningIsReusedOrFoundByTheSecondSearch) {
    install(3);
    ASSERT_EQ(brd_open(-1), BRD_OK);
    ASSERT_EQ(brd_set_display(1), BRD_OK);
    // The next run of the program: the same board, a fresh driver.
    pc98::testing::remove_board();
    brd_state = brd_state_initial;
    install(3);
    EXPECT_EQ(regs().power, kRunning);
    EXPECT_EQ(regs().display_mode, 1);
    // Exit mode 1's probe goes to 0x00D0, where this board is not.
    EXPECT_EQ(brd_set_display(0), BRD_ERR_TIMEOUT);
    ASSERT_EQ(brd_open(-1), BRD_OK);
    EXPECT_EQ(brd_io_base, 0x03D0);
    EXPECT_EQ(regs().starts, 2u);
    EXPECT_EQ(regs().records, 111u);

    // At base 0 the probe finds the running board and needs no start-up.
    pc98::testing::remove_board();
    brd_state = brd_state_initial;
    install(0);
    EXPECT_EQ(brd_set_display(0), BRD_OK);
    EXPECT_EQ(regs().display_mode, 0);
}

TEST_F(Driver, BoardLeftHaltedByAFailedStartIsStartedAfresh) {
    install(0, pc98::Timing::Instant, true);
    ASSERT_EQ(brd_open(-1), BRD_ERR_TIMEOUT);
    pc98::testing::remove_board();
    brd_state = brd_state_initial;
    install();
    ASSERT_EQ(regs().power, kLoader);
    // Exit mode 1's probe does not mistake the halted board for a running one.
    EXPECT_EQ(brd_set_display(0), BRD_ERR_TIMEOUT);
    EXPECT_EQ(brd_open(-1), BRD_OK);
    EXPECT_EQ(regs().power, kRunning);
}

TEST_F(Driver, CompatibleBoardIgnoresCommands) {
    install();
    EXPECT_EQ(brd_set_display(0), BRD_ERR_TIMEOUT);
    EXPECT_EQ(regs().power, kCompatible);
}

TEST_F(Driver, WrongFirmwareHangsTheBoard) {
    install();
    std::vector<uint8_t> image(brd_firmware_image, brd_firmware_image + BRD_FIRMWARE_SIZE);
    image[100] ^= 0x01;
    EXPECT_EQ(brd_start(-1, image.data(), static_cast<uint16_t>(image.size())), BRD_ERR_TIMEOUT);
    EXPECT_EQ(regs().power, kHung);
    brd_state = brd_state_initial;
    EXPECT_EQ(brd_open(-1), BRD_ERR_NO_BOARD) << "a hung board answers no search";
}

TEST_F(Driver, BoardThatStaysBusyTimesOut) {
    install(0, pc98::Timing::Instant, true);
    EXPECT_EQ(brd_open(-1), BRD_ERR_TIMEOUT);
}

TEST_F(Driver, DisplayCommandsTakeEffectOnTheBoard) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    const Registers& r = regs();
    EXPECT_EQ(brd_set_display(1), BRD_OK);
    EXPECT_EQ(r.display_mode, 1);
    EXPECT_EQ(brd_set_origin(650, 810), BRD_OK);
    EXPECT_EQ(r.origin_x, 10);
    EXPECT_EQ(r.origin_y, 2);
    EXPECT_EQ(brd_set_origin(-1, -1), BRD_OK);
    EXPECT_EQ(r.origin_x, 639);
    EXPECT_EQ(r.origin_y, 807);
    EXPECT_EQ(brd_set_zoom(-2, 8), BRD_OK);
    EXPECT_EQ(r.zoom_x, 1);
    EXPECT_EQ(r.zoom_y, 5);
    EXPECT_EQ(brd_set_view(300, 200, 10, 20), BRD_OK);
    EXPECT_EQ(std::vector<int>(r.view, r.view + 4), (std::vector<int>{10, 20, 300, 200}));
    EXPECT_EQ(brd_set_window(5, 6, 7, 8), BRD_OK);
    EXPECT_EQ(std::vector<int>(r.window, r.window + 4), (std::vector<int>{5, 6, 7, 8}));
    EXPECT_EQ(brd_set_cursor_pos(639, 399), BRD_OK);
    EXPECT_EQ(r.cursor_x, 639);
    EXPECT_EQ(r.cursor_y, 399);
    EXPECT_EQ(brd_set_cursor(0, 2), BRD_OK);
    EXPECT_EQ(r.cursor_mode, 2);
    EXPECT_EQ(r.cursor_slot, 0);
    EXPECT_EQ(r.pattern_attr[0], 0x0138);
    EXPECT_EQ(brd_set_transfer_mode(2), BRD_OK);
    EXPECT_EQ(r.transfer_mode, 2);
    EXPECT_EQ(brd_set_display(0), BRD_OK);
    EXPECT_EQ(r.display_mode, 0);
}

// The board orders the window's corners itself, whatever order a driver
// sends them in: a fill is clipped to the window so ordered, and the state
// file's registers stay valid (another process does not find them damaged).
TEST_F(Driver, TheBoardOrdersTheWindowsCorners) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    const Registers& r = regs();
    const uint16_t corners[4] = {20, 30, 10, 5}; // x1, y1, x0, y0
    ASSERT_EQ(brd_command(BRD_CMD_WINDOW, corners), BRD_OK);
    ASSERT_EQ(brd_wait_ready(300), BRD_OK);
    EXPECT_EQ(std::vector<int>(r.window, r.window + 4), (std::vector<int>{10, 5, 20, 30}));
    EXPECT_TRUE(registers_valid(r));
    // The driver, which did not send this window, clips nothing itself.
    EXPECT_EQ(brd_fill_rect(0, 0, 40, 40, 1, 2, 3), BRD_OK);
    EXPECT_EQ(pixel(10, 5)[0], 1);
    EXPECT_EQ(pixel(20, 30)[2], 3);
    EXPECT_EQ(pixel(9, 5)[0], 0);
    EXPECT_EQ(pixel(20, 31)[0], 0);
}

TEST_F(Driver, EveryFrameWidthGetsTheRowsThatFit) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    for (int w = 256; w <= 2048; w += 128) {
        SCOPED_TRACE(w);
        ASSERT_EQ(brd_set_frame_width(static_cast<int16_t>(w)), BRD_OK);
        EXPECT_EQ(brd_frame_rows, 517120 / w / 8 * 8);
        EXPECT_EQ(frame_width(regs()), w);
        EXPECT_EQ(frame_rows(regs()), brd_frame_rows);
    }
    struct Layout {
        int16_t width, rows;
    } layouts[] = {{640, 808}, {768, 672}, {896, 576}, {1024, 504}, {1152, 448}, {1280, 400}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.width);
        ASSERT_EQ(brd_set_frame_width(l.width), BRD_OK);
        EXPECT_EQ(brd_frame_rows, l.rows);
        EXPECT_EQ(brd_set_frame_height(l.rows), BRD_OK);
    }
    ASSERT_EQ(brd_set_frame_width(640), BRD_OK);
    EXPECT_EQ(brd_set_frame_height(400), BRD_OK);
    EXPECT_EQ(frame_rows(regs()), 400);
}

// Bytes of a row block in a format: distinct, none of them zero.
std::vector<uint8_t> pattern_block(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(1 + (i * 7 + seed) % 251);
    return v;
}

TEST_F(Driver, RowsReadBackAsWrittenInEveryFormat) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    ASSERT_EQ(brd_set_frame_width(1024), BRD_OK); // 1024 x 504
    struct Case {
        int16_t format, x, y, width, rows;
    } cases[] = {
        {BRD_FMT_3BYTE, 0, 0, 640, 1},    {BRD_FMT_3BYTE, 1000, 502, 50, 4}, // past both edges
        {BRD_FMT_4BYTE, 17, 33, 3, 2},    {BRD_FMT_4BYTE, 1020, 0, 9, 3},
        {BRD_FMT_1BYTE, 100, 200, 64, 3}, {BRD_FMT_1BYTE, 1023, 503, 5, 2},
    };
    int bytes_per_pixel[] = {3, 4, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " at " << c.x << "," << c.y);
        size_t n = static_cast<size_t>(c.width) * c.rows * bytes_per_pixel[c.format];
        std::vector<uint8_t> out = pattern_block(n, c.x), in(n, 0);
        ASSERT_EQ(brd_write_rows(out.data(), c.x, c.y, c.width, c.rows, c.format), BRD_OK);
        ASSERT_EQ(brd_read_rows(in.data(), c.x, c.y, c.width, c.rows, c.format), BRD_OK);
        EXPECT_EQ(in, out);
        EXPECT_EQ(regs().transfer_mode, 0) << "the byte write's mode 2 is undone";
    }
    // Where the pixels went: the last case's second row wrapped to row 0 and
    // its second pixel to column 0; a byte pixel is grey.
    std::vector<uint8_t> grey = pattern_block(10, 1023);
    EXPECT_EQ(pixel(0, 0)[0], grey[6]);
    EXPECT_EQ(pixel(0, 0)[2], grey[6]);
    // A 3-byte row in the frame, byte 0 red.
    std::vector<uint8_t> row = pattern_block(1920, 0);
    EXPECT_EQ(pixel(100, 0)[0], row[300]);
    EXPECT_EQ(pixel(639, 0)[2], row[1919]);
}

TEST_F(Driver, FourthByteIsKeptBesideTheColour) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    uint8_t px[4] = {10, 20, 30, 40};
    ASSERT_EQ(brd_write_rows(px, 5, 5, 1, 1, BRD_FMT_4BYTE), BRD_OK);
    uint8_t rgb[3] = {1, 2, 3};
    ASSERT_EQ(brd_write_rows(rgb, 5, 5, 1, 1, BRD_FMT_3BYTE), BRD_OK);
    uint8_t back[4] = {};
    ASSERT_EQ(brd_read_rows(back, 5, 5, 1, 1, BRD_FMT_4BYTE), BRD_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{1, 2, 3, 40}));
    EXPECT_EQ(state().frame_extra[5 * 640 + 5], 40);
}

TEST_F(Driver, TransferModesKeyOutBlackOrWriteGrey) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    uint8_t base[6] = {9, 9, 9, 9, 9, 9};
    uint8_t row[6] = {0, 0, 0, 200, 100, 50};
    struct Case {
        int16_t mode;
        uint8_t first[3], second[3];
    } cases[] = {
        {0, {0, 0, 0}, {200, 100, 50}},
        {1, {9, 9, 9}, {200, 100, 50}},  // black is transparent
        {2, {0, 0, 0}, {124, 124, 124}}, // grey of (200, 100, 50)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(brd_set_transfer_mode(0), BRD_OK);
        ASSERT_EQ(brd_write_rows(base, 0, 0, 2, 1, BRD_FMT_3BYTE), BRD_OK);
        ASSERT_EQ(brd_set_transfer_mode(c.mode), BRD_OK);
        ASSERT_EQ(brd_write_rows(row, 0, 0, 2, 1, BRD_FMT_3BYTE), BRD_OK);
        EXPECT_EQ(std::vector<uint8_t>(pixel(0, 0), pixel(0, 0) + 3),
                  std::vector<uint8_t>(c.first, c.first + 3));
        EXPECT_EQ(std::vector<uint8_t>(pixel(1, 0), pixel(1, 0) + 3),
                  std::vector<uint8_t>(c.second, c.second + 3));
    }
    // A byte read gives the grey of a colour pixel.
    ASSERT_EQ(brd_set_transfer_mode(0), BRD_OK);
    ASSERT_EQ(brd_write_rows(row, 0, 0, 2, 1, BRD_FMT_3BYTE), BRD_OK);
    uint8_t g[2];
    ASSERT_EQ(brd_read_rows(g, 0, 0, 2, 1, BRD_FMT_1BYTE), BRD_OK);
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], 124);
}

TEST_F(Driver, FillIsClippedToTheWindowAndTheFrame) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    ASSERT_EQ(brd_set_window(10, 10, 20, 20), BRD_OK);
    EXPECT_EQ(brd_fill_rect(0, 0, 30, 30, 1, 2, 3), BRD_ERR_CLIP);
    EXPECT_EQ(pixel(10, 10)[0], 1);
    EXPECT_EQ(pixel(20, 20)[2], 3);
    EXPECT_EQ(pixel(9, 10)[0], 0);
    EXPECT_EQ(pixel(21, 20)[0], 0);
    EXPECT_EQ(pixel(15, 21)[0], 0);
    // The window may reach rows the current frame does not have: the board
    // stops at its last row.
    ASSERT_EQ(brd_set_frame_width(640), BRD_OK);
    ASSERT_EQ(brd_set_frame_height(400), BRD_OK);
    ASSERT_EQ(brd_set_window(0, 0, 639, 807), BRD_OK);
    EXPECT_EQ(brd_fill_rect(0, 390, 639, 807, 7, 7, 7), BRD_OK);
    EXPECT_EQ(pixel(639, 399)[0], 7);
    EXPECT_EQ(state().frame_rgb[3 * 640 * 400], 0) << "nothing beyond the 400 rows";
}

TEST_F(Driver, CursorPatternsUploadIntoTheirSlots) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    std::vector<uint8_t> record(BRD_CURSOR_RECORD_SIZE, 0);
    record[0] = 0x02;  // A: code 3 red
    record[1] = 0x0C;  // B: code 1 green, code 2 blue
    record[16] = 0x5A; // row 0: codes 1, 2
    record[17] = 0xF0; // codes 3, 0
    ASSERT_EQ(brd_load_cursor_pattern(record.data(), 7), BRD_OK);
    EXPECT_EQ(regs().pattern_attr[7], 0x020C);
    EXPECT_EQ(state().patterns[7][0], 0x39);
    ASSERT_EQ(brd_set_display(1), BRD_OK);
    ASSERT_EQ(brd_set_cursor_pos(100, 50), BRD_OK);
    ASSERT_EQ(brd_set_cursor(7, 1), BRD_OK);
    std::vector<uint8_t> screen(kScreenBytes);
    render_screen(state(), screen.data());
    auto at = [&](int x, int y) {
        const uint8_t* p = &screen[3 * (y * kScreenWidth + x)];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(100, 50), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(at(101, 50), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(at(102, 50), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(at(103, 50), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(state().patterns[0][0], 0x01) << "slot 0 keeps the arrow";
}

} // namespace
