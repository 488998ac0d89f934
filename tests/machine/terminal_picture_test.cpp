// The terminal monitor's picture: its layout on the terminal, its half
// blocks and graphics, and the frames it leaves on the terminal.
#include "machine/host/clock.h"
#include "machine/host/terminal_picture.h"
#include "machine/host/window.h"
#include "machine/monitor.h"

#include "tests/machine/monitor_rig.h"
#include "tests/support/gzip_file.h"

#include <gtest/gtest.h>

#ifdef PC98_HAVE_SDL2
#include <SDL.h>
#endif
#include <array>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <pty.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

using namespace pc98;
using namespace pc98::host;
using namespace monitor_rig;

void expect_layout(const TerminalLayout& l, const TerminalLayout& want) {
    EXPECT_EQ(l.col, want.col);
    EXPECT_EQ(l.row, want.row);
    EXPECT_EQ(l.cols, want.cols);
    EXPECT_EQ(l.rows, want.rows);
    EXPECT_EQ(l.pixel_w, want.pixel_w);
    EXPECT_EQ(l.pixel_h, want.pixel_h);
}

TEST(TerminalLayout, FitsTheTerminalKeepsTheShapeAndCentres) {
    struct Case {
        TerminalSize size;
        TerminalPixels pixels;
        MonitorAspect aspect;
        TerminalLayout want;
    } cases[] = {
        // 80 x 24 with cells twice as tall as wide: 80 x 25 would keep the
        // shape; the height limits it.
        {{80, 24, 0, 0}, TerminalPixels::HalfBlocks, MonitorAspect::Square, {1, 0, 77, 24, 0, 0}},
        {{200, 60, 0, 0}, TerminalPixels::HalfBlocks, MonitorAspect::Square, {4, 0, 192, 60, 0, 0}},
        {{100, 60, 0, 0},
         TerminalPixels::HalfBlocks,
         MonitorAspect::Square,
         {0, 14, 100, 31, 0, 0}},
        {{80, 24, 0, 0}, TerminalPixels::HalfBlocks, MonitorAspect::Tall, {8, 0, 64, 24, 0, 0}},
        // Pixel images keep the last line free and are sized in pixels.
        {{80, 24, 10, 20}, TerminalPixels::Sixel, MonitorAspect::Square, {3, 0, 74, 23, 740, 460}},
        {{80, 24, 8, 16}, TerminalPixels::Kitty, MonitorAspect::Square, {3, 0, 74, 23, 592, 368}},
        {{1, 1, 0, 0}, TerminalPixels::HalfBlocks, MonitorAspect::Square, {0, 0, 1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        TerminalCaps caps;
        caps.pixels = c.pixels;
        TerminalLayout l = terminal_layout(c.size, caps, c.aspect);
        SCOPED_TRACE(std::to_string(c.size.cols) + "x" + std::to_string(c.size.rows) + " " +
                     terminal_pixels_name(c.pixels));
        expect_layout(l, c.want);
        EXPECT_LE(l.col + l.cols, c.size.cols);
        EXPECT_LE(l.row + l.rows, c.size.rows);
    }
}

// A sixel image larger than the terminal says it takes would be cut off: the
// picture keeps within that size, its shape kept, at least one cell.
TEST(TerminalLayout, ASixelPictureKeepsWithinTheSizeTheTerminalTakes) {
    const struct {
        TerminalSize size;
        int sixel_w, sixel_h;
        TerminalLayout want;
    } cases[] = {
        {{200, 60, 8, 16}, 0, 0, {20, 4, 160, 50, 1280, 800}},
        {{200, 60, 8, 16}, 2000, 2000, {20, 4, 160, 50, 1280, 800}},
        {{200, 60, 8, 16}, 1000, 1000, {37, 10, 125, 39, 1000, 624}},
        {{200, 60, 8, 16}, 800, 480, {52, 14, 96, 30, 768, 480}},
        {{200, 60, 8, 16}, 480, 1000, {70, 20, 60, 19, 480, 304}},
        {{200, 60, 8, 16}, 5, 5, {99, 29, 1, 1, 8, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sixel_w) + "x" + std::to_string(c.sixel_h));
        TerminalCaps caps;
        caps.pixels = TerminalPixels::Sixel;
        caps.sixel_w = c.sixel_w;
        caps.sixel_h = c.sixel_h;
        const TerminalLayout l = terminal_layout(c.size, caps, MonitorAspect::Square);
        expect_layout(l, c.want);
        // The same sizes say nothing to kitty's graphics.
        caps.pixels = TerminalPixels::Kitty;
        EXPECT_EQ(terminal_layout(c.size, caps, MonitorAspect::Square).pixel_w, 1280);
    }
}

// A terminal may report any size up to 65535 x 65535 cells (and pixels):
// the picture takes a bounded, centred block of it, and a frame drawn there
// stays small, in every way of drawing.
TEST(TerminalLayout, AHugeTerminalGetsABoundedCentredPicture) {
    const TerminalSize sizes[] = {
        {65535, 65535, 0, 0},
        {65535, 65535, 1, 1},
        {5000, 5000, 10, 20},
        {2000, 3000, 65535, 65535},
    };
    std::vector<uint8_t> screen(kScreenBytes, 0x80);
    for (const TerminalSize& size : sizes) {
        for (TerminalPixels pixels : {TerminalPixels::HalfBlocks, TerminalPixels::ChafaSymbols,
                                      TerminalPixels::Sixel, TerminalPixels::Kitty}) {
            SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows) + " cells " +
                         std::to_string(size.cell_w) + "x" + std::to_string(size.cell_h) + " " +
                         terminal_pixels_name(pixels));
            TerminalCaps caps;
            caps.pixels = pixels;
            TerminalLayout l = terminal_layout(size, caps, MonitorAspect::Square);
            EXPECT_GE(l.cols, 1);
            EXPECT_GE(l.rows, 1);
            EXPECT_LE(l.cols, kTerminalMaxCols);
            EXPECT_LE(l.rows, kTerminalMaxRows);
            EXPECT_LE(l.pixel_w, 2 * kScreenWidth);
            EXPECT_LE(l.pixel_h, 2 * kScreenHeight);
            EXPECT_EQ(l.col, (size.cols - l.cols) / 2);
            EXPECT_LE(l.row + l.rows, size.rows);
            std::string out;
            terminal_encode(screen.data(), l, caps, out);
            EXPECT_FALSE(out.empty());
            EXPECT_LT(out.size(), size_t{16} << 20);
        }
    }
}

