// The board's screen from small fixtures with exactly known pixels: origin
// and wrap, each zoom, the averaging of the shrinks, the view rectangle, the
// display modes and the cursor.
#include "machine/veldra/board_device.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace pc98::veldra;

using Rgb = std::vector<int>;

struct Render : ::testing::Test {
    std::unique_ptr<BoardState> s = std::make_unique<BoardState>();
    std::vector<uint8_t> screen = std::vector<uint8_t>(kScreenBytes);

    void SetUp() override {
        init_fresh_board(*s, 0);
        s->regs.power = kRunning;
        s->regs.display_mode = 1;
    }
    void shape(int width, int rows) {
        s->regs.width_code = static_cast<uint16_t>(width / 128 - 2);
        s->regs.frame_rows = static_cast<uint16_t>(rows);
    }
    int w() const { return frame_width(s->regs); }
    int h() const { return frame_rows(s->regs); }
    uint8_t* px(int x, int y) { return s->frame_rgb + 3 * (static_cast<size_t>(y) * w() + x); }
    void set(int x, int y, Rgb c) {
        for (int k = 0; k < 3; ++k) px(x, y)[k] = static_cast<uint8_t>(c[k]);
    }
    // A frame in which every pixel names its position.
    static Rgb named(int x, int y) { return {x & 0xFF, y & 0xFF, (x >> 8) | (y >> 8) << 3}; }
    void fill_named() {
        for (int y = 0; y < h(); ++y)
            for (int x = 0; x < w(); ++x) set(x, y, named(x, y));
    }
    void render() { render_screen(*s, screen.data()); }
    Rgb at(int sx, int sy) const {
        const uint8_t* p = &screen[3 * (sy * kScreenWidth + sx)];
        return {p[0], p[1], p[2]};
    }
    void origin(int x, int y) {
        s->regs.origin_x = static_cast<uint16_t>(x);
        s->regs.origin_y = static_cast<uint16_t>(y);
    }
    void zoom(int cx, int cy) {
        s->regs.zoom_x = static_cast<uint16_t>(cx);
        s->regs.zoom_y = static_cast<uint16_t>(cy);
    }
};

TEST_F(Render, OneToOneWrapsAtTheFramesWidthAndRows) {
    shape(256, 2016);
    fill_named();
    origin(200, 2000);
    render();
    for (int sy = 0; sy < kScreenHeight; ++sy)
        for (int sx = 0; sx < kScreenWidth; ++sx)
            ASSERT_EQ(at(sx, sy), named((200 + sx) % 256, (2000 + sy) % 2016)) << sx << "," << sy;
}

TEST_F(Render, MagnifiedZoomsRepeatEachFramePixel) {
    shape(640, 808);
    fill_named();
    origin(600, 790);
    struct Case {
        int code_x, code_y, mx, my;
    } cases[] = {{3, 3, 2, 2}, {4, 4, 4, 4}, {5, 5, 8, 8}, {5, 2, 8, 1}, {2, 4, 1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code_x * 10 + c.code_y);
        zoom(c.code_x, c.code_y);
        render();
        for (int sy = 0; sy < kScreenHeight; ++sy)
            for (int sx = 0; sx < kScreenWidth; ++sx)
                ASSERT_EQ(at(sx, sy), named((600 + sx / c.mx) % 640, (790 + sy / c.my) % 808))
                    << sx << "," << sy;
    }
}

TEST_F(Render, ShrinksAverageTheirBlocksRounded) {
    shape(640, 808);
    // A 2 x 2 block at the frame's origin, and one across the wrap.
    set(0, 0, {0, 255, 1});
    set(1, 0, {1, 255, 0});
    set(0, 1, {2, 255, 0});
    set(1, 1, {3, 0, 0});
    zoom(1, 1);
    render();
    EXPECT_EQ(at(0, 0), (Rgb{2, 191, 0})); // (6+2)/4, (765+2)/4, (1+2)/4
    EXPECT_EQ(at(1, 0), (Rgb{0, 0, 0}));

    set(639, 807, {40, 0, 0});
    set(638, 807, {40, 0, 0});
    set(0, 807, {100, 4, 0});
    origin(638, 807);
    render();
    EXPECT_EQ(at(0, 0), (Rgb{20, 0, 0})) << "rows 807 and 0: (40+40+0+0)/4";
    EXPECT_EQ(at(1, 0), (Rgb{25, 129, 0})) << "columns 0-1 of rows 807 and 0";

    // A quarter: sixteen pixels with red 0 to 15.
    for (int i = 0; i < 16; ++i) set(i % 4, i / 4, {i, 0, 0});
    origin(0, 0);
    zoom(0, 0);
    render();
    EXPECT_EQ(at(0, 0), (Rgb{8, 0, 0})); // (120+8)/16
    // Shrink across, magnify down: screen rows 0 and 1 average columns 0-1 of row 0.
    zoom(1, 3);
    render();
    EXPECT_EQ(at(0, 0), (Rgb{1, 0, 0})); // (0+1+1)/2
    EXPECT_EQ(at(0, 1), at(0, 0));
}

