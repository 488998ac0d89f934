// The board's screen on a text terminal: what the terminal can show (found
// as libchafa's terminal database finds it), where the screen goes in it, and
// one frame encoded as kitty or sixel graphics (libchafa) or as coloured
// symbols (libchafa's, or upper-half blocks of our own: two screen rows to a
// cell). It leaves out iTerm2 images (no such terminal on Linux) and the
// questions to the terminal: the keyboard owns its input and asks them
// (host/terminal.h keeps the answers).
#include "machine/host/terminal_picture.h"

#include "machine/host/clock.h"
#include "machine/host/libraries.h"
#include "machine/host/quick_images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef PC98_HAVE_CHAFA
#include <chafa.h>
#endif

namespace pc98::host {

namespace {
// Pixels per cell beyond this are taken as this (a terminal reporting
// nonsense sizes).
constexpr int kMaxCellPixels = 64;
// A moving picture's colours across a line of half blocks at most.
constexpr int kMovingColours = 160;
// Kitty graphics: delete every image (kitty keeps them until then).
constexpr std::string_view kKittyDelete = "\x1b_Ga=d\x1b\\";
} // namespace

#ifdef PC98_HAVE_CHAFA
namespace {

gchar** env_or_own(const char* const* envp, gchar*** own) {
    *own = envp ? nullptr : g_get_environ();
    return *own ? *own : const_cast<gchar**>(reinterpret_cast<const gchar* const*>(envp));
}

// The database's idea of this terminal, with the fallback sequences filled in
// so that printing never lacks one.
ChafaTermInfo* printing_info() {
    static ChafaTermInfo* info = [] {
        ChafaTermDb* db = chafa_term_db_get_default();
        gchar** own;
        ChafaTermInfo* i = chafa_term_db_detect(db, env_or_own(nullptr, &own));
        g_strfreev(own);
        ChafaTermInfo* fallback = chafa_term_db_get_fallback_info(db);
        chafa_term_info_supplement(i, fallback);
        chafa_term_info_unref(fallback);
        return i;
    }();
    return info;
}

} // namespace
#endif

TerminalCaps terminal_detect(const char* const* envp,
                             [[maybe_unused]] const TerminalReplies& replies) {
#ifdef PC98_HAVE_CHAFA
    // Only what the database knows of this terminal counts (no fallback).
    // Where libchafa is not installed, half blocks of our own, as in a build
    // without it.
    if (chafa_loadable()) {
        gchar** own;
        ChafaTermInfo* info =
            chafa_term_db_detect(chafa_term_db_get_default(), env_or_own(envp, &own));
        g_strfreev(own);
        TerminalCaps caps;
        caps.truecolor = chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_DIRECT) &&
                         chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FG_DIRECT) &&
                         chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_BG_DIRECT);
        // A terminal the database does not know as one of sixel (xterm
        // started as a VT340 says TERM=xterm) may say so itself.
        if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_KITTY_IMMEDIATE_IMAGE_V1))
            caps.pixels = TerminalPixels::Kitty;
        else if (chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_SIXELS) || replies.sixel)
            caps.pixels = TerminalPixels::Sixel;
        else
            caps.pixels = TerminalPixels::ChafaSymbols;
        if (terminal_protocol(caps.pixels).bounded) {
            caps.sixel_w = replies.sixel_w;
            caps.sixel_h = replies.sixel_h;
        }
        chafa_term_info_unref(info);
        return caps;
    }
#endif
    // Without libchafa: true colour when the environment says so.
    TerminalCaps caps;
    const char* colorterm = nullptr;
    if (envp) {
        for (const char* const* e = envp; *e; ++e)
            if (strncmp(*e, "COLORTERM=", 10) == 0) colorterm = *e + 10;
    } else {
        colorterm = getenv("COLORTERM");
    }
    caps.truecolor =
        colorterm && (strcmp(colorterm, "truecolor") == 0 || strcmp(colorterm, "24bit") == 0);
    return caps;
}