namespace {

// The cells of a half-block frame: per line the cursor position it starts at,
// and per cell the foreground (upper pixel) and background (lower pixel).
struct Cell {
    uint8_t fg[3], bg[3];
};
struct Line {
    int row, col;
    std::vector<Cell> cells;
};

std::vector<Line> parse_half_blocks(const std::string& out, bool truecolor) {
    std::vector<Line> lines;
    uint8_t fg[3] = {}, bg[3] = {};
    static const std::regex token(
        "\x1b\\[(\\d+);(\\d+)H|\x1b\\[(38|48);2;(\\d+);(\\d+);(\\d+)m|\x1b\\[(38|48);5;(\\d+)m|"
        "\x1b\\[0m|\xe2\x96\x80|(.)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), token);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        if (m[1].matched) {
            lines.push_back({std::stoi(m[1]) - 1, std::stoi(m[2]) - 1, {}});
        } else if (m[3].matched) {
            EXPECT_TRUE(truecolor);
            uint8_t* c = m[3] == "38" ? fg : bg;
            for (int i = 0; i < 3; ++i) c[i] = static_cast<uint8_t>(std::stoi(m[4 + i]));
        } else if (m[7].matched) {
            EXPECT_FALSE(truecolor);
            uint8_t* c = m[7] == "38" ? fg : bg;
            c[0] = static_cast<uint8_t>(std::stoi(m[8])); // palette index in [0]
            c[1] = c[2] = 0;
        } else if (m[9].matched) {
            ADD_FAILURE() << "stray byte " << static_cast<int>(static_cast<uint8_t>(m[9].str()[0]));
        } else if (m.str() == "\xe2\x96\x80") {
            if (lines.empty())
                ADD_FAILURE() << "a cell before any cursor position";
            else {
                Cell cell;
                memcpy(cell.fg, fg, 3);
                memcpy(cell.bg, bg, 3);
                lines.back().cells.push_back(cell);
            }
        }
    }
    return lines;
}

} // namespace

