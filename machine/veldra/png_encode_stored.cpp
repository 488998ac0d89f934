// The board's pictures encoded as 8-bit RGB PNG without a compression
// library, for the page (the browser's own build has no libpng): the rows,
// each with filter type 0, in a zlib stream of stored deflate blocks. Any
// PNG reader reads them; they are larger than libpng's, which does not
// matter for a 640 x 400 screen. Nothing else of PNG is written.
#include "machine/veldra/png_file.h"

#include <array>
#include <string>
#include <vector>

namespace pc98::veldra {

namespace {

std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data and the CRC of type and data.
void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    static const std::array<uint32_t, 256> table = crc_table();
    put32(out, static_cast<uint32_t>(data.size()));
    const size_t typed = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = typed; i < out.size(); ++i) crc = table[(crc ^ out[i]) & 0xFF] ^ (crc >> 8);
    put32(out, crc ^ 0xFFFFFFFFu);
}

} // namespace

bool png_encode(FILE* f, int width, int height, const uint8_t* rgb, std::string* message) {
    std::vector<uint8_t> ihdr;
    put32(ihdr, static_cast<uint32_t>(width));
    put32(ihdr, static_cast<uint32_t>(height));
    ihdr.insert(ihdr.end(),
                {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter choice, no interlace

    // The filtered rows: a 0 before each row of pixels.
    const size_t row = 3 * static_cast<size_t>(width);
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const uint8_t* p = rgb + row * static_cast<size_t>(y);
        raw.insert(raw.end(), p, p + row);
    }
    // zlib: its header, stored blocks of at most 65,535 bytes, the Adler-32.
    std::vector<uint8_t> z{0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    size_t done = 0;
    do {
        const size_t n = std::min<size_t>(65535, raw.size() - done);
        const bool last = done + n == raw.size();
        z.insert(z.end(),
                 {static_cast<uint8_t>(last), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), raw.begin() + static_cast<long>(done),
                 raw.begin() + static_cast<long>(done + n));
        done += n;
    } while (done < raw.size());
    put32(z, (b << 16) | a);

    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    if (fwrite(png.data(), 1, png.size(), f) != png.size()) {
        *message = "short write";
        return false;
    }
    return true;
}

} // namespace pc98::veldra