TerminalLayout terminal_layout(const TerminalSize& size, const TerminalCaps& caps,
                               MonitorAspect aspect) {
    const TerminalProtocol& protocol = terminal_protocol(caps.pixels);
    const bool pixels = protocol.pixels;
    // A cell is about twice as tall as wide when the terminal does not say.
    const int cw = size.cell_w > 0 ? std::min(size.cell_w, kMaxCellPixels) : 10;
    const int ch = size.cell_h > 0 ? std::min(size.cell_h, kMaxCellPixels) : 20;
    const int shape_h = monitor_shape_height(aspect);
    const int term_rows = std::max(1, size.rows - (pixels && size.rows > 1 ? 1 : 0));
    // However large the terminal says it is, the picture takes at most
    // kTerminalMaxCols x kTerminalMaxRows cells (a pixel image at most twice
    // the screen's pixels each way), centred: more shows nothing more, and
    // only costs time and memory to draw.
    int avail_cols = std::clamp(size.cols, 1, kTerminalMaxCols);
    int avail_rows = std::min(term_rows, kTerminalMaxRows);
    if (pixels) {
        avail_cols = std::clamp(2 * kScreenWidth / cw, 1, avail_cols);
        avail_rows = std::clamp(2 * kScreenHeight / ch, 1, avail_rows);
    }
    // A sixel image larger than the terminal takes would be cut off.
    if (protocol.bounded && caps.sixel_w > 0 && caps.sixel_h > 0) {
        avail_cols = std::clamp(caps.sixel_w / cw, 1, avail_cols);
        avail_rows = std::clamp(caps.sixel_h / ch, 1, avail_rows);
    }

    TerminalLayout l;
    // Widest block of whole cells that keeps the shape: cols*cw : rows*ch = 640 : shape_h.
    l.cols = avail_cols;
    l.rows = static_cast<int>((static_cast<long>(l.cols) * cw * shape_h + 320L * ch) / (640L * ch));
    if (l.rows > avail_rows) {
        l.rows = avail_rows;
        l.cols = static_cast<int>((static_cast<long>(l.rows) * ch * 640 + shape_h * cw / 2) /
                                  (static_cast<long>(shape_h) * cw));
        l.cols = std::min(l.cols, avail_cols);
    }
    l.cols = std::max(1, l.cols);
    l.rows = std::max(1, l.rows);
    l.col = (std::max(1, size.cols) - l.cols) / 2;
    l.row = (term_rows - l.rows) / 2;
    if (pixels) {
        l.pixel_w = l.cols * cw;
        l.pixel_h = l.rows * ch;
    }
    return l;
}

namespace {

void append_cup(std::string& out, int row, int col) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, col + 1);
    out.append(buf, static_cast<size_t>(n));
}

// The xterm 256-colour palette's nearest entry: the 6x6x6 cube or the grey ramp.
int nearest_256(int r, int g, int b) {
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    auto value = [](int i) { return i == 0 ? 0 : 55 + 40 * i; };
    int ri = level(r), gi = level(g), bi = level(b);
    int cr = value(ri), cg = value(gi), cb = value(bi);
    int cube_d = (cr - r) * (cr - r) + (cg - g) * (cg - g) + (cb - b) * (cb - b);
    int avg = (r + g + b) / 3;
    int gi_ = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 8) / 10);
    int gv = 8 + 10 * gi_;
    int grey_d = (gv - r) * (gv - r) + (gv - g) * (gv - g) + (gv - b) * (gv - b);
    if (grey_d < cube_d) return 232 + gi_;
    return 16 + 36 * ri + 6 * gi + bi;
}