TEST(TerminalHalfBlocks, EveryLineInPlaceWithTheScreensColours) {
    // Left half red, right half blue; the lowest 200 rows green on the left.
    std::vector<uint8_t> screen(kScreenBytes);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            uint8_t* p = &screen[(static_cast<size_t>(y) * kScreenWidth + x) * 3];
            if (x >= 320)
                p[2] = 255;
            else if (y >= 200)
                p[1] = 255;
            else
                p[0] = 255;
        }
    for (bool truecolor : {true, false}) {
        TerminalCaps caps;
        caps.truecolor = truecolor;
        TerminalSize size{100, 30, 0, 0};
        TerminalLayout l = terminal_layout(size, caps, MonitorAspect::Square);
        std::string out;
        terminal_encode(screen.data(), l, caps, out);
        std::vector<Line> lines = parse_half_blocks(out, truecolor);
        ASSERT_EQ(static_cast<int>(lines.size()), l.rows);
        for (int r = 0; r < l.rows; ++r) {
            SCOPED_TRACE("line " + std::to_string(r));
            EXPECT_EQ(lines[r].row, l.row + r);
            EXPECT_EQ(lines[r].col, l.col);
            ASSERT_EQ(static_cast<int>(lines[r].cells.size()), l.cols);
            const Cell& left = lines[r].cells[0];
            const Cell& right = lines[r].cells[l.cols - 1];
            bool lower = r >= l.rows / 2;
            if (truecolor) {
                uint8_t want_left[3] = {static_cast<uint8_t>(lower ? 0 : 255),
                                        static_cast<uint8_t>(lower ? 255 : 0), 0};
                EXPECT_EQ(0, memcmp(left.fg, want_left, 3));
                EXPECT_EQ(0, memcmp(left.bg, want_left, 3));
                uint8_t blue[3] = {0, 0, 255};
                EXPECT_EQ(0, memcmp(right.fg, blue, 3));
            } else {
                EXPECT_EQ(left.fg[0], lower ? 46 : 196);
                EXPECT_EQ(right.bg[0], 21);
            }
        }
        EXPECT_EQ(out.substr(out.size() - 4), "\x1b[0m");
    }
}

TEST(TerminalHalfBlocks, ABlockAveragesTheScreenPixelsItCovers) {
    // Alternate black and white columns average to grey: at 80 x 25 cells
    // each half cell covers 8 x 8 screen pixels.
    std::vector<uint8_t> screen(kScreenBytes);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; x += 2)
            memset(&screen[(static_cast<size_t>(y) * kScreenWidth + x) * 3], 0xFF, 3);
    TerminalCaps caps;
    TerminalLayout l = terminal_layout({80, 50, 0, 0}, caps, MonitorAspect::Square);
    ASSERT_EQ(l.cols, 80);
    ASSERT_EQ(l.rows, 25);
    std::string out;
    terminal_encode(screen.data(), l, caps, out);
    std::vector<Line> lines = parse_half_blocks(out, true);
    ASSERT_FALSE(lines.empty());
    for (const Line& line : lines)
        for (const Cell& c : line.cells) {
            EXPECT_EQ(c.fg[0], 128);
            EXPECT_EQ(c.bg[2], 128);
        }
}

