// The EMS row store: how large it is made and what it tells the user, which
// pages a slot is mapped through, the exchange of rows with the board, and
// the way out when a page cannot be mapped.
#include "machine/ems.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"
#include "tests/support/capture.h"
#include "tests/veldra/board_rig.h"
#include "viewer/viewer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iconv.h>
#include <vector>

namespace {

using keys_rig::Trace;
using test_support::ConsoleCapture;
using test_support::strict_utf8;

// The int67 lines of a trace: the program's EMS calls.
std::vector<std::string> ems_calls(const Trace& trace, const char* function = "int67") {
    std::vector<std::string> out;
    for (const std::string& l : trace.lines())
        if (l.compare(0, strlen(function), function) == 0) out.push_back(l);
    return out;
}

class EmsStore : public rig::Board {
  protected:
    void SetUp() override {
        rig::Board::SetUp();
        clear_globals();
    }
    void TearDown() override {
        keys_rig::power_off();
        pc98::settings() = pc98::Settings{};
        pc98::testing::power_on(pc98::testing::Part::Ems);
        rig::Board::TearDown();
    }
    // The machine with this much expanded memory; the image as setup_board
    // leaves it for ems_open.
    void machine(pc98::EmsVersion version, int free_pages, int16_t width, int16_t height,
                 int16_t rows, long map_after = -1) {
        pc98::Settings& s = pc98::settings();
        s.ems = version;
        s.ems_pages = free_pages;
        s.ems_map_after = map_after;
        keys_rig::power_on();
        ASSERT_EQ(pc98::testing::power_on(pc98::testing::Part::Ems), "");
        image_width = shown_width = width;
        image_height = shown_height = height;
        frame_rows = rows;
        first_board_row = static_cast<int16_t>(height - rows);
    }
    // The same plus a running board, its frame shaped for the image.
    void machine_with_board(int16_t width, int16_t height, int16_t frame_w, int16_t rows,
                            int free_pages = 2048, long map_after = -1) {
        install();
        ASSERT_EQ(brd_open(-1), BRD_OK);
        ASSERT_EQ(brd_set_frame_width(frame_w), BRD_OK);
        ASSERT_EQ(brd_frame_rows, rows);
        machine(pc98::EmsVersion::V40, free_pages, width, height, rows, map_after);
    }
    // A logical page of the store as the page frame shows it.
    std::vector<uint8_t> store_page(uint16_t logical) {
        REGS r{};
        r.h.ah = 0x44;
        r.h.al = 3;
        r.x.bx = logical;
        r.x.dx = static_cast<uint16_t>(ems_handle);
        int86(0x67, &r, &r);
        EXPECT_EQ(r.h.ah, 0);
        auto* p = static_cast<uint8_t*>(mk_fp(pc98::kEmsFrameSegment, 3 * 16384));
        return std::vector<uint8_t>(p, p + 16384);
    }
};

std::vector<uint8_t> row_pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(1 + (i * 13 + seed * 7) % 253);
    return v;
}

TEST_F(EmsStore, OpenSizesTheStoreToTheRowsAboveTheBoard) {
    const std::string short_of_pages =
        "ＥＭＳが不足しています。1661ラインしかズリズリできません。\n";
    const std::string all_used = "ＥＭＳが総て使用されています。ズリズリは出来ません。\n";
    const std::string error3 = "ＥＭＳファンクショクコールでエラーが発生しました(3)。\n";
    struct Case {
        pc98::EmsVersion version;
        int free_pages;
        int16_t width, height, rows;
        int16_t result, pages, reachable;
        std::string message;
    } cases[] = {
        // 1,192 slots of 1,920 bytes: 140 pages.
        {pc98::EmsVersion::V40, 2048, 640, 2000, 808, 0, 140, 2000, ""},
        {pc98::EmsVersion::V40, 140, 640, 2000, 808, 0, 140, 2000, ""},
        {pc98::EmsVersion::V40, 100, 640, 2000, 808, 0, 100, 1661, short_of_pages},
        // 496 slots of 3,072 bytes fill 93 pages exactly.
        {pc98::EmsVersion::V40, 93, 1024, 1000, 504, 0, 93, 1000, ""},
        {pc98::EmsVersion::V40, 0, 640, 2000, 808, -1, 0, 0, all_used},
        {pc98::EmsVersion::V40, 5, 640, 808, 808, -1, 0, 0, error3}, // no page to ask for
        {pc98::EmsVersion::V32, 2048, 640, 2000, 808, -1, 0, 0, ""},
        {pc98::EmsVersion::None, 2048, 640, 2000, 808, -1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.free_pages << " free, " << c.width << "x" << c.height);
        clear_globals();
        machine(c.version, c.free_pages, c.width, c.height, c.rows);
        ConsoleCapture console;
        EXPECT_EQ(ems_open(), c.result);
        EXPECT_EQ(strict_utf8(console.take()), c.message);
        if (c.result == 0) {
            EXPECT_EQ(ems_pages, c.pages);
            EXPECT_EQ(ems_rows_reachable, c.reachable);
            EXPECT_GT(ems_handle, 0);
            EXPECT_EQ(ems_frame_segment, pc98::kEmsFrameSegment);
            EXPECT_EQ(pc98::testing::machine().ems().pages_in_use(), c.pages);
            ems_close();
            EXPECT_EQ(pc98::testing::machine().ems().handles_open(), 0);
        } else {
            EXPECT_EQ(ems_handle, 0);
            EXPECT_EQ(pc98::testing::machine().ems().handles_open(), 0);
        }
    }
}

