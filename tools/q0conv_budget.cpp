// What q0conv counts in its memory budget for a whole-frame format's
// decoder and for a JPEG's markers.
//
// The costs a pixel below were measured as the largest resident size of a
// conversion of pictures of noise (which no decoder takes a shortcut
// through), 2000 x 2000 against 3000 x 3000 pixels, in every layout
// libvips writes each format in; each is counted above the most measured,
// in the layout the header cannot tell apart from the others:
//
//   format      measured, bytes a pixel              counted
//   WebP        lossy 7, 9 with alpha; lossless      lossy 12, lossless 16;
//               10, 12 with alpha; shrunk as it      shrunk 3 (lossy) or 8
//               decodes, lossless 7, lossy 2         (lossless) a pixel as
//                                                    stored, 4 as decoded
//   GIF         5                                    12 (a frame kept for
//                                                    the next one's disposal)
//   HEIF, AVIF  8 to 15 at 8 bits, 17 at 12 bits     5 a band a byte
//   JPEG XL     without alpha, 8 bits: 3 to 15, 16   8 (2 + a sample's bytes)
//               bits: 16 to 24; with alpha, 8 bits:  without alpha, 16 (3 +
//               4 to 49, 16 bits: 32 to 55 (lossy:   a sample's bytes) with:
//               its decoder's floating-point planes) 24, 32; 64, 80
//   JPEG 2000   6 to 8 (a picture in one tile)       4 + 1 a sample byte, a
//                                                    band
#include "tools/q0conv_budget.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <cstring>
#include <vector>

namespace q0conv {

namespace {

uint64_t pixels(const Decoding& d) {
    return d.width * d.height;
}

bool shrunk(const Decoding& d) {
    return d.decoded_width < d.width || d.decoded_height < d.height;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A WebP in lossless coding (VP8L), or animated, as far as its first
// chunks tell: libwebp decodes either into a whole frame of 32-bit pixels,
// whatever it shrinks to. A file whose chunks are not found in the first
// ones is taken as one.
bool webp_lossless(const Input& in) {
    constexpr int kChunks = 64;
    uint64_t at = 12; // after "RIFF", its size and "WEBP"
    for (int i = 0; i < kChunks && at + 8 <= in.size(); ++i) {
        unsigned char head[8];
        if (pread(in.fd(), head, 8, off_t(at)) != 8) return true;
        const std::string_view fourcc(reinterpret_cast<const char*>(head), 4);
        if (fourcc == "VP8L" || fourcc == "ANIM" || fourcc == "ANMF") return true;
        if (fourcc == "VP8 ") return false;
        at += 8 + uint64_t(le32(head + 4)) + (le32(head + 4) & 1);
    }
    return true;
}

} // namespace

uint64_t webp_frame(const Decoding& d) {
    const uint64_t decoded = d.decoded_width * d.decoded_height;
    const bool lossless = webp_lossless(*d.in);
    if (!shrunk(d)) return pixels(d) * (lossless ? 16 : 12);
    return pixels(d) * (lossless ? 8 : 3) + decoded * 4;
}

uint64_t gif_frame(const Decoding& d) {
    return pixels(d) * 12;
}

uint64_t heif_frame(const Decoding& d) {
    return pixels(d) * 5 * std::max<uint64_t>(d.bands, 3) * d.sample_bytes;
}

uint64_t jxl_frame(const Decoding& d) {
    const bool alpha = d.bands % 2 == 0; // grey or RGB, with alpha
    return pixels(d) * (alpha ? 16 * (3 + d.sample_bytes) : 8 * (2 + d.sample_bytes));
}

uint64_t jp2k_frame(const Decoding& d) {
    return pixels(d) * d.bands * (4 + d.sample_bytes);
}

namespace {

// The file read forwards through a buffer.
class Bytes {
  public:
    explicit Bytes(const Input& in) : in_(in), buffer_(64 * 1024) {}
    // The byte at `at`, or -1 past the end (or where it cannot be read).
    int at(uint64_t at) {
        if (at < start_ || at >= start_ + length_) {
            if (at >= in_.size()) return -1;
            ssize_t n;
            do n = pread(in_.fd(), buffer_.data(), buffer_.size(), off_t(at));
            while (n < 0 && errno == EINTR);
            if (n <= 0) return -1;
            start_ = at;
            length_ = uint64_t(n);
        }
        return buffer_[size_t(at - start_)];
    }
    // Where the next 0xFF is from `at`, or the file's size.
    uint64_t next_ff(uint64_t at) {
        while (this->at(at) >= 0) {
            const unsigned char* from = buffer_.data() + (at - start_);
            const void* ff = memchr(from, 0xff, size_t(start_ + length_ - at));
            if (ff) return at + uint64_t(static_cast<const unsigned char*>(ff) - from);
            at = start_ + length_;
        }
        return in_.size();
    }