#ifdef PC98_HAVE_CHAFA
TEST(TerminalGraphics, SixelAndKittyImagesArePlacedAtTheLayout) {
    std::vector<uint8_t> screen = pattern_screen();
    struct Case {
        TerminalPixels pixels;
        const char* begins;
        const char* ends;
    } cases[] = {
        {TerminalPixels::Sixel, "\x1bP", "\x1b\\"},
        {TerminalPixels::Kitty, "\x1b_G", "\x1b\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(terminal_pixels_name(c.pixels));
        TerminalCaps caps;
        caps.pixels = c.pixels;
        TerminalLayout l = terminal_layout({80, 24, 8, 16}, caps, MonitorAspect::Square);
        std::string out;
        terminal_encode(screen.data(), l, caps, out);
        std::string cup =
            "\x1b[" + std::to_string(l.row + 1) + ";" + std::to_string(l.col + 1) + "H";
        size_t at = out.find(cup);
        ASSERT_NE(at, std::string::npos);
        size_t image = out.find(c.begins, at);
        ASSERT_NE(image, std::string::npos);
        EXPECT_NE(out.find(c.ends, image), std::string::npos);
        EXPECT_GT(out.size(), 1000u);
    }
}

TEST(TerminalGraphics, ChafaSymbolsLineByLineInPlace) {
    std::vector<uint8_t> screen = pattern_screen();
    TerminalCaps caps;
    caps.pixels = TerminalPixels::ChafaSymbols;
    TerminalLayout l = terminal_layout({120, 40, 0, 0}, caps, MonitorAspect::Square);
    std::string out;
    terminal_encode(screen.data(), l, caps, out);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    for (int r = 0; r < l.rows; ++r)
        EXPECT_NE(out.find("\x1b[" + std::to_string(l.row + r + 1) + ";" +
                           std::to_string(l.col + 1) + "H"),
                  std::string::npos)
            << r;
}

TEST(TerminalDetect, GraphicsWhereTheTerminalHasThem) {
    struct Case {
        std::vector<const char*> env;
        TerminalPixels pixels;
    } cases[] = {
        {{"TERM=xterm-kitty"}, TerminalPixels::Kitty},
        {{"TERM=mlterm"}, TerminalPixels::Sixel},
        {{"TERM=xterm-256color", "TERM_PROGRAM=WezTerm"}, TerminalPixels::Sixel},
        {{"TERM=xterm-256color"}, TerminalPixels::ChafaSymbols},
        {{"TERM=tmux-256color"}, TerminalPixels::ChafaSymbols},
    };
    for (Case& c : cases) {
        c.env.push_back(nullptr);
        EXPECT_EQ(terminal_detect(c.env.data()).pixels, c.pixels) << c.env[0];
    }
    const char* plain[] = {"TERM=xterm-256color", "COLORTERM=truecolor", nullptr};
    EXPECT_TRUE(terminal_detect(plain).truecolor);

    // The terminal's answers: sixel graphics where its device attributes
    // name them, whatever TERM says, with the size it takes; kitty's
    // graphics still first; no answer, or one without them, leaves the
    // environment's guess.
    const struct {
        const char* term;
        TerminalReplies replies;
        TerminalPixels pixels;
        int sixel_w, sixel_h;
    } answered[] = {
        {"TERM=xterm", {true, 1000, 800}, TerminalPixels::Sixel, 1000, 800},
        {"TERM=xterm", {true, 0, 0}, TerminalPixels::Sixel, 0, 0},
        {"TERM=xterm", {false, 1000, 800}, TerminalPixels::ChafaSymbols, 0, 0},
        {"TERM=xterm", {}, TerminalPixels::ChafaSymbols, 0, 0},
        {"TERM=tmux-256color", {true, 0, 0}, TerminalPixels::Sixel, 0, 0},
        {"TERM=xterm-kitty", {true, 1000, 800}, TerminalPixels::Kitty, 0, 0},
        {"TERM=mlterm", {}, TerminalPixels::Sixel, 0, 0},
    };
    for (const auto& c : answered) {
        SCOPED_TRACE(std::string(c.term) + (c.replies.sixel ? " sixel" : ""));
        const char* env[] = {c.term, nullptr};
        TerminalCaps caps = terminal_detect(env, c.replies);
        EXPECT_EQ(caps.pixels, c.pixels);
        EXPECT_EQ(caps.sixel_w, c.sixel_w);
        EXPECT_EQ(caps.sixel_h, c.sixel_h);
    }
    const char* tmux[] = {"TERM=screen", nullptr};
    EXPECT_FALSE(terminal_detect(tmux).truecolor);
}
#endif

TEST(TerminalNoSignal, TheWordsCentredOnAClearedScreen) {
    std::string out;
    terminal_encode_no_signal({80, 24, 0, 0}, TerminalCaps{}, out);
    EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(out.find("\x1b[12;36Hno signal"), std::string::npos);
}

// Only a terminal that speaks kitty graphics is sent kitty's sequences (an
// APC: tmux takes one for the pane's title, others may show it), and only
// one that is sent image strings gets a string terminator at the end.
TEST(TerminalGraphics, EachTerminalIsSentOnlyTheSequencesOfItsOwnProtocol) {
    const std::string kitty_delete = "\x1b_Ga=d\x1b\\";
    struct Case {
        TerminalPixels pixels;
        std::string end;    // before the screen is given back
        bool deletes_cards; // the no-signal card deletes kitty's images
    } cases[] = {
        {TerminalPixels::HalfBlocks, "", false},
        {TerminalPixels::ChafaSymbols, "", false},
        {TerminalPixels::Sixel, "\x1b\\", false},
        {TerminalPixels::Kitty, "\x1b\\" + kitty_delete, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(terminal_pixels_name(c.pixels));
        TerminalCaps caps;
        caps.pixels = c.pixels;
        EXPECT_EQ(terminal_graphics_end(caps), c.end);
        std::string card;
        terminal_encode_no_signal({80, 24, 0, 0}, caps, card);
        EXPECT_EQ(card.find(kitty_delete) != std::string::npos, c.deletes_cards);
        if (!c.deletes_cards) {
            EXPECT_EQ(card.find("\x1b_"), std::string::npos);
        }
    }
}

namespace {

// A screen like a photograph's: smooth gradients, a disc with a soft rim and
// hard-edged bars of flat colour.
std::vector<uint8_t> photo_screen() {
    std::vector<uint8_t> s(kScreenBytes);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            uint8_t* p = &s[(static_cast<size_t>(y) * kScreenWidth + x) * 3];
            p[0] = static_cast<uint8_t>((x * 255 / 639) & 0xF0);
            p[1] = static_cast<uint8_t>((60 + y * 150 / 399) & 0xF0);
            p[2] = static_cast<uint8_t>((200 - x * 100 / 639) & 0xF0);
            const int dx = x - 420, dy = y - 190, d2 = dx * dx + dy * dy;
            if (d2 < 110 * 110) {
                const int rim = std::min(255, std::max(0, (110 * 110 - d2) / 40));
                p[0] = static_cast<uint8_t>((p[0] * (255 - rim) + 250 * rim) / 255);
                p[1] = static_cast<uint8_t>((p[1] * (255 - rim) + 220 * rim) / 255);
                p[2] = static_cast<uint8_t>((p[2] * (255 - rim) + 40 * rim) / 255);
            }
            if (x >= 60 && x < 240 && y >= 250 && y < 370 && ((x - 60) / 30) % 2 == 0) {
                p[0] = static_cast<uint8_t>(x < 150 ? 20 : 230);
                p[1] = 20;
                p[2] = static_cast<uint8_t>(x < 150 ? 160 : 30);
            }
        }
    return s;
}

} // namespace

// The picture at rest is drawn as finely as it always was: the last frame a
// still picture gets is, byte for byte, the one recorded in
// tests/machine/rest_frames (record them anew with MIRAVU_UPDATE_FRAMES=1,
// only on purpose, and say why in the commit).
TEST(TerminalPicture, AStillPictureEndsAsTheRecordedFrame) {
    struct Case {
        TerminalPixels pixels;
        bool truecolor;
        int cols, rows;
    } cases[] = {
        {TerminalPixels::HalfBlocks, true, 80, 24},
        {TerminalPixels::HalfBlocks, false, 80, 24},
        {TerminalPixels::HalfBlocks, true, 200, 60},
#ifdef PC98_HAVE_CHAFA
        {TerminalPixels::ChafaSymbols, true, 80, 24},
        {TerminalPixels::ChafaSymbols, false, 80, 24},
        {TerminalPixels::ChafaSymbols, true, 200, 60},
        {TerminalPixels::Sixel, true, 80, 24},
        {TerminalPixels::Sixel, true, 200, 60},
        {TerminalPixels::Kitty, true, 40, 12},
#endif
    };
    const bool update = getenv("MIRAVU_UPDATE_FRAMES") != nullptr;
    const std::filesystem::path dir =
        std::filesystem::path(MIRAVU_SOURCE_DIR) / "tests" / "machine" / "rest_frames";
    FakeBoard board;
    board.screen = photo_screen();
    for (const Case& c : cases) {
        const std::string name = std::string(terminal_pixels_name(c.pixels)) +
                                 (c.truecolor ? "" : "-256") + "-" + std::to_string(c.cols) + "x" +
                                 std::to_string(c.rows);
        SCOPED_TRACE(name);
        // A terminal of cells 10 x 20 pixels.
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(c.cols);
        ws.ws_row = static_cast<unsigned short>(c.rows);
        ws.ws_xpixel = static_cast<unsigned short>(c.cols * 10);
        ws.ws_ypixel = static_cast<unsigned short>(c.rows * 20);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        TerminalPicture picture;
        picture.caps.pixels = c.pixels;
        picture.caps.truecolor = c.truecolor;
        // Looks 50 ms apart, as the monitors make them, until none draws more.
        std::string out, last;
        for (int look = 0; look < 10; ++look) {
            if (picture.draw(slave, board.source(), out)) last = out;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(master);
        close(slave);
        const std::filesystem::path file = dir / (name + ".gz");
        if (update) {
            std::filesystem::create_directories(dir);
            EXPECT_TRUE(test_support::write_gzip(file, last)) << file;
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const std::string recorded = test_support::read_gzip(file);
        ASSERT_EQ(last.size(), recorded.size());
        EXPECT_TRUE(last == recorded) << "the frame at rest differs from the recorded one";
    }
}

namespace {

// A sixel image decoded: its size and each pixel's colour (0-100 per
// channel, as sixel gives them; -1 where no pixel was set).
struct SixelImage {
    int width = 0, height = 0;
    std::vector<std::array<int, 3>> pixels;
};
SixelImage decode_sixel(const std::string& s) {
    SixelImage image;
    size_t at = s.find("\x1bP");
    if (at == std::string::npos) return image;
    at = s.find('q', at) + 1;
    auto number = [&] {
        int n = 0;
        while (at < s.size() && isdigit(static_cast<unsigned char>(s[at])))
            n = n * 10 + (s[at++] - '0');
        return n;
    };
    std::map<int, std::array<int, 3>> palette;
    std::array<int, 3> colour{};
    int x = 0, band = 0;
    while (at < s.size() && s[at] != '\x1b') {
        const char c = s[at++];
        if (c == '"') {
            number(), ++at, number(), ++at;
            image.width = number();
            ++at;
            image.height = number();
            image.pixels.assign(static_cast<size_t>(image.width) * image.height, {-1, -1, -1});
        } else if (c == '#') {
            const int n = number();
            if (at < s.size() && s[at] == ';') {
                ++at;
                number(); // 2: RGB
                std::array<int, 3> rgb{};
                for (int& v : rgb) ++at, v = number();
                palette[n] = rgb;
            } else {
                colour = palette[n];
            }
        } else if (c == '$') {
            x = 0;
        } else if (c == '-') {
            x = 0;
            band += 6;
        } else if (c == '!' || (c >= '?' && c <= '~')) {
            int repeat = 1;
            char sixel = c;
            if (c == '!') repeat = number(), sixel = s[at++];
            for (int i = 0; i < repeat; ++i, ++x)
                for (int k = 0; k < 6; ++k)
                    if ((sixel - '?') & (1 << k) && x < image.width && band + k < image.height)
                        image.pixels[static_cast<size_t>(band + k) * image.width + x] = colour;
        }
    }
    return image;
}

std::string base64_decode(const std::string& text) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        const size_t d = digits.find(c);
        if (d == std::string::npos) continue;
        v = v << 6 | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(v >> bits & 0xFF);
        }
    }
    return out;
}

// A kitty image decoded: its control keys of the first chunk and its pixels.
struct KittyImage {
    std::map<std::string, std::string> keys;
    std::string pixels;
};
KittyImage decode_kitty(const std::string& s) {
    KittyImage image;
    bool first = true;
    for (size_t at = s.find("\x1b_G"); at != std::string::npos; at = s.find("\x1b_G", at + 1)) {
        const size_t semi = s.find(';', at), end = s.find("\x1b\\", at);
        if (end == std::string::npos) break;
        const std::string control = s.substr(at + 3, std::min(semi, end) - at - 3);
        if (control == "a=d") continue;
        if (first) {
            std::istringstream keys(control);
            for (std::string kv; std::getline(keys, kv, ',');)
                image.keys[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
            first = false;
        }
        if (semi < end) image.pixels += base64_decode(s.substr(semi + 1, end - semi - 1));
    }
    return image;
}

int cube_percent(uint8_t v) {
    return (v * 5 + 127) / 255 * 20;
}

// The quick frame of a screen in a terminal of that size and mode, and its layout.
std::string moving_frame(const std::vector<uint8_t>& screen, const TerminalSize& size,
                         TerminalPixels pixels, TerminalLayout* layout) {
    TerminalCaps caps;
    caps.pixels = pixels;
    *layout = terminal_layout(size, caps, MonitorAspect::Square);
    std::string out;
    terminal_encode_moving(screen.data(), *layout, caps, out);
    return out;
}

} // namespace

// A moving picture's quick pixel images: the screen's nearest pixel in the
// colour cube at every pixel of a sixel image as large as the fine one; the
// screen at half its pixels (2 x 2 averages) in a kitty image over the fine
// one's cells.
TEST(TerminalMoving, QuickImagesShowTheScreenWhereTheFineOnesGo) {
    const std::vector<uint8_t> screen = pattern_screen();
    for (const TerminalSize& size : {TerminalSize{80, 24, 10, 20}, TerminalSize{200, 60, 10, 20}}) {
        SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
        TerminalLayout l;
        std::string out = moving_frame(screen, size, TerminalPixels::Sixel, &l);
        SixelImage image = decode_sixel(out);
        ASSERT_EQ(image.width, l.pixel_w);
        ASSERT_EQ(image.height, l.pixel_h / 6 * 6);
        int bad = 0;
        for (int y = 0; y < image.height && bad < 5; ++y)
            for (int x = 0; x < image.width && bad < 5; ++x) {
                const uint8_t* p =
                    &screen[(static_cast<size_t>(y * kScreenHeight / image.height) * kScreenWidth +
                             x * kScreenWidth / image.width) *
                            3];
                const std::array<int, 3> want{cube_percent(p[0]), cube_percent(p[1]),
                                              cube_percent(p[2])};
                if (image.pixels[static_cast<size_t>(y) * image.width + x] != want) {
                    ADD_FAILURE() << "sixel pixel " << x << "," << y;
                    ++bad;
                }
            }
#ifdef PC98_HAVE_CHAFA
        // The fine image is as large: nothing of the quick one stays beside it.
        TerminalCaps caps;
        caps.pixels = TerminalPixels::Sixel;
        std::string fine;
        terminal_encode(screen.data(), l, caps, fine);
        SixelImage at_rest = decode_sixel(fine);
        EXPECT_EQ(at_rest.width, image.width);
        EXPECT_EQ(at_rest.height, image.height);
#endif

        out = moving_frame(screen, size, TerminalPixels::Kitty, &l);
        EXPECT_EQ(out.rfind("\x1b_Ga=d\x1b\\", 0), 0u) << "the last image deleted first";
        KittyImage kitty = decode_kitty(out);
        EXPECT_EQ(kitty.keys["c"], std::to_string(l.cols));
        EXPECT_EQ(kitty.keys["r"], std::to_string(l.rows));
        ASSERT_EQ(kitty.keys["s"], "320");
        ASSERT_EQ(kitty.keys["v"], "200");
        ASSERT_EQ(kitty.pixels.size(), size_t{320 * 200 * 3});
        bad = 0;
        for (int y = 0; y < 200 && bad < 5; ++y)
            for (int x = 0; x < 320 && bad < 5; ++x)
                for (int c = 0; c < 3; ++c) {
                    int sum = 2;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx)
                            sum += screen[(static_cast<size_t>(2 * y + dy) * kScreenWidth + 2 * x +
                                           dx) *
                                              3 +
                                          c];
                    if (static_cast<uint8_t>(
                            kitty.pixels[(static_cast<size_t>(y) * 320 + x) * 3 + c]) != sum / 4) {
                        ADD_FAILURE() << "kitty pixel " << x << "," << y;
                        ++bad;
                    }
                }
#ifdef PC98_HAVE_CHAFA
        caps.pixels = TerminalPixels::Kitty;
        terminal_encode(screen.data(), l, caps, fine);
        KittyImage kitty_at_rest = decode_kitty(fine);
        EXPECT_EQ(kitty_at_rest.keys["c"], kitty.keys["c"]);
        EXPECT_EQ(kitty_at_rest.keys["r"], kitty.keys["r"]);
#endif
    }
}

