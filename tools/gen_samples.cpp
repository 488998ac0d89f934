// Writes the sample pictures into a directory, each as a raw 24-bit .Q0 file
// (three bytes per pixel: red, green, blue; rows top to bottom) with its .FAL
// size header:
//   TESTCARD  640 x 400   colour bars, ramps, fine lines and zone plates that
//                         show what zooming and shrinking do
//   PANORAMA  1280 x 400  a lake landscape as wide as the widest frame
//   TALL      640 x 2000  from the night sky down to the sea floor, with a
//                         row ruler: taller than the frame, scrolled through
//                         the EMS row store
// Everything is computed; the output is the same on every run.
//
//   gen_samples DIR
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb scale(Rgb a, double k) {
    return {a.r * k, a.g * k, a.b * k};
}
Rgb add(Rgb a, Rgb b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}

Rgb hue(double h) { // h in [0, 1): fully saturated colour wheel
    double k = h * 6.0;
    auto f = [&](double n) {
        double v = std::fmod(n + k, 6.0);
        return 255.0 * (1.0 - std::clamp(std::min(v, 4.0 - v), 0.0, 1.0));
    };
    return {f(5.0), f(3.0), f(1.0)};
}

struct Image {
    int width, height;
    std::vector<uint8_t> pixels;

    Image(int w, int h) : width(w), height(h), pixels(size_t(w) * h * 3) {}

    void set(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t* p = &pixels[(size_t(y) * width + x) * 3];
        p[0] = uint8_t(std::clamp(std::lround(c.r), 0L, 255L));
        p[1] = uint8_t(std::clamp(std::lround(c.g), 0L, 255L));
        p[2] = uint8_t(std::clamp(std::lround(c.b), 0L, 255L));
    }
    Rgb get(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        const uint8_t* p = &pixels[(size_t(y) * width + x) * 3];
        return {double(p[0]), double(p[1]), double(p[2])};
    }
    void fill(int x0, int y0, int x1, int y1, Rgb c) { // inclusive corners
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) set(x, y, c);
    }
    void blend(int x, int y, Rgb c, double alpha) { set(x, y, mix(get(x, y), c, alpha)); }
};