  private:
    const Input& in_;
    std::vector<unsigned char> buffer_;
    uint64_t start_ = 0, length_ = 0;
};

} // namespace

uint64_t jpeg_marker_bytes(const Input& in) {
    Bytes b(in);
    uint64_t total = 0;
    bool entropy = false; // in a scan's coded data, where 0xFF 0x00 is a byte
    for (uint64_t at = 2;;) {
        at = b.next_ff(at);
        int marker = 0xff;
        while (marker == 0xff) marker = b.at(++at);
        if (marker < 0 || marker == 0xd9) break; // the end, or EOI
        ++at;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
        if (entropy && marker != 0xda && !(marker >= 0xc0 && marker <= 0xfe)) continue;
        const int hi = b.at(at), lo = b.at(at + 1);
        if (hi < 0 || lo < 0) break;
        const uint64_t length = uint64_t(hi) << 8 | uint64_t(lo);
        if ((marker >= 0xe0 && marker <= 0xef) || marker == 0xfe) total += length;
        entropy = marker == 0xda;
        at += std::max<uint64_t>(length, 2);
    }
    return total;
}

// The memory a streamed conversion of a picture takes: rows of its decoded
// width in the pipeline's strips, with the rows a vertical shrink averages.
uint64_t streamed_memory(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                         int out_height) {
    constexpr uint64_t kRowsInFlight = 64;
    uint64_t window = out_height > 0 ? 2 * ((height + uint64_t(out_height) - 1) / out_height) : 0;
    uint64_t rows = std::min(height, kRowsInFlight + window);
    return kBaseMemory + width * std::max<uint64_t>(bytes_per_pixel, 4) * 4 * rows;
}

uint64_t frame_held(picture_formats::Held held, const Decoding& d) {
    using picture_formats::Held;
    switch (held) {
    case Held::WebPFrame:
        return webp_frame(d);
    case Held::GifFrame:
        return gif_frame(d);
    case Held::HeifFrame:
        return heif_frame(d);
    case Held::JxlFrame:
        return jxl_frame(d);
    case Held::Jp2kFrame:
        return jp2k_frame(d);
    case Held::Rows:
    case Held::Strips:
    case Held::Words:
        break;
    }
    return 0;
}

// libvips's reader of a PNM in text (P1, P2, P3) or of packed bits (P4)
// reads it a byte at a time and takes every sample missing at the file's end
// as 0, with a read of the file for each: a file of a few bytes declaring
// millions of pixels would become a black picture, after minutes. Such a
// file is cut short, told before it is read:
// - in text, by counting its words (runs of characters that are not white
//   space, of at most 4096 characters, as the reader takes them): after the
//   magic number, the header's (width, height and, but in P1, the largest
//   value) and one for each sample; P1 may pack its digits without spaces,
//   so there every character counts;
// - in packed bits, by its bytes after the header's two words and the byte
//   of white space that ends them: each row in whole bytes.
// A comment's words count as words, and a byte beyond ASCII ends a word
// (white space in some locales): whatever libvips reads whole is never
// refused.
bool pnm_cut_short(const Input& in, uint64_t width, uint64_t height, uint64_t bands) {
    char magic[2] = {};
    if (pread(in.fd(), magic, 2, 0) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '4')
        return false;
    const bool bits = magic[1] == '1', packed = magic[1] == '4';
    const uint64_t want = packed ? 2 : width * height * bands + (bits ? 2 : 3);
    constexpr uint64_t kLongestWord = kPnmLongestWord;
    uint64_t words = 0, length = 0; // length: of the word being read
    uint64_t pixels = 0;            // where P4's pixels begin, once found
    std::vector<unsigned char> buffer(64 * 1024);
    for (uint64_t at = 2; at < in.size() && !pixels && (packed || words < want);) {
        ssize_t n = pread(in.fd(), buffer.data(), buffer.size(), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false; // libvips's to report as it reads
        if (n == 0) break;
        for (ssize_t i = 0; i < n && !pixels; ++i) {
            const unsigned char c = buffer[size_t(i)];
            if (c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80) {
                if (packed && words == want && length > 0) pixels = at + uint64_t(i) + 1;
                length = 0;
                continue;
            }
            if (bits || length % kLongestWord == 0) ++words;
            ++length;
        }
        at += uint64_t(n);
    }
    if (packed) return !pixels || in.size() - pixels < (width + 7) / 8 * height;
    return words < want;
}

} // namespace q0conv