// Symbols on the move are half blocks in the 256-colour palette over the
// same cells, line by line; at most 160 colours across, neighbouring cells
// sharing one beyond that.
TEST(TerminalMoving, SymbolsOnTheMoveAreHalfBlocksOverTheSameCells) {
    const std::vector<uint8_t> screen = pattern_screen();
    for (const TerminalSize& size : {TerminalSize{80, 24, 0, 0}, TerminalSize{300, 90, 0, 0}}) {
        SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
        TerminalLayout l;
        const std::string out = moving_frame(screen, size, TerminalPixels::ChafaSymbols, &l);
        std::vector<Line> lines = parse_half_blocks(out, false);
        ASSERT_EQ(static_cast<int>(lines.size()), l.rows);
        for (int r = 0; r < l.rows; ++r) {
            EXPECT_EQ(lines[r].row, l.row + r);
            EXPECT_EQ(lines[r].col, l.col);
            ASSERT_EQ(static_cast<int>(lines[r].cells.size()), l.cols);
            int colours = 1;
            for (int c = 1; c < l.cols; ++c)
                colours += memcmp(&lines[r].cells[c], &lines[r].cells[c - 1], sizeof(Cell)) != 0;
            EXPECT_LE(colours, 160);
        }
        // At 80 across, a colour per cell as the half-block mode draws it at
        // rest in the palette.
        if (size.cols == 80) {
            TerminalCaps half;
            half.truecolor = false;
            std::string fine;
            terminal_encode(screen.data(), l, half, fine);
            EXPECT_EQ(out, fine);
        }
    }
}

