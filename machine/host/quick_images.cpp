// Quick sixel and kitty images of the board's screen, for a picture on the
// move. Sixel: the screen's pixels in the 6 x 6 x 6 colour cube, each band of
// six rows sent colour by colour, run-length coded, so the work follows the
// pixels and not the colours. Kitty: the screen at half its pixels each way
// (a quarter of the bytes to send) in base64, in the protocol's chunks,
// scaled to the cells by the terminal.
#include "machine/host/quick_images.h"

#include "machine/host/screen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace pc98::host {

namespace {

void append_number(std::string& out, int n) {
    char buf[16];
    int len = snprintf(buf, sizeof buf, "%d", n);
    out.append(buf, static_cast<size_t>(len));
}

// n sixels of one pattern: repeated as such up to three, run-length coded beyond.
void append_run(std::string& out, char sixel, int n) {
    if (n > 3) {
        out += '!';
        append_number(out, n);
        out += sixel;
    } else {
        out.append(static_cast<size_t>(n), sixel);
    }
}

constexpr int kCube = 216;

int cube_level(int v) {
    return (v * 5 + 127) / 255;
}

} // namespace

void quick_sixel(const uint8_t* rgb, int width, int height, std::string& out) {
    width = std::clamp(width, 1, 2 * kScreenWidth);
    height = std::max(6, std::min(height, 2 * kScreenHeight) / 6 * 6);
    // Each screen pixel's colour in the cube.
    static std::vector<uint8_t> cube(size_t{kScreenWidth} * kScreenHeight);
    for (size_t i = 0; i < cube.size(); ++i) {
        const uint8_t* p = rgb + i * 3;
        cube[i] =
            static_cast<uint8_t>(36 * cube_level(p[0]) + 6 * cube_level(p[1]) + cube_level(p[2]));
    }
    static std::vector<int> column;
    column.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) column[static_cast<size_t>(x)] = x * kScreenWidth / width;

    out += "\x1bP0;1;0q\"1;1;";
    append_number(out, width);
    out += ';';
    append_number(out, height);
    for (int c = 0; c < kCube; ++c) {
        out += '#';
        append_number(out, c);
        out += ";2;";
        append_number(out, c / 36 * 20);
        out += ';';
        append_number(out, c / 6 % 6 * 20);
        out += ';';
        append_number(out, c % 6 * 20);
    }

    // Per colour of a band, its columns in order: column << 6 | the six rows' bits.
    static std::array<std::vector<uint32_t>, kCube> spans;
    std::vector<uint8_t> used;
    used.reserve(kCube);
    for (int band = 0; band < height; band += 6) {
        const uint8_t* rows[6];
        for (int k = 0; k < 6; ++k)
            rows[k] =
                cube.data() +
                size_t{static_cast<size_t>((band + k) * kScreenHeight / height)} * kScreenWidth;
        used.clear();
        for (int x = 0; x < width; ++x) {
            const int sx = column[static_cast<size_t>(x)];
            uint8_t colours[6], bits[6];
            int n = 0;
            for (int k = 0; k < 6; ++k) {
                const uint8_t c = rows[k][sx];
                int j = 0;
                while (j < n && colours[j] != c) ++j;
                if (j == n) {
                    colours[n] = c;
                    bits[n++] = 0;
                }
                bits[j] = static_cast<uint8_t>(bits[j] | 1 << k);
            }
            for (int j = 0; j < n; ++j) {
                std::vector<uint32_t>& s = spans[colours[j]];
                if (s.empty()) used.push_back(colours[j]);
                s.push_back(static_cast<uint32_t>(x) << 6 | bits[j]);
            }
        }
        for (uint8_t c : used) {
            std::vector<uint32_t>& s = spans[c];
            out += '#';
            append_number(out, c);
            int at = 0;
            for (size_t i = 0; i < s.size();) {
                const int x = static_cast<int>(s[i] >> 6);
                const uint32_t bits = s[i] & 63;
                size_t j = i + 1;
                while (j < s.size() && (s[j] & 63) == bits &&
                       static_cast<int>(s[j] >> 6) == x + static_cast<int>(j - i))
                    ++j;
                if (x > at) append_run(out, '?', x - at);
                const int n = static_cast<int>(j - i);
                append_run(out, static_cast<char>(63 + bits), n);
                at = x + n;
                i = j;
            }
            out += '$';
            s.clear();
        }
        if (band + 6 < height) out += '-';
    }
    out += "\x1b\\";
}

void quick_kitty(const uint8_t* rgb, int cols, int rows, std::string& out) {
    // Half the screen's pixels each way, each the average of a 2 x 2 block.
    constexpr int w = kScreenWidth / 2, h = kScreenHeight / 2;
    static uint8_t half[w * h * 3];
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = rgb + size_t{static_cast<size_t>(2 * y)} * kScreenWidth * 3;
        const uint8_t* b = a + kScreenWidth * 3;
        uint8_t* o = half + size_t{static_cast<size_t>(y)} * w * 3;
        for (int x = 0; x < w; ++x, a += 6, b += 6, o += 3)
            for (int c = 0; c < 3; ++c)
                o[c] = static_cast<uint8_t>((a[c] + a[c + 3] + b[c] + b[c + 3] + 2) >> 2);
    }
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 4,096 characters of base64 a chunk at most: 3,072 bytes of pixels.
    constexpr size_t kChunk = 3072, total = sizeof half;
    static_assert(total % 3 == 0);
    out.reserve(out.size() + total / 3 * 4 + total / kChunk * 16 + 64);
    out += "\x1b_Ga=T,f=24,s=320,v=200,c=";
    append_number(out, cols);
    out += ",r=";
    append_number(out, rows);
    for (size_t at = 0; at < total; at += kChunk) {
        const size_t n = std::min(kChunk, total - at);
        if (at > 0) out += "\x1b_G";
        out += at + n < total ? (at > 0 ? "m=1;" : ",m=1;") : (at > 0 ? "m=0;" : ";");
        const uint8_t* p = half + at;
        char quad[4];
        for (size_t i = 0; i + 3 <= n; i += 3) {
            const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
            quad[0] = digits[v >> 18];
            quad[1] = digits[v >> 12 & 63];
            quad[2] = digits[v >> 6 & 63];
            quad[3] = digits[v & 63];
            out.append(quad, 4);
        }
        out += "\x1b\\";
    }
}

} // namespace pc98::host