TEST_F(Render, ShrinksTakeTheirBlocksFromTheRightPlaces) {
    shape(1280, 400);
    // Blocks of 4 x 4 of one colour each: every shrink shows block colours.
    for (int y = 0; y < h(); ++y)
        for (int x = 0; x < w(); ++x) set(x, y, named(x / 4, y / 4));
    origin(1200, 396);
    for (int code : {0, 1}) {
        SCOPED_TRACE(code);
        zoom(code, code);
        render();
        int span = code == 0 ? 4 : 2;
        for (int sy = 0; sy < kScreenHeight; sy += 3)
            for (int sx = 0; sx < kScreenWidth; sx += 1) {
                int fx = (1200 + sx * span) % 1280, fy = (396 + sy * span) % 400;
                ASSERT_EQ(at(sx, sy), named(fx / 4, fy / 4)) << sx << "," << sy;
            }
    }
}

TEST_F(Render, OnlyTheViewRectangleShowsTheFrame) {
    shape(640, 808);
    fill_named();
    origin(5, 7);
    s->regs.view[0] = 10;
    s->regs.view[1] = 20;
    s->regs.view[2] = 300;
    s->regs.view[3] = 200;
    render();
    // Inside, a screen pixel shows the frame at its own screen position.
    EXPECT_EQ(at(10, 20), named(15, 27));
    EXPECT_EQ(at(300, 200), named(305, 207));
    for (auto [x, y] : {std::pair{9, 20}, {10, 19}, {301, 200}, {300, 201}, {0, 0}, {639, 399}})
        EXPECT_EQ(at(x, y), (Rgb{0, 0, 0})) << x << "," << y;
}

TEST_F(Render, DisplayModesAndTheBoardsPower) {
    shape(640, 808);
    set(3, 3, {200, 100, 50});
    s->frame_extra[3 * 640 + 3] = 77;
    struct Case {
        uint16_t power, display;
        Rgb shown;
    } cases[] = {
        {kRunning, 1, {200, 100, 50}}, {kRunning, 0, {0, 0, 0}},    {kRunning, 2, {124, 124, 124}},
        {kRunning, 3, {77, 77, 77}},   {kCompatible, 1, {0, 0, 0}}, {kLoader, 1, {0, 0, 0}},
        {kHung, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.power * 10 + c.display);
        s->regs.power = c.power;
        s->regs.display_mode = c.display;
        render();
        EXPECT_EQ(at(3, 3), c.shown);
        EXPECT_EQ(board_has_signal(*s), c.power == kRunning);
    }
}

TEST_F(Render, CursorModes) {
    shape(640, 808);
    for (int x = 0; x < 640; ++x) set(x, 0, {10, 20, 30});
    // Slot 2: pattern row 0 holds codes 1, 2 at the left; code 1 white, code 2 black.
    s->patterns[2][0] = 0x09;
    s->regs.pattern_attr[2] = 0x0007;
    s->regs.cursor_slot = 2;
    s->regs.cursor_x = 100;
    s->regs.cursor_y = 0;
    struct Case {
        int mode;
        Rgb at100, at101, at102, at100_1;
    } cases[] = {
        {0, {10, 20, 30}, {10, 20, 30}, {10, 20, 30}, {0, 0, 0}},
        {1, {255, 255, 255}, {0, 0, 0}, {10, 20, 30}, {0, 0, 0}},
        {2, {245, 235, 225}, {245, 235, 225}, {10, 20, 30}, {0, 0, 0}},
        {3, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}}, // doubled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        s->regs.cursor_mode = static_cast<uint16_t>(c.mode);
        render();
        EXPECT_EQ(at(100, 0), c.at100);
        EXPECT_EQ(at(101, 0), c.at101);
        EXPECT_EQ(at(102, 0), c.at102);
        EXPECT_EQ(at(100, 1), c.at100_1);
    }
    // At the screen's corner only the part on the screen is drawn.
    s->regs.cursor_mode = 3;
    s->regs.cursor_x = 639;
    s->regs.cursor_y = 399;
    render();
    EXPECT_EQ(at(639, 399), (Rgb{255, 255, 255}));
    s->regs.cursor_x = 0xFFFF;
    render();
}

TEST_F(Render, AnyRegisterContentsRenderSafely) {
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        auto* bytes = reinterpret_cast<uint8_t*>(&s->regs);
        for (size_t k = 0; k < sizeof s->regs; ++k) bytes[k] = static_cast<uint8_t>(random());
        s->regs.power = kRunning;
        s->regs.display_mode = static_cast<uint16_t>(1 + random() % 3);
        render();
    }
}

} // namespace
