// The screen's shapes and the no-signal card.
#include "machine/host/screen.h"

#include <cstring>

namespace pc98::host {

// Only the shape drawn changes: the buffer keeps 400 rows, so Tall makes each pixel 480 / 400 =
// 1.2 times as high as wide.
int monitor_shape_height(MonitorAspect aspect) {
    return aspect == MonitorAspect::Tall ? 480 : kScreenHeight;
}

void monitor_paint_no_signal(uint8_t* rgb) {
    // 5 x 7 letters, one row of bits each (bit 4 leftmost).
    struct Glyph {
        char c;
        uint8_t rows[7];
    };
    static const Glyph glyphs[] = {
        {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
        {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
        {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
        {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    };
    static const char text[] = "NO SIGNAL";
    // Each letter takes 5 columns plus one blank, 24 pixels at scale 4; sizeof counts the closing
    // null, hence the - 1.
    const int scale = 4, advance = 6 * scale, len = static_cast<int>(sizeof text - 1);
    // The last letter's blank column is left out so the text centres: 9 * 24 - 4 = 212 wide,
    // starting at 214.
    const int x0 = (kScreenWidth - (len * advance - scale)) / 2;
    const int y0 = (kScreenHeight - 7 * scale) / 2;
    // rgb must hold kScreenBytes; whatever it held is cleared.
    memset(rgb, 0, kScreenBytes);
    for (int i = 0; i < len; ++i) {
        const Glyph* g = nullptr;
        for (const Glyph& candidate : glyphs)
            if (candidate.c == text[i]) g = &candidate;
        // The space has no glyph, but its place still counts through i.
        if (!g) continue;
        // Dividing by scale makes each glyph bit a 4 x 4 block.
        for (int gy = 0; gy < 7 * scale; ++gy)
            for (int gx = 0; gx < 5 * scale; ++gx)
                if (g->rows[gy / scale] & (0x10 >> (gx / scale))) {
                    uint8_t* p = rgb + (size_t{static_cast<size_t>(y0 + gy)} * kScreenWidth +
                                        static_cast<size_t>(x0 + i * advance + gx)) *
                                           3;
                    p[0] = p[1] = p[2] = 0xC0;
                }
    }
}

} // namespace pc98::host