// A picture that changes is drawn quick frame by quick frame; once it has
// not changed for the settling time it is drawn once more, fine (as a still
// picture's only frame is), and then not again until it changes.
TEST(TerminalMoving, QuickFramesWhileThePictureChangesTheFineOneOnceAtRest) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    FakeBoard board;
    MonitorSource source = board.source();
    for (TerminalPixels pixels : {TerminalPixels::HalfBlocks, TerminalPixels::ChafaSymbols}) {
#ifndef PC98_HAVE_CHAFA
        if (pixels != TerminalPixels::HalfBlocks) continue;
#endif
        SCOPED_TRACE(terminal_pixels_name(pixels));
        using Need = TerminalPicture::Need;
        TerminalPicture picture;
        picture.caps.pixels = pixels;
        std::string out;
        // The picture at rest: the fine frame, and then nothing to draw.
        auto expect_fine_at_rest = [&] {
            EXPECT_EQ(picture.need(slave, source), Need::Rest);
            picture.draw(Need::Rest, source, out);
            std::string fine;
            terminal_encode(board.screen.data(),
                            terminal_layout({80, 24, 0, 0}, picture.caps, MonitorAspect::Square),
                            picture.caps, fine);
            EXPECT_EQ(out, fine);
            EXPECT_EQ(picture.need(slave, source), Need::Nothing);
            EXPECT_EQ(picture.rest_due_ns(), 0u);
        };
        expect_fine_at_rest(); // the first frame is fine
        for (int i = 0; i < 3; ++i) {
            ++board.generation;
            board.screen[static_cast<size_t>(i) * 3] ^= 0xFF;
            EXPECT_EQ(picture.need(slave, source), Need::Moving);
            picture.draw(Need::Moving, source, out);
            EXPECT_EQ(picture.need(slave, source), Need::Nothing) << "until due at rest";
            EXPECT_GT(picture.rest_due_ns(), pc98::host::now_ns());
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kTerminalSettleNs));
        expect_fine_at_rest();
    }
    close(master);
    close(slave);
}