// 5 x 7 capitals, digits and a little punctuation.
struct Glyph {
    char c;
    const char* rows[7];
};
const Glyph font[] = {
    {'0', {"01110", "10001", "10011", "10101", "11001", "10001", "01110"}},
    {'1', {"00100", "01100", "00100", "00100", "00100", "00100", "01110"}},
    {'2', {"01110", "10001", "00001", "00010", "00100", "01000", "11111"}},
    {'3', {"11111", "00010", "00100", "00010", "00001", "10001", "01110"}},
    {'4', {"00010", "00110", "01010", "10010", "11111", "00010", "00010"}},
    {'5', {"11111", "10000", "11110", "00001", "00001", "10001", "01110"}},
    {'6', {"00110", "01000", "10000", "11110", "10001", "10001", "01110"}},
    {'7', {"11111", "00001", "00010", "00100", "01000", "01000", "01000"}},
    {'8', {"01110", "10001", "10001", "01110", "10001", "10001", "01110"}},
    {'9', {"01110", "10001", "10001", "01111", "00001", "00010", "01100"}},
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
    {'C', {"01110", "10001", "10000", "10000", "10000", "10001", "01110"}},
    {'D', {"11100", "10010", "10001", "10001", "10001", "10010", "11100"}},
    {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
    {'F', {"11111", "10000", "10000", "11110", "10000", "10000", "10000"}},
    {'G', {"01110", "10001", "10000", "10111", "10001", "10001", "01111"}},
    {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'I', {"01110", "00100", "00100", "00100", "00100", "00100", "01110"}},
    {'J', {"00111", "00010", "00010", "00010", "00010", "10010", "01100"}},
    {'K', {"10001", "10010", "10100", "11000", "10100", "10010", "10001"}},
    {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111"}},
    {'M', {"10001", "11011", "10101", "10101", "10001", "10001", "10001"}},
    {'N', {"10001", "10001", "11001", "10101", "10011", "10001", "10001"}},
    {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'Q', {"01110", "10001", "10001", "10001", "10101", "10010", "01101"}},
    {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
    {'S', {"01111", "10000", "10000", "01110", "00001", "00001", "11110"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100"}},
    {'W', {"10001", "10001", "10001", "10101", "10101", "10101", "01010"}},
    {'X', {"10001", "10001", "01010", "00100", "01010", "10001", "10001"}},
    {'Y', {"10001", "10001", "10001", "01010", "00100", "00100", "00100"}},
    {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
    {'-', {"00000", "00000", "00000", "11111", "00000", "00000", "00000"}},
    {'.', {"00000", "00000", "00000", "00000", "00000", "01100", "01100"}},
    {':', {"00000", "01100", "01100", "00000", "01100", "01100", "00000"}},
    {'/', {"00000", "00001", "00010", "00100", "01000", "10000", "00000"}},
};

int text_width(const std::string& text, int size) {
    return int(text.size()) * 6 * size - size;
}

void draw_text(Image& img, int x, int y, const std::string& text, int size, Rgb colour,
               bool shadow = false) {
    for (char c : text) {
        for (const Glyph& g : font) {
            if (g.c != c) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col) {
                    if (g.rows[row][col] != '1') continue;
                    int px = x + col * size, py = y + row * size;
                    if (shadow) img.fill(px + 1, py + 1, px + size, py + size, {0, 0, 0});
                    img.fill(px, py, px + size - 1, py + size - 1, colour);
                }
        }
        x += 6 * size;
    }
}

void draw_text_centred(Image& img, int cx, int y, const std::string& text, int size, Rgb colour,
                       bool shadow = false) {
    draw_text(img, cx - text_width(text, size) / 2, y, text, size, colour, shadow);
}

// Smooth value noise and its sum over octaves, from a fixed integer hash.
double lattice(int x, int y, uint32_t seed) {
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return double(h & 0xFFFFFF) / double(0xFFFFFF);
}
double noise(double x, double y, uint32_t seed) {
    int ix = int(std::floor(x)), iy = int(std::floor(y));
    double fx = x - ix, fy = y - iy;
    double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}
double fbm(double x, double y, uint32_t seed, int octaves) {
    double sum = 0, amp = 0.5, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * noise(x, y, seed + uint32_t(i) * 101u);
        norm += amp;
        amp *= 0.5;
        x *= 2.03;
        y *= 2.03;
    }
    return sum / norm;
}

void draw_disc(Image& img, double cx, double cy, double radius, Rgb colour) {
    for (int y = int(cy - radius - 1); y <= int(cy + radius + 1); ++y)
        for (int x = int(cx - radius - 1); x <= int(cx + radius + 1); ++x) {
            double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            img.blend(x, y, colour, std::clamp(radius - d + 0.5, 0.0, 1.0));
        }
}

void draw_ring(Image& img, double cx, double cy, double radius, double thickness, Rgb colour) {
    for (int y = int(cy - radius - thickness); y <= int(cy + radius + thickness); ++y)
        for (int x = int(cx - radius - thickness); x <= int(cx + radius + thickness); ++x) {
            double d = std::fabs(std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius);
            img.blend(x, y, colour, std::clamp(thickness / 2 - d + 0.5, 0.0, 1.0));
        }
}

// A 640 x 400 test card. Its 1-pixel stripes and checks turn to flat grey at
// x1/2 and x1/4 and open up into clear lines from x2 on; the zone plates show
// moire when shrunk; each corner has its own colour, so position and wrap
// are plain to see.
Image test_card() {
    const int W = 640, H = 400;
    Image img(W, H);
    const Rgb white{235, 235, 235}, black{16, 16, 16};

    img.fill(0, 0, W - 1, H - 1, {52, 56, 64});
    for (int x = 0; x < W; x += 40) img.fill(x, 0, x, H - 1, {98, 104, 116});
    for (int y = 0; y < H; y += 40) img.fill(0, y, W - 1, y, {98, 104, 116});
    draw_ring(img, 320, 200, 190, 3, white);

    // Corner patches: red, green, blue, yellow, clockwise from the top left.
    const Rgb corners[4] = {{220, 40, 40}, {40, 200, 60}, {50, 80, 230}, {230, 210, 40}};
    const int cx[4] = {1, W - 41, W - 41, 1}, cy[4] = {1, 1, H - 41, H - 41};
    for (int i = 0; i < 4; ++i) img.fill(cx[i], cy[i], cx[i] + 39, cy[i] + 39, corners[i]);
    // A 1-pixel border on the picture's outermost pixels.
    img.fill(0, 0, W - 1, 0, white);
    img.fill(0, H - 1, W - 1, H - 1, white);
    img.fill(0, 0, 0, H - 1, white);
    img.fill(W - 1, 0, W - 1, H - 1, white);

    // Colour bars.
    const Rgb bars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                         {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    for (int i = 0; i < 8; ++i) img.fill(160 + i * 40, 50, 160 + i * 40 + 39, 119, bars[i]);

    // Ramps: grey, red, green, blue, and the colour wheel, 0 to 255 across
    // 320 pixels.
    for (int x = 0; x < 320; ++x) {
        double v = x * 255.0 / 319.0;
        img.fill(160 + x, 124, 160 + x, 139, {v, v, v});
        img.fill(160 + x, 140, 160 + x, 147, {v, 0, 0});
        img.fill(160 + x, 148, 160 + x, 155, {0, v, 0});
        img.fill(160 + x, 156, 160 + x, 163, {0, 0, v});
        img.fill(160 + x, 164, 160 + x, 179, hue(x / 320.0));
    }

    // Fine patterns, 40 x 40 each: vertical and horizontal lines at 1 and 2
    // pixels, checks at 1 and 2 pixels, diagonal lines, and a steps wedge.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            int py = 184 + y;
            img.set(160 + x, py, (x & 1) ? white : black);
            img.set(200 + x, py, (x & 2) ? white : black);
            img.set(240 + x, py, (y & 1) ? white : black);
            img.set(280 + x, py, (y & 2) ? white : black);
            img.set(320 + x, py, ((x ^ y) & 1) ? white : black);
            img.set(360 + x, py, ((x ^ y) & 2) ? white : black);
            img.set(400 + x, py, ((x + y) % 4 < 2) ? white : black);
            img.set(440 + x, py, (x < 40 - y) ? mix(black, white, (x / 5) / 7.0) : black);
        }

    // Zone plates: rings whose spacing narrows outwards.
    for (int i = 0; i < 2; ++i) {
        double zx = i == 0 ? 80.0 : 560.0, zy = 200.0, r = 56.0;
        for (int y = int(zy - r); y <= int(zy + r); ++y)
            for (int x = int(zx - r); x <= int(zx + r); ++x) {
                double dx = x + 0.5 - zx, dy = y + 0.5 - zy, d2 = dx * dx + dy * dy;
                if (d2 > r * r) continue;
                double v = 0.5 + 0.5 * std::cos(d2 * 3.14159265 / (2.2 * r));
                img.set(x, y, mix(black, white, v));
            }
        draw_ring(img, zx, zy, r + 1.5, 2, white);
    }

    draw_text_centred(img, 320, 238, "MIRAVU", 5, white, true);
    draw_text_centred(img, 320, 284, "VELDRA TEST CARD 640 X 400", 2, {250, 210, 120}, true);
    // Pixel-accurate centre cross.
    img.fill(300, 320, 340, 320, white);
    img.fill(320, 306, 320, 334, white);
    draw_text_centred(img, 320, 344, "ROLL UP/DOWN ZOOM  HOME 1:1", 1, {200, 200, 200});
    return img;
}

// A lake landscape at sunset, 1280 x 400, with a ruler along the top edge
// that numbers every 128 columns.
Image panorama() {
    const int W = 1280, H = 400, horizon = 290;
    Image img(W, H);
    const Rgb zenith{18, 30, 92}, glow{252, 170, 110}, haze{230, 150, 130};
    const double sun_x = 870, sun_y = 222;

    auto sky = [&](double x, double y) {
        double t = std::pow(std::clamp(y / horizon, 0.0, 1.0), 1.6);
        Rgb c = mix(zenith, glow, t);
        double d = std::hypot(x - sun_x, (y - sun_y) * 1.4);
        c = add(c, scale(Rgb{255, 200, 140}, 0.55 * std::exp(-d / 90.0)));
        double cloud = fbm(x / 160.0, y / 28.0, 7, 5);
        double band = std::exp(-std::pow((y - 150) / 60.0, 2));
        double a = std::clamp((cloud - 0.52) * 3.5, 0.0, 1.0) * band * 0.8;
        Rgb cloud_colour = mix(Rgb{120, 70, 110}, Rgb{255, 190, 150}, std::exp(-d / 260.0));
        return mix(c, cloud_colour, a);
    };
    // Ridge heights for three mountain layers, far to near.
    auto ridge = [&](int layer, double x) {
        const double base[3] = {205, 238, 268}, amp[3] = {70, 60, 34}, freq[3] = {260, 180, 120};
        return base[layer] - amp[layer] * (fbm(x / freq[layer], layer * 3.7, 30 + layer, 6) - 0.3);
    };
    const Rgb layer_colour[3] = {{120, 96, 140}, {70, 58, 96}, {30, 36, 52}};

    auto scene = [&](double x, double y) {
        Rgb c = sky(x, y);
        for (int layer = 0; layer < 3; ++layer) {
            double top = ridge(layer, x);
            if (y >= top) {
                double depth = std::clamp((y - top) / 60.0, 0.0, 1.0);
                Rgb rock = mix(layer_colour[layer], scale(layer_colour[layer], 0.7), depth);
                double fog = 0.55 - layer * 0.22;
                c = mix(rock, haze, fog * (1.0 - depth * 0.5));
                // Snow on the highest peaks of the far range.
                if (layer == 0 && top < 160 && y < top + (160 - top) * 0.5)
                    c = mix(c, Rgb{240, 210, 220}, 0.7);
            }
        }
        return c;
    };

    for (int y = 0; y < horizon; ++y)
        for (int x = 0; x < W; ++x) img.set(x, y, scene(x, y));
    draw_disc(img, sun_x, sun_y, 20, {255, 236, 200});
    // The lake mirrors the scene, rippled and darkened, with the sun's path.
    for (int y = horizon; y < H; ++y) {
        double depth = double(y - horizon) / (H - horizon);
        for (int x = 0; x < W; ++x) {
            double ripple = 3.0 * std::sin(y * 0.9 + x * 0.02) * (0.3 + depth) +
                            4.0 * (fbm(x / 40.0, y / 3.0, 90, 3) - 0.5);
            int my = 2 * horizon - y;
            Rgb c = img.get(int(x + ripple), std::clamp(my, 0, horizon - 1));
            c = mix(c, Rgb{14, 22, 46}, 0.25 + 0.5 * depth);
            double path = std::exp(-std::pow((x + ripple * 4 - sun_x) / (14 + 60 * depth), 2));
            double sparkle = fbm(x / 6.0, y / 1.5, 91, 2) > 0.6 ? 1.0 : 0.3;
            c = add(c, scale(Rgb{255, 190, 120}, 0.55 * path * sparkle * (1.0 - 0.6 * depth)));
            img.set(x, y, c);
        }
    }
    // A dark shore in the foreground, with reeds.
    for (int x = 0; x < W; ++x) {
        double shore = 378 - 14 * fbm(x / 90.0, 5.5, 120, 4);
        for (int y = int(shore); y < H; ++y) img.set(x, y, {12, 18, 16});
        if (lattice(x, 0, 121) > 0.82) {
            int reed = int(8 + 26 * lattice(x, 1, 122));
            img.fill(x, int(shore) - reed, x, int(shore), {16, 24, 18});
        }
    }
    // Ruler: a tick every 32 columns, numbered every 128.
    for (int x = 0; x < W; x += 32) {
        int len = x % 128 == 0 ? 12 : 5;
        img.fill(x, 0, x, len - 1, {240, 240, 240});
        if (x % 128 == 0) draw_text(img, x + 3, 3, std::to_string(x), 1, {240, 240, 240});
    }
    draw_text(img, 12, H - 14, "PANORAMA 1280 X 400", 1, {200, 200, 200});
    return img;
}

// 640 x 2000: night sky, clouds at dawn, the sea's surface, the deep and the
// sea floor, with a ruler on both edges that marks every 10th row and numbers
// every 100th, so every part of the picture says where it is.
Image tall() {
    const int W = 640, H = 2000, surface = 820, floor_top = 1800;
    Image img(W, H);
    const Rgb night{6, 8, 28}, dawn{120, 170, 230}, shallow{40, 170, 190}, deep{4, 18, 48};

    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            Rgb c;
            if (y < surface) {
                c = mix(night, dawn, std::pow(double(y) / surface, 1.3));
                double cloud = fbm(x / 140.0, y / 45.0, 3, 6);
                double band = std::exp(-std::pow((y - 560) / 150.0, 2));
                double a = std::clamp((cloud - 0.5) * 3.0, 0.0, 1.0) * band;
                c = mix(c, mix(Rgb{170, 150, 190}, Rgb{250, 240, 245}, cloud), a);
            } else {
                double t = double(y - surface) / (floor_top - surface);
                c = mix(shallow, deep, std::pow(std::clamp(t, 0.0, 1.0), 0.7));
                // Light shafts and ripples of light under the surface.
                double shaft = std::pow(0.5 + 0.5 * std::sin(x * 0.025 + y * 0.008), 6.0);
                c = add(c, scale(Rgb{120, 200, 200}, 0.35 * shaft * std::exp(-t * 3.0)));
                double caustic = std::fabs(std::sin(x * 0.11 + 3 * fbm(x / 30.0, y / 30.0, 5, 3)) *
                                           std::sin(y * 0.13 + 3 * fbm(y / 30.0, x / 30.0, 6, 3)));
                c = add(c,
                        scale(Rgb{90, 160, 160}, 0.25 * std::pow(caustic, 8) * std::exp(-t * 5.0)));
            }
            img.set(x, y, c);
        }
    }
    // Stars, fading out towards dawn.
    for (int i = 0; i < 700; ++i) {
        int x = int(lattice(i, 0, 11) * W), y = int(std::pow(lattice(i, 1, 12), 1.8) * 520);
        double bright = (1.0 - y / 520.0) * (0.4 + 0.6 * lattice(i, 2, 13));
        img.blend(x, y, {255, 255, 240}, bright);
        if (lattice(i, 3, 14) > 0.93) {
            img.blend(x - 1, y, {255, 255, 240}, bright * 0.5);
            img.blend(x + 1, y, {255, 255, 240}, bright * 0.5);
            img.blend(x, y - 1, {255, 255, 240}, bright * 0.5);
            img.blend(x, y + 1, {255, 255, 240}, bright * 0.5);
        }
    }
    draw_disc(img, 470, 150, 26, {250, 246, 226});
    draw_disc(img, 480, 142, 22, mix(night, dawn, std::pow(142.0 / surface, 1.3)));
    // The surface line with a sun low over it, and its glitter.
    for (int y = surface - 46; y < surface - 4; ++y)
        for (int x = 140; x < 220; ++x) {
            double d = std::hypot(x + 0.5 - 180, y + 0.5 - (surface - 4));
            img.blend(x, y, {255, 214, 140}, std::clamp(34.5 - d, 0.0, 1.0));
        }
    for (int y = surface - 6; y < surface + 4; ++y)
        for (int x = 0; x < W; ++x)
            img.blend(x, y, {220, 240, 255}, 0.35 + 0.3 * std::sin(x * 0.3 + y));
    // Bubbles rising through the deep.
    for (int i = 0; i < 90; ++i) {
        double x = 40 + lattice(i, 4, 21) * (W - 80);
        double y = surface + 60 + lattice(i, 5, 22) * (floor_top - surface - 80);
        draw_ring(img, x, y, 2 + 6 * lattice(i, 6, 23), 1.4, {200, 240, 250});
    }
    // The sea floor: sand with ripples, and rocks.
    for (int x = 0; x < W; ++x) {
        double top = floor_top + 40 * (fbm(x / 120.0, 1.5, 40, 5) - 0.5);
        for (int y = int(top); y < H; ++y) {
            double ripple = 0.5 + 0.5 * std::sin(x * 0.2 + 4 * fbm(x / 50.0, y / 20.0, 41, 3));
            Rgb sand = mix(Rgb{120, 104, 70}, Rgb{190, 170, 120}, ripple);
            sand = mix(sand, deep, 0.35 * std::exp(-(y - top) / 40.0));
            img.set(x, y, sand);
        }
    }
    // Rocks, lit from above.
    for (int i = 0; i < 7; ++i) {
        double rx = 60 + i * 90 + 30 * lattice(i, 7, 31), r = 14 + 22 * lattice(i, 8, 32);
        double ry = floor_top + 30 + 60 * lattice(i, 9, 33);
        for (int y = int(ry - r - 1); y <= int(ry + r + 1); ++y)
            for (int x = int(rx - r - 1); x <= int(rx + r + 1); ++x) {
                double dx = (x + 0.5 - rx) / r, dy = (y + 0.5 - ry) / (r * 0.7);
                double d2 = dx * dx + dy * dy;
                if (d2 > 1.0) continue;
                double light = 0.35 + 0.65 * std::clamp(-0.5 * dx - 0.8 * dy + 0.4, 0.0, 1.0);
                Rgb rock =
                    scale(Rgb{96, 100, 108}, light * (0.8 + 0.4 * fbm(x / 6.0, y / 6.0, 34, 3)));
                img.blend(x, y, rock, std::clamp((1.0 - d2) * r * 0.5, 0.0, 1.0));
            }
    }
    // Rulers on both edges.
    for (int y = 0; y < H; y += 10) {
        int len = y % 100 == 0 ? 16 : y % 50 == 0 ? 10 : 5;
        img.fill(0, y, len - 1, y, {250, 250, 250});
        img.fill(W - len, y, W - 1, y, {250, 250, 250});
        if (y % 100 == 0) {
            std::string label = std::to_string(y);
            draw_text(img, 20, y + 2, label, 2, {250, 250, 250}, true);
            draw_text(img, W - 20 - text_width(label, 2), y + 2, label, 2, {250, 250, 250}, true);
        }
    }
    draw_text_centred(img, 320, 40, "TALL 640 X 2000", 2, {250, 250, 250}, true);
    return img;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "gen_samples: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(data, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "gen_samples: cannot write %s\n", path.c_str());
    return ok;
}

bool write_picture(const std::string& dir, const char* name, const Image& img) {
    std::string base = dir + "/" + name;
    std::string header =
        "F_ALL\r\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\r\n";
    return write_file(base + ".Q0", img.pixels.data(), img.pixels.size()) &&
           write_file(base + ".FAL", header.data(), header.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_samples DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    bool ok = write_picture(dir, "TESTCARD", test_card()) &&
              write_picture(dir, "PANORAMA", panorama()) && write_picture(dir, "TALL", tall());
    return ok ? 0 : 1;
}
