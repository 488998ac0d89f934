// q0conv's bounds on the work a picture costs: a JPEG's scans, a WebP's or
// GIF's frames and a GIF's first frame's data counted from the file before
// libvips reads it; a colour profile's processing elements from the header
// libvips gives. (The processor-time budget is q0conv_timer.cpp's.)
//
// A small file can cost minutes: a progressive JPEG of 50,000 scans (1.7 MB)
// is 45 s of decoding, an animated WebP of 200,000 frames (9 MB) 56 s of
// listing them, a PNG's colour profile chaining 100,000 matrices (deflated to
// almost nothing) 80 s of building its transform. A GIF frame of 10,000 x
// 10,000 pixels with the data of one (35 bytes) became 300 MB of black.
#include "tools/q0conv_limits.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <vector>

namespace q0conv {
namespace {

// The input read forwards through a buffer, at offsets of its own (pread):
// libvips's reader shares the descriptor's offset.
class Reader {
  public:
    explicit Reader(const Input& in) : fd_(in.fd()), size_(in.size()), buffer_(64 * 1024) {}

    // The next byte, or -1 at the end of the file (or a read error, which
    // libvips reports as it reads).
    int byte() {
        if (next_ == end_ && !fill()) return -1;
        return buffer_[next_++];
    }
    // n bytes skipped; false when the file ends first.
    bool skip(uint64_t n) {
        const uint64_t here = end_ - next_;
        if (n <= here) {
            next_ += size_t(n);
            return true;
        }
        at_ += n - here;
        next_ = end_ = 0;
        return at_ <= size_;
    }
    // Skips to the next 0xFF byte and takes it; false at the end.
    bool find_ff() {
        for (;;) {
            const void* ff = memchr(buffer_.data() + next_, 0xff, end_ - next_);
            if (ff) {
                next_ = size_t(static_cast<const unsigned char*>(ff) - buffer_.data()) + 1;
                return true;
            }
            next_ = end_;
            if (!fill()) return false;
        }
    }
    // A little-endian (le) or big-endian number of n bytes; -1 at the end.
    int64_t number(int n, bool le) {
        int64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const int b = byte();
            if (b < 0) return -1;
            v = le ? v | int64_t(b) << (8 * i) : v << 8 | b;
        }
        return v;
    }
    uint64_t size() const { return size_; }

  private:
    bool fill() {
        if (at_ >= size_) return false;
        ssize_t n;
        do n = pread(fd_, buffer_.data(), buffer_.size(), off_t(at_));
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        at_ += uint64_t(n);
        next_ = 0;
        end_ = size_t(n);
        return true;
    }
    int fd_;
    uint64_t size_;
    uint64_t at_ = 0; // of the byte after the buffer's
    std::vector<unsigned char> buffer_;
    size_t next_ = 0, end_ = 0;
};

// A JPEG's scans, by its markers, up to one more than the bound: each SOS
// segment is followed by its entropy-coded data, which ends at the first
// 0xFF that is not a stuffed zero, a restart marker or a fill byte.
uint64_t jpeg_scans(Reader& r) {
    if (r.byte() != 0xff || r.byte() != 0xd8) return 0;
    uint64_t scans = 0;
    bool in_scan = false;
    while (scans <= kMaxScans) {
        int marker;
        if (in_scan) {
            if (!r.find_ff()) break;
            do marker = r.byte();
            while (marker == 0xff);
            if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7)) continue;
        } else {
            int b = r.byte();
            if (b != 0xff) break; // not a marker: libjpeg's to report
            do marker = r.byte();
            while (marker == 0xff);
        }
        if (marker < 0 || marker == 0xd9) break; // the end of the file, EOI
        in_scan = false;
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue; // no length
        const int64_t length = r.number(2, false);
        if (length < 2 || !r.skip(uint64_t(length - 2))) break;
        if (marker == 0xda) {
            ++scans;
            in_scan = true;
        }
    }
    return scans;
}

// An animated WebP's frames: its RIFF container's ANMF chunks, up to one
// more than the bound.
uint64_t webp_frames(Reader& r) {
    if (r.number(4, false) != 0x52494646 || r.number(4, true) < 0 ||
        r.number(4, false) != 0x57454250)
        return 0; // "RIFF", its size, "WEBP"
    uint64_t frames = 0;
    while (frames <= kMaxFrames) {
        const int64_t fourcc = r.number(4, false), size = r.number(4, true);
        if (size < 0) break;
        if (fourcc == 0x414e4d46) ++frames; // "ANMF"
        if (!r.skip(uint64_t(size) + (size & 1))) break;
    }
    return frames;
}

// How many pixels a GIF frame's LZW data gives, up to `want`: the codes read
// without the pixels themselves, each code's length kept in place of its
// string. A code the decoder cannot take ends the count, as it ends the
// decoding.
class LzwCount {
  public:
    LzwCount(int min_size, uint64_t want) : min_(min_size), want_(want) { reset(); }

    void take(int byte) {
        bits_ |= uint32_t(byte) << held_;
        held_ += 8;
        while (!done_ && held_ >= size_) {
            const int code = int(bits_ & ((1u << size_) - 1));
            bits_ >>= size_;
            held_ -= size_;
            code_(code);
        }
    }
    bool done() const { return done_; }
    uint64_t pixels() const { return pixels_; }

