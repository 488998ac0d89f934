// The display commands: argument checks, the words sent, the settings kept.
#include "scripted_bus.h"

#include <cstring>
#include <functional>

namespace board_test {
namespace {

constexpr uint16_t BASE = 0x00D0;
constexpr uint16_t STATUS = BASE + BRD_PORT_STATUS;

using Commands = std::vector<std::vector<uint16_t>>;

class DisplayTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        // Ready, and the row count the board answers for a frame command.
        bus.fallback(STATUS, 400);
    }
    Commands sent() const { return commands_in(bus.trace, BASE); }
};

struct SendCase {
    const char* name;
    std::function<int16_t()> call;
    int16_t result;
    Commands commands; // empty: no port may be touched at all
};

void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class SendTest : public DisplayTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, SendsTheseWords) {
    const SendCase& c = GetParam();
    const brd_state_t before = brd_state;
    EXPECT_EQ(c.call(), c.result);
    if (c.commands.empty()) {
        EXPECT_TRUE(bus.trace.empty());
        EXPECT_EQ(0, std::memcmp(&before, &brd_state, sizeof before)) << "state changed";
    } else {
        EXPECT_EQ(sent(), c.commands);
    }
}

// Cases on the power-on frame of 640 x 808 and window (0, 0, 639, 807).
INSTANTIATE_TEST_SUITE_P(
    Commands, SendTest,
    ::testing::Values(
        SendCase{"Display3", [] { return brd_set_display(3); }, BRD_OK, {{0x0103, 3}}},
        SendCase{"Display4", [] { return brd_set_display(4); }, BRD_ERR_ARG, {}},
        SendCase{"DisplayMinus1", [] { return brd_set_display(-1); }, BRD_ERR_ARG, {}},
        SendCase{"TransferMode2", [] { return brd_set_transfer_mode(2); }, BRD_OK, {{0x010D, 2}}},
        SendCase{"TransferMode3", [] { return brd_set_transfer_mode(3); }, BRD_ERR_ARG, {}},
        SendCase{"SendTransferMode3Unchecked",
                 [] { return brd_send_transfer_mode(3); },
                 BRD_OK,
                 {{0x010D, 3}}},
        SendCase{"Width256",
                 [] { return brd_set_frame_width(256); },
                 BRD_OK,
                 {{0x0202, 0, 0xFFFF}, {0x0411, 0, 0, 255, 399}}},
        SendCase{"Width255", [] { return brd_set_frame_width(255); }, BRD_ERR_ARG, {}},
        SendCase{"Width2049", [] { return brd_set_frame_width(2049); }, BRD_ERR_ARG, {}},
        SendCase{"Width0", [] { return brd_set_frame_width(0); }, BRD_ERR_ARG, {}},
        SendCase{"WidthMinus128", [] { return brd_set_frame_width(-128); }, BRD_ERR_ARG, {}},
        SendCase{"Width700", [] { return brd_set_frame_width(700); }, BRD_ERR_ARG, {}},
        SendCase{"Rows809", [] { return brd_set_frame_height(809); }, BRD_ERR_ARG, {}},
        SendCase{"Rows816", [] { return brd_set_frame_height(816); }, BRD_ERR_ARG, {}},
        SendCase{"Rows0", [] { return brd_set_frame_height(0); }, BRD_ERR_ARG, {}},
        SendCase{"Rows804", [] { return brd_set_frame_height(804); }, BRD_ERR_ARG, {}},
        SendCase{"RowsMinus8", [] { return brd_set_frame_height(-8); }, BRD_ERR_ARG, {}},
        SendCase{"Rows400",
                 [] { return brd_set_frame_height(400); },
                 BRD_OK,
                 {{0x0202, 3, 400}, {0x0411, 0, 0, 639, 399}}},
        // The lowest row count is taken; the board's answer of 400 does not
        // confirm it, so the window stays.
        SendCase{"Rows8", [] { return brd_set_frame_height(8); }, BRD_ERR_VERIFY, {{0x0202, 3, 8}}},
        SendCase{
            "Origin650x810", [] { return brd_set_origin(650, 810); }, BRD_OK, {{0x0204, 10, 2}}},
        SendCase{
            "OriginMinus1", [] { return brd_set_origin(-1, -1); }, BRD_OK, {{0x0204, 639, 807}}},
        SendCase{"OriginMinusWholeFrame",
                 [] { return brd_set_origin(-640, -808); },
                 BRD_OK,
                 {{0x0204, 0, 0}}},
        SendCase{"OriginMinus32768",
                 [] { return brd_set_origin(-32768, 0); },
                 BRD_OK,
                 {{0x0204, 512, 0}}},
        SendCase{"Origin32767",
                 [] { return brd_set_origin(32767, 32767); },
                 BRD_OK,
                 {{0x0204, 127, 447}}},
        SendCase{"Zoom3", [] { return brd_set_zoom(3, 3); }, BRD_ERR_ARG, {}},
        SendCase{"ZoomBadY", [] { return brd_set_zoom(2, 0); }, BRD_ERR_ARG, {}},
        SendCase{"ZoomHalfBy8", [] { return brd_set_zoom(-2, 8); }, BRD_OK, {{0x0205, 1, 5}}},
        SendCase{"ZoomQuarterBy4", [] { return brd_set_zoom(-4, 4); }, BRD_OK, {{0x0205, 0, 4}}},
        SendCase{"ViewReversed",
                 [] { return brd_set_view(639, 399, 0, 0); },
                 BRD_OK,
                 {{0x0406, 0, 0, 639, 399}}},
        SendCase{"View640", [] { return brd_set_view(0, 0, 640, 399); }, BRD_ERR_ARG, {}},
        SendCase{"ViewNegative", [] { return brd_set_view(-1, 0, 10, 10); }, BRD_ERR_ARG, {}},
        SendCase{"CursorPosCorner",
                 [] { return brd_set_cursor_pos(639, 399); },
                 BRD_OK,
                 {{0x0207, 639, 399}}},
        SendCase{"CursorPos640", [] { return brd_set_cursor_pos(640, 0); }, BRD_ERR_ARG, {}},
        SendCase{"CursorPosMinus1", [] { return brd_set_cursor_pos(-1, 0); }, BRD_ERR_ARG, {}},
        SendCase{"CursorPosRow400", [] { return brd_set_cursor_pos(0, 400); }, BRD_ERR_ARG, {}},
        SendCase{
            "CursorMode2", [] { return brd_set_cursor(0, 2); }, BRD_OK, {{0x0209, 0x0200, 0x0038}}},
        SendCase{
            "CursorSlot3Mode1", [] { return brd_set_cursor(3, 1); }, BRD_OK, {{0x0209, 0x0103, 0}}},
        SendCase{"CursorSlot16", [] { return brd_set_cursor(16, 0); }, BRD_ERR_ARG, {}},
        SendCase{"CursorSlotMinus1", [] { return brd_set_cursor(-1, 0); }, BRD_ERR_ARG, {}},
        SendCase{"CursorMode4", [] { return brd_set_cursor(0, 4); }, BRD_ERR_ARG, {}},
        SendCase{"WindowReversed",
                 [] { return brd_set_window(639, 807, 0, 0); },
                 BRD_OK,
                 {{0x0411, 0, 0, 639, 807}}},
        SendCase{"WindowX640", [] { return brd_set_window(0, 0, 640, 10); }, BRD_ERR_ARG, {}},
        SendCase{"WindowY808", [] { return brd_set_window(0, 0, 10, 808); }, BRD_ERR_ARG, {}},
        SendCase{"WindowNegative", [] { return brd_set_window(-1, 0, 10, 10); }, BRD_ERR_ARG, {}},
        SendCase{"FillReversedInside",
                 [] { return brd_fill_rect(100, 100, 0, 0, 1, 2, 3); },
                 BRD_OK,
                 {{0x0734, 0, 0, 100, 100, 1, 2, 3}}},
        SendCase{"FillClippedLeft",
                 [] { return brd_fill_rect(-10, 0, 10, 10, 0, 0, 0); },
                 BRD_ERR_CLIP,
                 {{0x0734, 0, 0, 10, 10, 0, 0, 0}}},
        SendCase{"FillClippedAllSides",
                 [] { return brd_fill_rect(-5, -5, 700, 900, 255, 255, 255); },
                 BRD_ERR_CLIP,
                 {{0x0734, 0, 0, 639, 807, 255, 255, 255}}},
        SendCase{"FillOutside",
                 [] { return brd_fill_rect(700, 0, 800, 10, 0, 0, 0); },
                 BRD_ERR_CLIP,
                 {}},
        SendCase{
            "FillAbove", [] { return brd_fill_rect(0, -20, 10, -1, 0, 0, 0); }, BRD_ERR_CLIP, {}},
        SendCase{"FillColour256",
                 [] { return brd_fill_rect(0, 0, 10, 10, 256, 0, 0); },
                 BRD_ERR_ARG,
                 {}},
        SendCase{"FillColour256Clipped",
                 [] { return brd_fill_rect(-1, 0, 10, 10, 0, 0, 256); },
                 BRD_ERR_ARG,
                 {}},
        SendCase{"FillColourMinus1",
                 [] { return brd_fill_rect(0, 0, 1, 1, 0, -1, 0); },
                 BRD_ERR_ARG,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, AcceptedValuesAreKept) {
    EXPECT_EQ(brd_set_display(2), BRD_OK);
    EXPECT_EQ(brd_set_transfer_mode(1), BRD_OK);
    EXPECT_EQ(brd_send_transfer_mode(2), BRD_OK);
    EXPECT_EQ(brd_set_origin(-1, 810), BRD_OK);
    EXPECT_EQ(brd_set_zoom(-4, 8), BRD_OK);
    EXPECT_EQ(brd_set_view(100, 50, 10, 5), BRD_OK);
    EXPECT_EQ(brd_set_cursor_pos(12, 34), BRD_OK);
    EXPECT_EQ(brd_set_window(600, 700, 10, 20), BRD_OK);
    EXPECT_EQ(brd_display_mode, 2);
    EXPECT_EQ(brd_transfer_mode, 1);
    EXPECT_EQ(brd_origin_x, 639);
    EXPECT_EQ(brd_origin_y, 2);
    EXPECT_EQ(brd_zoom_x, -4);
    EXPECT_EQ(brd_zoom_y, 8);
    EXPECT_EQ(std::vector<int16_t>(brd_view, brd_view + 4), (std::vector<int16_t>{10, 5, 100, 50}));
    EXPECT_EQ(brd_cursor_x, 12);
    EXPECT_EQ(brd_cursor_y, 34);
    EXPECT_EQ(std::vector<int16_t>(brd_window, brd_window + 4),
              (std::vector<int16_t>{10, 20, 600, 700}));

    EXPECT_EQ(brd_set_cursor(0, 2), BRD_OK);
    EXPECT_EQ(brd_mode2_pattern, 0);
    EXPECT_EQ(brd_set_cursor(3, 1), BRD_OK);
    EXPECT_EQ(brd_mode2_pattern, -1);
}

// The settings are written before the command goes out, so they hold the
// request even when the board does not take it.
TEST_F(DisplayTest, SettingsKeptWhenTheBoardStaysBusy) {
    bus.fallback(STATUS, kBusy);
    EXPECT_EQ(brd_set_display(1), BRD_ERR_TIMEOUT);
    EXPECT_EQ(brd_display_mode, 1);
    EXPECT_EQ(brd_set_frame_width(1024), BRD_ERR_TIMEOUT);
    EXPECT_EQ(brd_frame_width, 1024);
    EXPECT_EQ(brd_max_frame_rows, 808);
}

// The row count the board gives a width is the last of 100 status reads
// after the ready wait.
TEST_F(DisplayTest, FrameWidthTakesTheBoardsRowCount) {
    bus.answer(STATUS, 0x0000, 4); // the command's waits and the answer wait
    bus.answer(STATUS, 0x1111, 99);
    bus.answer(STATUS, 504);
    EXPECT_EQ(brd_set_frame_width(1024), BRD_OK);
    EXPECT_EQ(sent(), (Commands{{0x0202, 6, 0xFFFF}, {0x0411, 0, 0, 1023, 503}}));
    EXPECT_EQ(brd_frame_width, 1024);
    EXPECT_EQ(brd_max_frame_rows, 504);
    EXPECT_EQ(brd_frame_rows, 504);
    EXPECT_EQ(brd_window[2], 1023);
    EXPECT_EQ(brd_window[3], 503);
}

TEST_F(DisplayTest, FrameWidthCodes) {
    const struct {
        int16_t width;
        uint16_t code;
    } cases[] = {{256, 0},  {640, 3},  {768, 4},  {896, 5},
                 {1024, 6}, {1152, 7}, {1280, 8}, {2048, 14}};
    for (const auto& c : cases) {
        bus.trace.clear();
        bus.fallback(STATUS, 400);
        EXPECT_EQ(brd_set_frame_width(c.width), BRD_OK) << c.width;
        const Commands cmds = sent();
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds[0], (std::vector<uint16_t>{0x0202, c.code, 0xFFFF})) << c.width;
    }
}

TEST_F(DisplayTest, FrameHeightConfirmedByTheBoard) {
    bus.fallback(STATUS, 808);
    ASSERT_EQ(brd_set_frame_width(640), BRD_OK);
    bus.trace.clear();
    EXPECT_EQ(brd_set_frame_height(808), BRD_OK);
    EXPECT_EQ(sent(), (Commands{{0x0202, 3, 808}, {0x0411, 0, 0, 639, 807}}));
    EXPECT_EQ(brd_frame_rows, 808);

    // A shorter ring keeps the window's bound at the width's most rows.
    bus.fallback(STATUS, 400);
    EXPECT_EQ(brd_set_frame_height(400), BRD_OK);
    EXPECT_EQ(brd_window[3], 399);
    EXPECT_EQ(brd_set_window(0, 0, 639, 807), BRD_OK);
    EXPECT_EQ(brd_set_origin(0, 401), BRD_OK);
    EXPECT_EQ(brd_origin_y, 1);
}

TEST_F(DisplayTest, FrameHeightNotConfirmed) {
    bus.fallback(STATUS, 792);
    EXPECT_EQ(brd_set_frame_height(800), BRD_ERR_VERIFY);
    EXPECT_EQ(sent(), (Commands{{0x0202, 3, 800}})); // no window reset
    EXPECT_EQ(brd_frame_rows, 800);
    EXPECT_EQ(brd_window[3], 807);
}

TEST_F(DisplayTest, FillClipsToASmallerWindow) {
    ASSERT_EQ(brd_set_window(100, 200, 300, 400), BRD_OK);
    const struct {
        int16_t x0, y0, x1, y1;
        int16_t result;
        std::vector<uint16_t> corners; // empty: nothing sent
    } cases[] = {
        {150, 250, 250, 350, BRD_OK, {150, 250, 250, 350}},
        {100, 200, 300, 400, BRD_OK, {100, 200, 300, 400}},
        {0, 0, 639, 807, BRD_ERR_CLIP, {100, 200, 300, 400}},
        {250, 350, 350, 450, BRD_ERR_CLIP, {250, 350, 300, 400}},
        {301, 200, 400, 400, BRD_ERR_CLIP, {}},
        {0, 200, 99, 400, BRD_ERR_CLIP, {}},
        {300, 400, 300, 400, BRD_OK, {300, 400, 300, 400}},
    };
    for (const auto& c : cases) {
        bus.trace.clear();
        EXPECT_EQ(brd_fill_rect(c.x0, c.y0, c.x1, c.y1, 9, 8, 7), c.result)
            << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1;
        if (c.corners.empty()) {
            EXPECT_TRUE(bus.trace.empty());
        } else {
            std::vector<uint16_t> words{0x0734};
            words.insert(words.end(), c.corners.begin(), c.corners.end());
            words.insert(words.end(), {9, 8, 7});
            EXPECT_EQ(sent(), Commands{words});
        }
    }
}

} // namespace
} // namespace board_test
