// The VELDRA board's video output. Display mode 0 is black; mode 1 shows the
// frame from the origin at the zoom (magnified 2, 4, 8 times, or shrunk to a
// half or a quarter by averaging each 2 x 2 or 4 x 4 block), wrapping at the
// frame's width and rows, inside the view rectangle; mode 2 shows the same in
// grey; mode 3 shows the frame's fourth byte plane as grey. The cursor
// pattern is drawn over the screen. A board that is not running its firmware
// sends no picture (black). Interlace, the monitor's timing and colour
// response are not modelled.
#include "machine/veldra/render.h"

#include <algorithm>
#include <cstring>

namespace pc98::veldra {

namespace {

// The frame positions each screen column (or row) averages.
void sources(const ZoomStep& a, int origin, int size, int first, int last, int (*out)[4]) {
    for (int s = first; s <= last; ++s) {
        long base = a.span > 1 ? static_cast<long>(s) * a.span : s / a.mag;
        for (int k = 0; k < a.span; ++k) out[s][k] = static_cast<int>((origin + base + k) % size);
    }
}

// The PC-98's eight digital colours: bit 0 blue, bit 1 red, bit 2 green.
void digital_colour(int c, uint8_t* px) {
    px[0] = (c & 2) ? 255 : 0;
    px[1] = (c & 4) ? 255 : 0;
    px[2] = (c & 1) ? 255 : 0;
}

void draw_cursor(const BoardState& s, const Registers& r, uint8_t* rgb) {
    int mode = r.cursor_mode;
    if (mode < 1 || mode > 3) return;
    int slot = r.cursor_slot & 0x0F;
    uint16_t attr = r.pattern_attr[slot];
    int colour[4] = {0, attr & 7, (attr >> 3) & 7, (attr >> 8) & 7};
    int scale = mode == 3 ? 2 : 1;
    const uint8_t* pattern = s.patterns[slot];
    for (int py = 0; py < kPatternSize; ++py) {
        for (int px = 0; px < kPatternSize; ++px) {
            int code = (pattern[py * 8 + px / 4] >> (2 * (px % 4))) & 3;
            if (!code) continue;
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx) {
                    long x = static_cast<long>(r.cursor_x) + px * scale + dx;
                    long y = static_cast<long>(r.cursor_y) + py * scale + dy;
                    if (x >= kScreenWidth || y >= kScreenHeight) continue;
                    uint8_t* p = rgb + 3 * (y * kScreenWidth + x);
                    if (mode == 2) {
                        p[0] = static_cast<uint8_t>(~p[0]);
                        p[1] = static_cast<uint8_t>(~p[1]);
                        p[2] = static_cast<uint8_t>(~p[2]);
                    } else {
                        digital_colour(colour[code], p);
                    }
                }
            }
        }
    }
}

} // namespace

bool board_has_signal(const BoardState& s) {
    return s.regs.power == kRunning;
}

void render_screen(const BoardState& s, uint8_t* rgb) {
    memset(rgb, 0, kScreenBytes);
    Registers r;
    memcpy(&r, &s.regs, sizeof r); // one look at registers that may be changing
    int display = r.display_mode;
    if (r.power != kRunning || display < 1 || display > 3) return;

    int w = frame_width(r), h = frame_rows(r);
    int ox = r.origin_x % w, oy = r.origin_y % h;
    const ZoomStep &ax = zoom_step(r.zoom_x), &ay = zoom_step(r.zoom_y);
    int x0 = std::clamp<int>(r.view[0], 0, kScreenWidth - 1);
    int x1 = std::clamp<int>(r.view[2], 0, kScreenWidth - 1);
    int y0 = std::clamp<int>(r.view[1], 0, kScreenHeight - 1);
    int y1 = std::clamp<int>(r.view[3], 0, kScreenHeight - 1);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);

    int cols[kScreenWidth][4];
    int rows[kScreenHeight][4];
    sources(ax, ox, w, x0, x1, cols);
    sources(ay, oy, h, y0, y1, rows);

    const uint8_t* frame = s.frame_rgb;
    const uint8_t* extra = s.frame_extra;
    int n = ax.span * ay.span;
    for (int sy = y0; sy <= y1; ++sy) {
        uint8_t* out = rgb + 3 * (static_cast<size_t>(sy) * kScreenWidth + x0);
        if (n == 1 && display == 1) {
            const uint8_t* line = frame + 3 * static_cast<size_t>(rows[sy][0]) * w;
            for (int sx = x0; sx <= x1; ++sx, out += 3) {
                const uint8_t* px = line + 3 * cols[sx][0];
                out[0] = px[0];
                out[1] = px[1];
                out[2] = px[2];
            }
            continue;
        }
        for (int sx = x0; sx <= x1; ++sx, out += 3) {
            unsigned sum[3] = {0, 0, 0};
            for (int ky = 0; ky < ay.span; ++ky) {
                size_t line = static_cast<size_t>(rows[sy][ky]) * w;
                for (int kx = 0; kx < ax.span; ++kx) {
                    size_t i = line + cols[sx][kx];
                    if (display == 3) {
                        sum[0] += extra[i];
                    } else {
                        sum[0] += frame[3 * i];
                        sum[1] += frame[3 * i + 1];
                        sum[2] += frame[3 * i + 2];
                    }
                }
            }
            uint8_t c[3];
            for (int k = 0; k < 3; ++k) c[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
            if (display == 2) c[0] = c[1] = c[2] = luma(c[0], c[1], c[2]);
            if (display == 3) c[1] = c[2] = c[0];
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
        }
    }
    draw_cursor(s, r, rgb);
}

} // namespace pc98::veldra