// A number of one to three digits.
char* put_decimal(char* p, int v) {
    if (v >= 100) {
        *p++ = static_cast<char>('0' + v / 100);
        v %= 100;
        *p++ = static_cast<char>('0' + v / 10);
        v %= 10;
    } else if (v >= 10) {
        *p++ = static_cast<char>('0' + v / 10);
        v %= 10;
    }
    *p++ = static_cast<char>('0' + v);
    return p;
}

// A foreground or background colour, 24-bit or from the palette; at most
// kColourBytes.
constexpr size_t kColourBytes = 19;
char* put_colour(char* p, bool fg, const uint8_t* c, bool truecolor) {
    *p++ = '\x1b';
    *p++ = '[';
    *p++ = fg ? '3' : '4';
    *p++ = '8';
    *p++ = ';';
    if (truecolor) {
        *p++ = '2';
        for (int i = 0; i < 3; ++i) {
            *p++ = ';';
            p = put_decimal(p, c[i]);
        }
    } else {
        *p++ = '5';
        *p++ = ';';
        p = put_decimal(p, nearest_256(c[0], c[1], c[2]));
    }
    *p++ = 'm';
    return p;
}

// Box-average the screen down to w x h pixels (each covers a whole block of
// screen pixels, at least one).
void box_scale(const uint8_t* rgb, int w, int h, uint8_t* out) {
    static int x0[kScreenWidth + 1];
    for (int x = 0; x <= w; ++x) x0[x] = x * kScreenWidth / w;
    static uint32_t sums[kScreenWidth * 3];
    for (int y = 0; y < h; ++y) {
        int sy0 = y * kScreenHeight / h, sy1 = std::max(sy0 + 1, (y + 1) * kScreenHeight / h);
        std::fill(sums, sums + w * 3, 0u);
        for (int sy = sy0; sy < sy1; ++sy) {
            const uint8_t* row = rgb + size_t{static_cast<size_t>(sy)} * kScreenWidth * 3;
            for (int x = 0; x < w; ++x) {
                int e = std::max(x0[x] + 1, x0[x + 1]);
                uint32_t r = 0, g = 0, b = 0;
                for (int sx = x0[x]; sx < e; ++sx) {
                    r += row[sx * 3];
                    g += row[sx * 3 + 1];
                    b += row[sx * 3 + 2];
                }
                sums[x * 3] += r;
                sums[x * 3 + 1] += g;
                sums[x * 3 + 2] += b;
            }
        }
        for (int x = 0; x < w; ++x) {
            uint32_t n =
                static_cast<uint32_t>((sy1 - sy0) * (std::max(x0[x] + 1, x0[x + 1]) - x0[x]));
            for (int c = 0; c < 3; ++c)
                out[(size_t{static_cast<size_t>(y)} * w + x) * 3 + c] =
                    static_cast<uint8_t>((sums[x * 3 + c] + n / 2) / n);
        }
    }
}

