// What libvips's TIFF reader holds of a picture beyond its streamed rows,
// by how the file lays it out in strips or tiles, read with libtiff (the
// library libvips reads it with) before libvips decodes it.
#include "tools/q0conv_budget.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace q0conv {
namespace {

// a * b, or the largest number where that would not fit.
uint64_t times(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// libtiff reads the input through these, at an offset of its own (pread):
// the descriptor's offset, which libvips's reader shares, is left as it was.
struct TiffInput {
    int fd;
    uint64_t size;
    uint64_t at = 0;
    std::string error; // libtiff's first
};

tmsize_t tiff_read(thandle_t handle, void* data, tmsize_t length) {
    TiffInput* in = static_cast<TiffInput*>(handle);
    tmsize_t done = 0;
    while (done < length && in->at < in->size) {
        ssize_t n =
            pread(in->fd, static_cast<char*>(data) + done, size_t(length - done), off_t(in->at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
        in->at += uint64_t(n);
    }
    return done;
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    TiffInput* in = static_cast<TiffInput*>(handle);
    in->at = (whence == SEEK_CUR ? in->at : whence == SEEK_END ? in->size : 0) + offset;
    return in->at;
}

int tiff_close(thandle_t) {
    return 0;
}

toff_t tiff_size(thandle_t handle) {
    return static_cast<TiffInput*>(handle)->size;
}

int tiff_map(thandle_t, void**, toff_t*) {
    return 0;
}

void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* handle, const char* module, const char* format, va_list args) {
    std::string& error = static_cast<TiffInput*>(handle)->error;
    if (error.empty()) {
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        error = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

// Its warnings are libvips's to give, as it reads the picture.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// What libvips's TIFF reader holds of a page (the directory libtiff has
// read) beyond the rows that stream through it, by how the page is laid out, as
// libtiff gives it to libvips:
// - in tiles: its cache of two rows of tiles across the picture and two
//   tiles more, and the tile being decoded;
// - in strips of up to 128 rows, of separate planes or of YCbCr samples,
//   which it reads whole: the two strips its pipeline keeps and the strip
//   being decoded (a taller strip of contiguous samples it reads a row at a
//   time);
// - the compressed bytes of the largest strip or tile, which libtiff
//   reads whole, as far as the file holds them;
// - and libtiff's tables of where each strip or tile lies and how long it
//   is, 16 bytes each, which libvips's reader holds and this count of them
//   holds again beside it: a file of millions of one-row strips needs more
//   memory for those than for its pixels. Where the two tables alone take
//   more than room, the count stops there, its table not read, and says so
//   much: the picture is refused.
// A flat colour deflates to almost nothing: a small file can hold a strip of
// gigabytes. Pixels are counted at bpp bytes, as libvips holds them.
uint64_t page_held(TIFF* tiff, uint64_t bpp, uint64_t room, uint64_t file_size) {
    uint32_t width = 0, height = 0;
    uint16_t planes = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_RGB;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planes);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    const uint64_t w = width, h = std::max<uint32_t>(height, 1);
    uint64_t held = 0;
    uint32_t pieces = 0;
    if (TIFFIsTiled(tiff)) {
        uint32_t tile_w = 0, tile_h = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_h);
        const uint64_t tw = std::max<uint32_t>(tile_w, 1), th = std::max<uint32_t>(tile_h, 1);
        const uint64_t tiles = ((w + tw - 1) / tw) * ((h + th - 1) / th);
        const uint64_t cached = std::min(2 * (1 + w / tw), tiles);
        held = times(times(cached + 1, tw * th), bpp);
        pieces = TIFFNumberOfTiles(tiff);
    } else {
        uint32_t rows_per_strip = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        const uint64_t rows = std::clamp<uint64_t>(rows_per_strip, 1, h);
        if (rows <= 128 || planes == PLANARCONFIG_SEPARATE || photometric == PHOTOMETRIC_YCBCR) {
            const uint64_t cached = std::min<uint64_t>(2, (h + rows - 1) / rows);
            held = times(times(cached + 1, w * rows), bpp);
        }
        pieces = TIFFNumberOfStrips(tiff);
    }
    const uint64_t tables = 2 * 16 * uint64_t(pieces);
    uint64_t compressed = 0;
    for (uint32_t i = 0; tables <= room && i < pieces && compressed < file_size; ++i)
        compressed = std::max(compressed, TIFFGetStrileByteCount(tiff, i));
    // Beyond any budget, and far from overflowing when added to.
    return std::min(held, uint64_t(1) << 60) + std::min(compressed, file_size) + tables;
}

// The bytes a pixel libvips gives a page in: its samples of at least a
// byte, a palette's as RGB of 16-bit samples, LogLuv's as floats.
uint64_t page_bpp(TIFF* tiff) {
    uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_RGB;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_PALETTE) return 3 * 2 * std::max<uint64_t>(samples, 1);
    if (photometric == PHOTOMETRIC_LOGLUV || photometric == PHOTOMETRIC_LOGL) return 4 * 4;
    return std::max<uint64_t>(samples, 1) * std::max<uint64_t>((bits + 7) / 8, 1);
}

// What libvips's TIFF reader holds of the page it decodes (page_held), bpp
// bytes a pixel. The first page, unless the picture is shrunk: libvips's
// thumbnail path then decodes the smallest page of a pyramid that is no
// smaller than the box, each page or each of the first page's sub-images
// (SubIFDs) half the one before, so every one of those is counted, at the
// largest of them. The first 32 are looked at: a pyramid has fewer (a side
// of 10 million pixels halves to 2 in 23).
} // namespace

std::optional<uint64_t> tiff_held(const Input& in, uint64_t bpp, uint64_t room, bool shrunk,
                                  std::string* error) {
    TiffInput input{in.fd(), in.size(), 0, {}};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &input);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &input);
    // Opened as libvips opens it: read, not mapped, a single uncompressed
    // strip chopped into small ones; the tables read only as far as they are
    // asked for (O).
    TIFF* tiff = TIFFClientOpenExt("input", "rmCO", &input, tiff_read, tiff_write, tiff_seek,
                                   tiff_close, tiff_size, tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        *error = input.error;
        return std::nullopt;
    }
    uint64_t most = page_held(tiff, bpp, room, input.size);
    constexpr int kMostPages = 32;
    if (shrunk) {
        uint16_t count = 0;
        uint64_t* offsets = nullptr;
        std::vector<uint64_t> subifds;
        if (TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets) && offsets)
            subifds.assign(offsets, offsets + std::min<int>(count, kMostPages));
        for (uint64_t offset : subifds)
            if (TIFFSetSubDirectory(tiff, offset))
                most = std::max(most, page_held(tiff, page_bpp(tiff), room, input.size));
        if (TIFFSetDirectory(tiff, 0))
            for (int page = 1; page < kMostPages && TIFFReadDirectory(tiff); ++page)
                most = std::max(most, page_held(tiff, page_bpp(tiff), room, input.size));
    }
    TIFFClose(tiff);
    return most;
}

} // namespace q0conv