// The pacer's share: after a picture that cost T of processor time, the next
// of its kind waits 14 T. A terminal's costly fine picture at rest holds back
// the next fine one, not the quick frames of a view that moves again (a pan
// begun just after the view came to rest would otherwise show nothing for
// 14 T, a second at a large terminal's symbols).
TEST(FramePacer, AFinePictureHoldsBackTheNextFineOneNotTheQuickFrames) {
    // Processor time spent between due() and drew(): at least 20 ms.
    auto burn = [] {
        const uint64_t until = pc98::host::process_cpu_ns() + 20'000'000;
        volatile uint64_t x = 0;
        while (pc98::host::process_cpu_ns() < until) x = x + 1;
    };
    constexpr uint64_t least = 50'000'000, late = pc98::FramePacer::kOverdueNs;
    pc98::FramePacer pacer{least};
    ASSERT_TRUE(pacer.due(pc98::host::now_ns(), true));
    burn();
    pacer.drew(true);
    const uint64_t after = pc98::host::now_ns();
    // A quick frame: due after the least interval (and the lateness that a
    // busy program allows), long before 14 x 20 ms.
    EXPECT_TRUE(pacer.due(after + least + late + 1'000'000));
    // The next fine picture: not before 14 x 20 ms.
    EXPECT_FALSE(pacer.due(after + 270'000'000, true));

    // A costly quick frame holds back both.
    pc98::FramePacer quick{least};
    ASSERT_TRUE(quick.due(pc98::host::now_ns()));
    burn();
    quick.drew();
    const uint64_t then = pc98::host::now_ns();
    EXPECT_FALSE(quick.due(then + 270'000'000));
    EXPECT_FALSE(quick.due(then + 270'000'000, true));
}