// Our own symbol path: each cell an upper half block, its foreground the upper
// pixel and its background the lower one; colours are sent only when they
// change along a line.
// across: how many colours a line has at most (a cell takes the colour of its
// share of them); l.cols for one colour per cell.
void encode_half_blocks(const uint8_t* rgb, const TerminalLayout& l, bool truecolor, int across,
                        std::string& out) {
    static uint8_t small[kScreenWidth * kScreenHeight * 3];
    const int w = std::min({l.cols, across, kScreenWidth}), h = std::min(l.rows * 2, kScreenHeight);
    box_scale(rgb, w, h, small);
    // Written in place: room for every cell with both colours, and each
    // line's cursor position and colour reset.
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(l.rows) *
                           (static_cast<size_t>(l.cols) * (2 * kColourBytes + 3) + 32));
    char* p = out.data() + start;
    for (int r = 0; r < l.rows; ++r) {
        p += snprintf(p, 32, "\x1b[%d;%dH", l.row + r + 1, l.col + 1);
        const uint8_t* prev_fg = nullptr;
        const uint8_t* prev_bg = nullptr;
        for (int c = 0; c < l.cols; ++c) {
            const uint8_t* top =
                small + (size_t{static_cast<size_t>(2 * r)} * w + c * w / l.cols) * 3;
            const uint8_t* bottom = 2 * r + 1 < h ? top + size_t{static_cast<size_t>(w)} * 3 : top;
            if (!prev_fg || memcmp(prev_fg, top, 3) != 0) p = put_colour(p, true, top, truecolor);
            if (!prev_bg || memcmp(prev_bg, bottom, 3) != 0)
                p = put_colour(p, false, bottom, truecolor);
            prev_fg = top;
            prev_bg = bottom;
            memcpy(p, "\xe2\x96\x80", 3); // U+2580 UPPER HALF BLOCK
            p += 3;
        }
        memcpy(p, "\x1b[0m", 4);
        p += 4;
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

// Our own half blocks at rest: a colour for every cell.
void fine_half_blocks(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps& caps,
                      std::string& out) {
    encode_half_blocks(rgb, l, caps.truecolor, l.cols, out);
}

// The quick frame in cells: in the 256-colour palette, a colour per cell up
// to 160 across, enough for a picture on the move; beyond, neighbouring cells
// share them. The palette's colours are shorter to send, and neighbouring
// cells more often share one: a third fewer bytes, which a terminal takes in
// sooner.
void quick_cells(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps&,
                 std::string& out) {
    encode_half_blocks(rgb, l, false, kMovingColours, out);
}

// A sixel image in a fixed palette.
void quick_sixel_frame(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps&,
                       std::string& out) {
    append_cup(out, l.row, l.col);
    quick_sixel(rgb, l.pixel_w, l.pixel_h, out);
    out += "\x1b[0m";
}

// A kitty image at half the screen's pixels, after kitty's images are deleted.
void quick_kitty_frame(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps&,
                       std::string& out) {
    out += kKittyDelete;
    append_cup(out, l.row, l.col);
    quick_kitty(rgb, l.cols, l.rows, out);
    out += "\x1b[0m";
}

#ifdef PC98_HAVE_CHAFA
// libchafa's paths. The canvas is kept while the layout and mode stay.
struct ChafaState {
    ChafaCanvas* canvas = nullptr;
    TerminalLayout layout;
    ChafaPixelMode mode = CHAFA_PIXEL_MODE_SYMBOLS;
    bool truecolor = true;
};

// libchafa's pool of workers pays on large pictures of symbols only: on
// more than 4,000 cells (at 300 x 90, four workers take half of one's time).
// At 80 x 24 starting and stopping them costs about what they gain; kitty's
// images are little work; and a sixel image comes out with another palette
// from several workers than from one (the picture at rest would differ).
int chafa_workers(const TerminalLayout& l, ChafaPixelMode mode) {
    if (mode != CHAFA_PIXEL_MODE_SYMBOLS || l.cols * l.rows <= 4000) return 1;
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

ChafaCanvas* chafa_canvas_for(const TerminalLayout& l, const TerminalCaps& caps,
                              ChafaPixelMode mode) {
    static ChafaState state;
    if (state.canvas && state.layout.cols == l.cols && state.layout.rows == l.rows &&
        state.layout.pixel_w == l.pixel_w && state.layout.pixel_h == l.pixel_h &&
        state.mode == mode && state.truecolor == caps.truecolor)
        return state.canvas;
    if (state.canvas) chafa_canvas_unref(state.canvas);
    chafa_set_n_threads(chafa_workers(l, mode));
    ChafaCanvasConfig* config = chafa_canvas_config_new();
    chafa_canvas_config_set_geometry(config, l.cols, l.rows);
    if (l.pixel_w > 0) {
        int cw = l.pixel_w / l.cols, ch = l.pixel_h / l.rows;
        if (mode == CHAFA_PIXEL_MODE_KITTY) {
            // Kitty scales an image to the cells it is given: sending more
            // pixels than the screen has only costs bandwidth.
            while (cw > 1 && l.cols * cw > kScreenWidth) --cw;
            while (ch > 1 && l.rows * ch > kScreenHeight * 6 / 5) --ch;
        }
        chafa_canvas_config_set_cell_geometry(config, cw, ch);
    }
    chafa_canvas_config_set_canvas_mode(config, caps.truecolor ? CHAFA_CANVAS_MODE_TRUECOLOR
                                                               : CHAFA_CANVAS_MODE_INDEXED_240);
    chafa_canvas_config_set_pixel_mode(config, mode);
    if (mode == CHAFA_PIXEL_MODE_SYMBOLS) {
        ChafaSymbolMap* map = chafa_symbol_map_new();
        chafa_symbol_map_add_by_tags(
            map, static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_SPACE));
        chafa_canvas_config_set_symbol_map(config, map);
        chafa_symbol_map_unref(map);
    }
    // A screen of flat colours and sharp edges: no dithering, quick work.
    chafa_canvas_config_set_dither_mode(config, CHAFA_DITHER_MODE_NONE);
    chafa_canvas_config_set_work_factor(config, 0.2f);
    state.canvas = chafa_canvas_new(config);
    chafa_canvas_config_unref(config);
    state.layout = l;
    state.mode = mode;
    state.truecolor = caps.truecolor;
    return state.canvas;
}

// The screen drawn by libchafa's canvas in the mode given, printed.
GString* chafa_print(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps& caps,
                     ChafaPixelMode mode) {
    ChafaCanvas* canvas = chafa_canvas_for(l, caps, mode);
    chafa_canvas_draw_all_pixels(canvas, CHAFA_PIXEL_RGB8, rgb, kScreenWidth, kScreenHeight,
                                 kScreenWidth * 3);
    return chafa_canvas_print(canvas, printing_info());
}

// libchafa's symbols: one line of cells per printed line, each placed by the
// cursor (line feeds would depend on the terminal's output modes).
void fine_symbols(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps& caps,
                  std::string& out) {
    GString* s = chafa_print(rgb, l, caps, CHAFA_PIXEL_MODE_SYMBOLS);
    const char* p = s->str;
    const char* end = s->str + s->len;
    for (int r = 0; r < l.rows && p < end; ++r) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* e = nl ? nl : end;
        append_cup(out, l.row + r, l.col);
        out.append(p, static_cast<size_t>(e - p));
        p = nl ? nl + 1 : end;
    }
    out += "\x1b[0m";
    g_string_free(s, TRUE);
}