  private:
    void reset() {
        size_ = min_ + 1;
        next_ = (1 << min_) + 2;
        prev_ = -1;
    }
    void code_(int code) {
        const int clear = 1 << min_;
        if (code == clear) return reset();
        if (code == clear + 1) {
            done_ = true;
            return;
        }
        uint32_t length;
        if (prev_ < 0) {
            if (code > clear) {
                done_ = true;
                return;
            }
            length = 1;
        } else if (code < next_) {
            length = code < clear ? 1 : length_[size_t(code)];
        } else if (code == next_) {
            length = (prev_ < clear ? 1 : length_[size_t(prev_)]) + 1;
        } else {
            done_ = true;
            return;
        }
        if (prev_ >= 0 && next_ < 4096) {
            length_[size_t(next_)] = (prev_ < clear ? 1 : length_[size_t(prev_)]) + 1;
            if (++next_ == 1 << size_ && size_ < 12) ++size_;
        }
        prev_ = code;
        pixels_ += length;
        if (pixels_ >= want_) done_ = true;
    }
    int min_;
    uint64_t want_;
    int size_ = 0, next_ = 0, prev_ = -1;
    uint32_t bits_ = 0;
    int held_ = 0;
    uint32_t length_[4096] = {};
    uint64_t pixels_ = 0;
    bool done_ = false;
};

struct GifCount {
    uint64_t frames = 0;
    bool first_cut_short = false;
};

// A GIF's frames by its blocks, up to one more than the bound, and whether
// its first frame's data gives fewer pixels than the frame has.
GifCount gif_frames(Reader& r) {
    GifCount count;
    char magic[6];
    for (char& c : magic) c = char(r.byte());
    if (memcmp(magic, "GIF87a", 6) != 0 && memcmp(magic, "GIF89a", 6) != 0) return count;
    r.skip(4);
    const int flags = r.byte();
    if (flags < 0 || !r.skip(2 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0))) return count;
    // The sub-blocks of data that follow, each its length and its bytes, to
    // the empty one; each byte given to `take` when it is set.
    auto sub_blocks = [&r](LzwCount* take) {
        for (int n; (n = r.byte()) > 0;) {
            if (!take || take->done()) {
                if (!r.skip(uint64_t(n))) return false;
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const int b = r.byte();
                if (b < 0) return false;
                if (!take->done()) take->take(b);
            }
        }
        return true;
    };
    while (count.frames <= kMaxFrames) {
        const int block = r.byte();
        if (block == 0x21) { // an extension: its label, its sub-blocks
            if (r.byte() < 0 || !sub_blocks(nullptr)) break;
        } else if (block == 0x2c) { // a frame
            r.skip(4);
            const int64_t w = r.number(2, true), h = r.number(2, true);
            const int frame_flags = r.byte();
            if (frame_flags < 0 ||
                !r.skip((frame_flags & 0x80) ? 3u << ((frame_flags & 7) + 1) : 0))
                break;
            const int min_size = r.byte();
            if (min_size < 0) break;
            const bool first = count.frames++ == 0;
            const uint64_t want = uint64_t(w) * uint64_t(h);
            if (first && min_size >= 1 && min_size <= 11 && want > 0) {
                LzwCount lzw(min_size, want);
                const bool whole = sub_blocks(&lzw);
                count.first_cut_short = lzw.pixels() < want;
                if (!whole) break;
            } else if (!sub_blocks(nullptr)) {
                break;
            }
        } else {
            break; // the trailer, or what is not a block
        }
    }
    return count;
}

std::string thousands(uint64_t n) {
    std::string s = std::to_string(n);
    for (size_t at = s.size(); at > 3; at -= 3) s.insert(at - 3, ",");
    return s;
}

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

void refuse_costly_structure(const fs::path& path, const Input& in, std::string_view format,
                             bool pad) {
    Reader r(in);
    if (format == "JPEG") {
        if (jpeg_scans(r) > kMaxScans)
            fail(path, "a JPEG of more than " + thousands(kMaxScans) +
                           " scans, more than any picture takes (refused, not decoded)");
    } else if (format == "WebP" || format == "GIF") {
        GifCount gif;
        if (format == "WebP")
            gif.frames = webp_frames(r);
        else
            gif = gif_frames(r);
        if (gif.frames > kMaxFrames)
            fail(path, "an animation of more than " + thousands(kMaxFrames) +
                           " frames, more than any picture takes (refused, not decoded)");
        if (gif.first_cut_short && !pad)
            fail(path, "cut short: its first frame's data ends before its pixels do (--pad "
                       "converts what it holds)");
    }
}

void refuse_costly_profile(const fs::path& path, const unsigned char* p, size_t size) {
    // A profile: its 128-byte header, its count of tags and their table of
    // (signature, offset, size); a multi-process tag ("mpet") holds its count
    // of processing elements at its 12th byte.
    if (size < 132) return;
    const uint64_t tags = std::min<uint64_t>(be32(p + 128), (size - 132) / 12);
    uint64_t elements = 0;
    for (uint64_t i = 0; i < tags; ++i) {
        const uint64_t offset = be32(p + 132 + 12 * i + 4);
        if (offset + 16 <= size && memcmp(p + offset, "mpet", 4) == 0)
            elements += be32(p + offset + 12);
    }
    if (elements > kMaxProfileElements)
        fail(path, "a colour profile of " + thousands(elements) +
                       " processing elements, more than any profile takes (refused, not "
                       "converted)");
}

bool says_cut_short(std::string_view warning) {
    // libjpeg's, when the data ends (at a marker, or at the file's end)
    // before the rows do.
    for (std::string_view text : {"premature end of data segment", "Premature end of JPEG file"})
        if (warning.find(text) != std::string_view::npos) return true;
    return false;
}

} // namespace q0conv