TEST_F(EmsStore, DriverErrorsOnTheWayAreNumbered) {
    // A driver that fails the frame address (41h) or the page count (42h).
    for (uint8_t failing : {0x41, 0x42}) {
        clear_globals();
        machine(pc98::EmsVersion::V40, 2048, 640, 2000, 808);
        pc98::testing::machine().cpu().set_vector(0x67, pc98::kEmsDeviceSegment,
                                                  [failing](REGS& r, SREGS&) {
                                                      uint8_t f = r.h.ah;
                                                      r.h.ah = f == failing ? 0x80 : 0x00;
                                                      if (f == 0x46) r.h.al = 0x40;
                                                      if (f == 0x42) r.x.bx = 500;
                                                  });
        ConsoleCapture console;
        EXPECT_EQ(ems_open(), -1);
        std::string n = failing == 0x41 ? "1" : "2";
        EXPECT_EQ(strict_utf8(console.take()),
                  "ＥＭＳファンクショクコールでエラーが発生しました(" + n + ")。\n");
        EXPECT_EQ(ems_handle, 0);
    }
}

TEST_F(EmsStore, ASlotIsMappedThroughOneOrTwoPages) {
    struct Case {
        int16_t width, height, frame_w, rows;
        int16_t k;
        std::vector<std::string> maps; // "physical logical"
    } cases[] = {
        {640, 2000, 640, 808, 0, {"00 0000"}},               // 0 .. 1,920
        {640, 2000, 640, 808, 8, {"00 0000", "01 0001"}},    // 15,360 .. 17,280
        {1024, 1000, 1024, 504, 15, {"00 0002", "01 0003"}}, // 13,312 .. 16,384
        {613, 1000, 640, 808, 97, {"00 000a", "01 000b"}},   // ends at 16,382: two pages
        {613, 1000, 640, 808, 96, {"00 000a"}},              // 12,704 .. 14,543
        {640, 810, 640, 808, 8, {"00 0000", "01 0000"}},     // a one-page store
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, slot " << c.k);
        clear_globals();
        machine_with_board(c.width, c.height, c.frame_w, c.rows);
        ASSERT_EQ(ems_open(), 0);
        Trace trace;
        ems_save_row(c.k);
        std::vector<std::string> expected;
        for (const std::string& m : c.maps)
            expected.push_back("int67 ah=44 al=" + m.substr(0, 2) + " bx=" + m.substr(3) +
                               " dx=0001 -> ah=00");
        EXPECT_EQ(ems_calls(trace), expected);
        ems_close();
        pc98::testing::remove_board();
    }
}

TEST_F(EmsStore, ASavedRowRunsOnFromPageZeroIntoPageOne) {
    // A one-page store: slot 8 runs over the page's end into its start.
    machine_with_board(640, 810, 640, 808);
    ASSERT_EQ(ems_open(), 0);
    ASSERT_EQ(ems_pages, 1);
    std::vector<uint8_t> row = row_pattern(1920, 1);
    ASSERT_EQ(brd_write_rows(row.data(), 0, 8, 640, 1, BRD_FMT_3BYTE), BRD_OK);
    memset(line_buffer, 0x77, 64);
    ems_save_row(8);
    EXPECT_EQ(line_buffer[0], 0x77) << "saving passes nothing through line_buffer";
    std::vector<uint8_t> page = store_page(0);
    EXPECT_TRUE(std::equal(row.begin(), row.begin() + 1024, page.begin() + 15360));
    EXPECT_TRUE(std::equal(row.begin() + 1024, row.end(), page.begin()));
}