// libchafa's image (sixel, kitty), one string at the layout's corner, after
// the protocol's clearing of the images before it.
void fine_image(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps& caps,
                ChafaPixelMode mode, std::string& out) {
    GString* s = chafa_print(rgb, l, caps, mode);
    out += terminal_protocol(caps.pixels).clear;
    append_cup(out, l.row, l.col);
    out.append(s->str, s->len);
    out += "\x1b[0m";
    g_string_free(s, TRUE);
}

void fine_sixel(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps& caps,
                std::string& out) {
    fine_image(rgb, l, caps, CHAFA_PIXEL_MODE_SIXELS, out);
}

void fine_kitty(const uint8_t* rgb, const TerminalLayout& l, const TerminalCaps& caps,
                std::string& out) {
    fine_image(rgb, l, caps, CHAFA_PIXEL_MODE_KITTY, out);
}
#else
// Without libchafa every protocol's picture at rest is half blocks of our own.
constexpr auto fine_symbols = fine_half_blocks;
constexpr auto fine_sixel = fine_half_blocks;
constexpr auto fine_kitty = fine_half_blocks;
#endif

// The protocols, in the order of TerminalPixels. A string (sixel, kitty)
// that a break may cut short is ended by a string terminator; kitty keeps
// its images until they are deleted.
constexpr TerminalProtocol kProtocols[] = {
    // {name, pixels, bounded, fine, quick, clear, end}
    {"half-blocks", false, false, fine_half_blocks, quick_cells, {}, {}},
    {"symbols", false, false, fine_symbols, quick_cells, {}, {}},
    {"sixel", true, true, fine_sixel, quick_sixel_frame, {}, "\x1b\\"},
    {"kitty", true, false, fine_kitty, quick_kitty_frame, kKittyDelete, "\x1b\\\x1b_Ga=d\x1b\\"},
};
static_assert(std::size(kProtocols) == static_cast<size_t>(TerminalPixels::Kitty) + 1);

} // namespace

