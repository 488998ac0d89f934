// q0conv's memory budget as a module of its own, on small files made here:
// the streamed rows a conversion holds, what libvips's TIFF reader holds by
// the file's layout, a PNM cut short before its pixels, and the whole frame
// a format's decoder holds by its row of the host's formats.
#include "tools/q0conv_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace q0conv;
constexpr uint64_t kMiB = uint64_t(1) << 20;

class Budget : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/q0conv-budget-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    fs::path dir_;
};

TEST(StreamedMemory, RowsInFlightAndTheRowsAShrinkAverages) {
    struct Case {
        uint64_t width, height, bpp;
        int out_height;
        uint64_t rows; // the rows held, at 16 bytes a pixel or more
        uint64_t pixel_bytes;
    };
    const Case cases[] = {
        {1000, 10, 3, 10, 10, 16},         // a short picture: all of its rows
        {1000, 100000, 3, 100000, 66, 16}, // 64 in flight, 2 a reduce
        {1000, 100000, 3, 100, 2064, 16},  // shrunk 1000 times: 2000 rows averaged
        {1000, 100000, 8, 100000, 66, 32}, // 16-bit RGBA: its own bytes
        {1000, 100000, 1, 99999, 68, 16},  // a shrink of less than 2 rounds up
    };
    for (const Case& c : cases)
        EXPECT_EQ(streamed_memory(c.width, c.height, c.bpp, c.out_height),
                  kBaseMemory + c.width * c.pixel_bytes * c.rows)
            << c.width << " x " << c.height << " to " << c.out_height;
}

// A TIFF of width x height RGB pixels of one grey in strips of
// rows_per_strip rows, or in tiles of tile x tile, contiguous or in planes,
// deflated (to almost nothing; libtiff would chop an uncompressed strip).
void write_tiff(const fs::path& p, uint32_t width, uint32_t height, uint32_t rows_per_strip,
                uint32_t tile, bool planes) {
    TIFF* t = TIFFOpen(p.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    if (tile) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    }
    std::string piece(size_t(tile ? TIFFTileSize(t) : TIFFStripSize(t)), '\x40');
    const uint32_t count = tile ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_GE(tile ? TIFFWriteEncodedTile(t, i, piece.data(), tmsize_t(piece.size()))
                       : TIFFWriteEncodedStrip(t, i, piece.data(), tmsize_t(piece.size())),
                  0);
    TIFFClose(t);
}

TEST_F(Budget, ATiffHoldsWhatItsLayoutMakesLibvipsHold) {
    struct Case {
        const char* name;
        uint32_t rows_per_strip, tile;
        bool planes;
        uint64_t least, most; // bytes held beyond the streamed rows
    };
    // 512 x 512 RGB, 3 bytes a pixel: a row is 1,536 bytes.
    const Case cases[] = {
        // Strips of 16 rows: the two kept and the one decoded (3 x 24 KiB),
        // the largest strip's bytes, 32 strips' tables.
        {"strips16", 16, 0, false, 3 * 16 * 1536, 3 * 16 * 1536 + 16 * 1536 + 1024 + 32 * 32},
        // One strip of all 512 rows, contiguous: read a row at a time, only
        // its compressed bytes held.
        {"tall", 512, 0, false, 1, 8192},
        // The same in planes, read whole: the strip kept and the one decoded.
        {"tallplanes", 512, 0, true, 2 * 512 * 1536, 2 * 512 * 1536 + 8192},
        // Tiles of 64: two rows of tiles across and two more, and the one
        // decoded (19 tiles of 12 KiB).
        {"tiles", 0, 64, false, 19 * 64 * 64 * 3, 20 * 64 * 64 * 3 + 64 * 64 * 16},
        // One-row strips: 512 strips' tables beside the rows.
        {"rows", 1, 0, false, 3 * 1536 + 512 * 32, 4 * 1536 + 512 * 32 + 1024},
    };
    for (const Case& c : cases) {
        const fs::path p = dir_ / (std::string(c.name) + ".tif");
        write_tiff(p, 512, 512, c.rows_per_strip, c.tile, c.planes);
        Input in(p);
        std::string error;
        const std::optional<uint64_t> held = tiff_held(in, 3, 512 * kMiB, false, &error);
        ASSERT_TRUE(held) << c.name << ": " << error;
        EXPECT_GE(*held, c.least) << c.name;
        EXPECT_LE(*held, c.most) << c.name;
    }
    // Not a TIFF: libtiff's reason, nothing counted.
    Input junk(write("junk.tif", "II*\0junk"));
    std::string error;
    EXPECT_FALSE(tiff_held(junk, 3, 512 * kMiB, false, &error));
}

TEST_F(Budget, APnmInTextOrBitsIsCutShortWhenItHoldsFewerThanItsPixels) {
    struct Case {
        std::string bytes;
        uint64_t width, height, bands;
        bool cut_short;
    };
    const Case cases[] = {
        {"P3\n2 1\n255\n1 2 3 4 5 6\n", 2, 1, 3, false},
        {"P3\n2 1\n255\n1 2 3 4 5\n", 2, 1, 3, true},
        {"P2\n# a comment\n2 2\n255\n1 2 3\n", 2, 2, 1, false}, // its words count
        {"P2\n2 2\n255\n1 2 3\n", 2, 2, 1, true},
        {"P1\n3 2\n010101", 3, 2, 1, false}, // digits without spaces
        {"P1\n3 2\n01010", 3, 2, 1, true},
        {"P4\n9 2\n" + std::string(4, '\xff'), 9, 2, 1, false}, // rows in whole bytes
        {"P4\n9 2\n" + std::string(3, '\xff'), 9, 2, 1, true},
        {"P6\n2 1\n255\n", 2, 1, 3, false}, // binary samples: libvips reads it whole
    };
    int i = 0;
    for (const Case& c : cases) {
        Input in(write("p" + std::to_string(i++) + ".pnm", c.bytes));
        EXPECT_EQ(pnm_cut_short(in, c.width, c.height, c.bands), c.cut_short) << c.bytes;
    }
}

TEST_F(Budget, AWholeFrameIsHeldOnlyByTheFormatsWhoseDecodersHoldOne) {
    Input in(write("frame", std::string(64, '\0')));
    const Decoding d{&in, 1000, 1000, 1000, 1000, 3, 1};
    for (const picture_formats::Format& f : picture_formats::kFormats) {
        const uint64_t held = frame_held(f.held, d);
        const bool whole = f.held != picture_formats::Held::Rows &&
                           f.held != picture_formats::Held::Strips &&
                           f.held != picture_formats::Held::Words;
        // A frame of a million pixels: at least a byte each.
        if (whole)
            EXPECT_GE(held, 1000u * 1000u) << f.name;
        else
            EXPECT_EQ(held, 0u) << f.name;
    }
}

} // namespace