TEST_F(EmsStore, SwappingDownAndUpRestoresBothRows) {
    machine_with_board(640, 2000, 640, 808);
    ASSERT_EQ(ems_open(), 0);
    std::vector<uint8_t> slot_row = row_pattern(1920, 2), board_row = row_pattern(1920, 3);
    std::vector<uint8_t> got(1920);
    for (int16_t k : {8, 900}) { // a slot over a page end, one inside a page
        SCOPED_TRACE(k);
        int16_t y = static_cast<int16_t>(k % 808);
        ASSERT_EQ(brd_write_rows(slot_row.data(), 0, y, 640, 1, BRD_FMT_3BYTE), BRD_OK);
        ems_save_row(k);
        ASSERT_EQ(brd_write_rows(board_row.data(), 0, y, 640, 1, BRD_FMT_3BYTE), BRD_OK);

        ems_swap_row(k); // the window moves down over row k
        ASSERT_EQ(brd_read_rows(got.data(), 0, y, 640, 1, BRD_FMT_3BYTE), BRD_OK);
        EXPECT_EQ(got, slot_row);
        ems_swap_row(k); // and back up
        ASSERT_EQ(brd_read_rows(got.data(), 0, y, 640, 1, BRD_FMT_3BYTE), BRD_OK);
        EXPECT_EQ(got, board_row);
        ems_swap_row(k);
        ASSERT_EQ(brd_read_rows(got.data(), 0, y, 640, 1, BRD_FMT_3BYTE), BRD_OK);
        EXPECT_EQ(got, slot_row) << "the slot held the board's row";
    }
}

TEST_F(EmsStore, WithoutAStoreRowsStayOnTheBoard) {
    machine_with_board(640, 2000, 640, 808);
    ASSERT_EQ(ems_handle, 0);
    std::vector<uint8_t> row = row_pattern(1920, 4), got(1920);
    ASSERT_EQ(brd_write_rows(row.data(), 0, 5, 640, 1, BRD_FMT_3BYTE), BRD_OK);
    Trace trace;
    ems_save_row(5);
    ems_swap_row(5);
    EXPECT_TRUE(ems_calls(trace).empty());
    ASSERT_EQ(brd_read_rows(got.data(), 0, 5, 640, 1, BRD_FMT_3BYTE), BRD_OK);
    EXPECT_EQ(got, row);
}

TEST_F(EmsStore, AFailedMapEndsTheProgramWithStatus5) {
    machine_with_board(640, 2000, 640, 808, 2048, 3);
    ConsoleCapture console;
    save_key_table();
    console_enter();
    ASSERT_EQ(ems_open(), 0);
    text_display_off();
    ems_save_row(0); // one map call
    ems_save_row(8); // two more

    test_support::ExitCatcher catcher;
    console.take();
    Trace trace;
    try {
        ems_swap_row(20);
        ADD_FAILURE() << "the program went on";
    } catch (const test_support::ProgramExit& e) {
        EXPECT_EQ(e.code, 5);
    }
    std::string out = console.take();
    std::string message = "ＥＭＳの割り当てに失敗しました。\n";
    ASSERT_EQ(strict_utf8(out.substr(0, out.size() - 10)), message);
    EXPECT_EQ(out.substr(out.size() - 10), "\x1b[>5l\x1b[>1l"); // then the console

    std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "int67 ah=44 al=00 bx=0002 dx=0001 -> ah=80");
    EXPECT_EQ(lines[1], "int18 ah=0c"); // the text display first
    EXPECT_EQ(lines[2], "int67 ah=45 dx=0001 -> ah=00");
    EXPECT_EQ(lines[3].substr(0, 26), "intdc cl=0d ax=0015 <- 1b ");
    EXPECT_EQ(lines[11].substr(0, 22), "intdc cl=0d ax=001d <-");
    EXPECT_EQ(pc98::testing::machine().ems().handles_open(), 0);
    EXPECT_TRUE(pc98::testing::machine().console().text_display());
}

} // namespace
