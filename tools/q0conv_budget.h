// What q0conv counts in its memory budget beyond the rows that stream
// through libvips: the frame a whole-frame format's decoder holds, by what
// its decoder was measured to hold, and a JPEG's markers, which libjpeg and
// libvips keep whole. Each is counted before the picture is decoded.
#pragma once
#include "tools/picture_formats.h"
#include "tools/q0conv_files.h"

#include <cstdint>
#include <optional>
#include <string>

namespace q0conv {

// What the process holds before any picture: libvips, its libraries and
// their tables, and the decoders' own (the AVIF decoder's, the largest,
// about 36 MiB in all).
constexpr uint64_t kBaseMemory = 40 * (uint64_t(1) << 20);

// A picture as its decoder is asked for it: its size as stored, the size it
// is decoded to (smaller where the format shrinks as it decodes), its bands
// and the bytes of a sample as libvips gives them.
struct Decoding {
    const Input* in;
    uint64_t width, height;
    uint64_t decoded_width, decoded_height;
    uint64_t bands, sample_bytes;
};

// The memory a streamed conversion of a picture takes, the process's own
// with it: rows of its decoded width (at least 4 bytes a pixel, as libvips
// holds them) in the pipeline's strips, with the rows a vertical shrink to
// out_height averages.
uint64_t streamed_memory(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, int out_height);

// The bytes a whole-frame format's decoder holds for the picture, beyond
// the streamed rows.
uint64_t webp_frame(const Decoding& d);
uint64_t gif_frame(const Decoding& d);
uint64_t heif_frame(const Decoding& d);
uint64_t jxl_frame(const Decoding& d);
uint64_t jp2k_frame(const Decoding& d);

// The bytes a format's decoder holds for the picture beyond the streamed
// rows, by what its row of the formats says it holds (0 for a decoder that
// streams, and for one whose layout q0conv reads to count it).
uint64_t frame_held(picture_formats::Held held, const Decoding& d);

// The bytes of a JPEG's application and comment markers, the whole file
// through: libjpeg keeps each one libvips asks it to save, wherever it is
// met, and libvips a copy of them as the picture's metadata.
uint64_t jpeg_marker_bytes(const Input& in);

// What libvips's TIFF reader holds of the picture beyond the streamed rows
// (its first page, or with shrunk every page of a pyramid it may pick), by
// how the file lays it out, bpp bytes a pixel; room: what the budget has
// left, beyond which the count stops. nullopt, with libtiff's reason in
// *error (if it gave one), when it cannot read the file's layout.
std::optional<uint64_t> tiff_held(const Input& in, uint64_t bpp, uint64_t room, bool shrunk,
                                  std::string* error);

// The longest word libvips's PNM reader takes (VIPS_SBUF_BUFFER_SIZE).
constexpr uint64_t kPnmLongestWord = 4096;

// Whether a PNM in text (P1, P2, P3) or packed bits (P4) of width x height
// pixels, bands samples each, holds fewer than its pixels: libvips's reader
// would take every missing sample as 0, a read of the file for each.
bool pnm_cut_short(const Input& in, uint64_t width, uint64_t height, uint64_t bands);

} // namespace q0conv