const TerminalProtocol& terminal_protocol(TerminalPixels pixels) {
    return kProtocols[static_cast<size_t>(pixels)];
}

const char* terminal_pixels_name(TerminalPixels pixels) {
    return terminal_protocol(pixels).name;
}

std::string_view terminal_graphics_end(const TerminalCaps& caps) {
    return terminal_protocol(caps.pixels).end;
}

void terminal_encode(const uint8_t* rgb, const TerminalLayout& layout, const TerminalCaps& caps,
                     std::string& out) {
    out.clear();
    terminal_protocol(caps.pixels).fine(rgb, layout, caps, out);
}

void terminal_encode_no_signal(const TerminalSize& size, const TerminalCaps& caps,
                               std::string& out) {
    out = terminal_protocol(caps.pixels).clear;
    out += "\x1b[0m\x1b[2J";
    static const char text[] = "no signal";
    int len = static_cast<int>(sizeof text - 1);
    append_cup(out, std::max(0, (size.rows - 1) / 2), std::max(0, (size.cols - len) / 2));
    out += text;
}

void terminal_encode_moving(const uint8_t* rgb, const TerminalLayout& layout,
                            const TerminalCaps& caps, std::string& out) {
    out.clear();
    terminal_protocol(caps.pixels).quick(rgb, layout, caps, out);
}

TerminalPicture::Need TerminalPicture::need(int fd, const MonitorSource& source) {
    const uint64_t now = now_ns();
    TerminalSize size = terminal_size(fd);
    if (size.cols != size_.cols || size.rows != size_.rows || size.cell_w != size_.cell_w ||
        size.cell_h != size_.cell_h) {
        resized_ = drawn_;
        size_ = size;
        drawn_ = false;
    }
    const uint64_t g = source.generation();
    if (g != seen_ || seen_at_ns_ == 0) {
        seen_ = g;
        seen_at_ns_ = now;
    }
    const bool settled = now - seen_at_ns_ >= kTerminalSettleNs;
    if (!drawn_) return Need::Rest;
    if (g != shown_) return settled ? Need::Rest : Need::Moving;
    return !fine_ && settled ? Need::Rest : Need::Nothing;
}

void TerminalPicture::draw(Need need, const MonitorSource& source, std::string& out) {
    static uint8_t rgb[kScreenBytes];
    const uint64_t g = source.generation();
    MonitorSignal signal = source.render(rgb);
    const TerminalLayout layout = terminal_layout(size_, caps, aspect);
    if (!signal.signal && no_signal_card)
        terminal_encode_no_signal(size_, caps, out);
    else if (need == Need::Moving)
        terminal_encode_moving(rgb, layout, caps, out);
    else
        terminal_encode(rgb, layout, caps, out);
    // A picture drawn smaller than the last one leaves none of it behind.
    if (resized_ && signal.signal) out.insert(0, "\x1b[2J");
    resized_ = false;
    shown_ = g;
    drawn_ = true;
    fine_ = need != Need::Moving || (!signal.signal && no_signal_card);
}

bool TerminalPicture::draw(int fd, const MonitorSource& source, std::string& out) {
    const Need n = need(fd, source);
    if (n == Need::Nothing) return false;
    draw(n, source, out);
    return true;
}

} // namespace pc98::host
