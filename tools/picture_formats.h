// The host's picture formats as MIRAVU knows them, one row a format: those
// q0conv reads and writes, with libvips's classes for them and what their
// decoders hold (q0conv_budget.h), and the others miravu tells apart when it
// is given one in place of a .Q0. q0conv's refusal texts and usage, its
// completion and manual page (held to this table by a test), and miravu's
// note about a host picture take their lists from here. No code: miravu
// includes it as q0conv does.
#pragma once

namespace picture_formats {

// What a format's decoder holds beyond the rows that stream through libvips
// (q0conv_budget.h counts each).
enum class Held {
    Rows,      // nothing: it streams
    WebPFrame, // a whole frame, as libwebp decodes it
    GifFrame,
    HeifFrame,
    JxlFrame,
    Jp2kFrame,
    Strips, // whole strips or tiles as the file lays them out (a TIFF)
    Words,  // nothing, but a PNM in text or packed bits is read to its end first
};

struct Format {
    const char* name;      // in messages: "JPEG"
    const char* extension; // its usual one, without the dot
    // What q0conv reads, in its lists ("HEIF/AVIF"), by libvips's loader;
    // nullptr where q0conv does not read it (or reads it as another row).
    const char* read_as = nullptr;
    const char* loader = nullptr;
    // The extensions q0conv writes it by, by spaces ("jpg jpeg"), and
    // libvips's writers of it; nullptr where it does not.
    const char* written = nullptr;
    const char* savers[2] = {nullptr, nullptr};
    // Its decoder: what it holds; the largest factor it shrinks by as it
    // decodes; what it holds of an interlaced picture, in bytes a sample of
    // the whole picture as stored (PNG decodes it whole, JPEG keeps every
    // coefficient).
    Held held = Held::Rows;
    int shrink_on_load = 1;
    int interlaced_bytes = 0;
};

// q0conv's formats first, in the order their loaders are asked.
inline constexpr Format kFormats[] = {
    {"PNG",
     "png",
     "PNG",
     "VipsForeignLoadPngSource",
     "png",
     {"VipsForeignSavePngTarget", "VipsForeignSaveSpngTarget"},
     Held::Rows,
     1,
     1},
    {"JPEG",
     "jpg",
     "JPEG",
     "VipsForeignLoadJpegSource",
     "jpg jpeg",
     {"VipsForeignSaveJpegTarget"},
     Held::Rows,
     8,
     2},
    {"WebP",
     "webp",
     "WebP",
     "VipsForeignLoadWebpSource",
     "webp",
     {"VipsForeignSaveWebpTarget"},
     Held::WebPFrame,
     1024},
    {"TIFF",
     "tif",
     "TIFF",
     "VipsForeignLoadTiffSource",
     "tif tiff",
     {"VipsForeignSaveTiffTarget"},
     Held::Strips},
    {"GIF",
     "gif",
     "GIF",
     "VipsForeignLoadNsgifSource",
     "gif",
     {"VipsForeignSaveCgifTarget"},
     Held::GifFrame},
    {"HEIF",
     "heic",
     "HEIF/AVIF",
     "VipsForeignLoadHeifSource",
     "heic heif",
     {"VipsForeignSaveHeifTarget"},
     Held::HeifFrame},
    {"JPEG XL",
     "jxl",
     "JPEG XL",
     "VipsForeignLoadJxlSource",
     "jxl",
     {"VipsForeignSaveJxlTarget"},
     Held::JxlFrame},
    {"JPEG 2000",
     "jp2",
     "JPEG 2000",
     "VipsForeignLoadJp2kSource",
     "jp2 j2k",
     {"VipsForeignSaveJp2kTarget"},
     Held::Jp2kFrame},
    {"PPM",
     "ppm",
     "PPM/PNM",
     "VipsForeignLoadPpmSource",
     "ppm",
     {"VipsForeignSavePpmTarget"},
     Held::Words},
    // Read as rows above.
    {"AVIF", "avif"},
    {"PBM", "pbm"},
    {"PGM", "pgm"},
    {"PFM", "pfm"},
    // Not read.
    {"BMP", "bmp"},
    {"PDF", "pdf"},
    {"SVG", "svg"},
    {"OpenEXR", "exr"},
    {"Radiance HDR", "hdr"},
    {"FITS", "fits"},
};

// The row of the name, nullptr where there is none.
constexpr const Format* find(const char* name) {
    for (const Format& f : kFormats) {
        const char *a = f.name, *b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return &f;
    }
    return nullptr;
}

} // namespace picture_formats
