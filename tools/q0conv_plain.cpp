// A plain PNG or JPEG to .Q0, by libpng or libjpeg, without libvips (which
// takes longer to load than such a picture takes to convert). The pixels
// are the decoder's, as libvips's loader of the format gives them: 8-bit
// RGB, rows from the top, which is what a .Q0 holds. Anything out of the
// plain (a warning, an error, a chunk or marker that changes the pixels,
// what the budget does not take) leaves the picture to the picture layer,
// before anything is put in place.
#include "tools/q0conv_plain.h"

#include "tools/q0conv_budget.h"
#include "tools/q0conv_q0.h"
#include "tools/q0conv_limits.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <png.h>
#include <vector>

#include <jpeglib.h>

namespace q0conv {
namespace {

// The .Q0 and its .FAL, written a row at a time, its progress told as it
// goes where the conversion asks for it; put in place when whole.
class Q0Output {
  public:
    Q0Output(const Conversion& c, const Reports& reports, int width, int height)
        : pixels_(c.output, ""), fal_(header_written(c.output), ""),
          progress_(c.progress ? &reports.progress : nullptr), width_(width), height_(height) {}
    int width() const { return width_; }
    bool row(const unsigned char* p) {
        if (!pixels_.write_all(p, size_t(width_) * 3)) return false;
        const int percent = int(uint64_t(++rows_) * 100 / uint64_t(height_));
        if (progress_ && *progress_ && percent != percent_) (*progress_)(percent_ = percent);
        return true;
    }
    void finish() {
        pixels_.finish();
        fal_.write(fal_text(width_, height_));
        fal_.finish();
        Pending::put_in_place({&pixels_, &fal_});
    }

  private:
    Pending pixels_, fal_;
    const std::function<void(int)>* progress_;
    int width_, height_;
    int rows_ = 0, percent_ = 0;
};

// Whether a picture of w x h, bpp bytes a pixel, with `more` bytes held
// beside its rows, is taken as it is: the viewer's size, the budget, the
// bound.
bool within(const LoadRequest& r, uint64_t w, uint64_t h, uint64_t more) {
    if (w == 0 || h == 0 || w > uint64_t(kMaxWidth) || h > uint64_t(kMaxHeight)) return false;
    if (streamed_memory(w, h, 3, int(h)) + more > r.budget) return false;
    return w * h <= r.bound;
}

// ---------------------------------------------------------------------------
// PNG.

struct PngInput {
    int fd;
    uint64_t at;
    jmp_buf out; // anything libpng says ends the plain path
};

void png_read(png_structp png, png_bytep data, size_t length) {
    PngInput* in = static_cast<PngInput*>(png_get_io_ptr(png));
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(in->fd, data + done, length - done, off_t(in->at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) longjmp(in->out, 1);
        done += size_t(n);
    }
    in->at += length;
}

void png_said(png_structp png, png_const_charp) {
    longjmp(static_cast<PngInput*>(png_get_error_ptr(png))->out, 1);
}

// The picture's pixels, its size first; false where it is not plain.
bool png_plain(const Conversion& c, const Reports& reports, std::optional<Q0Output>& out,
               std::vector<png_byte>& row) {
    PngInput in{c.in->fd(), 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_said, png_said);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end = info ? png_create_info_struct(png) : nullptr;
    if (!end) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    // Let go however it ends: done, passed to the picture layer, or an
    // output that cannot be made (a failure naming it).
    struct Destroy {
        png_structp* png;
        png_infop *info, *end;
        ~Destroy() { png_destroy_read_struct(png, info, end); }
    } destroy{&png, &info, &end};
    volatile bool done = false;
    if (setjmp(in.out) == 0) {
        png_set_read_fn(png, &in, png_read);
        png_read_info(png, info);
        png_uint_32 w = 0, h = 0;
        int depth = 0, colour = 0, interlace = 0;
        png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
        if (depth == 8 && colour == PNG_COLOR_TYPE_RGB && interlace == PNG_INTERLACE_NONE &&
            !png_get_valid(png, info, PNG_INFO_iCCP | PNG_INFO_tRNS | PNG_INFO_eXIf) &&
            within(c.load, w, h, 0)) {
            row.resize(size_t(w) * 3);
            out.emplace(c, reports, int(w), int(h));
            bool written = true;
            for (png_uint_32 y = 0; y < h && written; ++y) {
                png_read_row(png, row.data(), nullptr);
                written = out->row(row.data());
            }
            png_read_end(png, end);
            done = written && !png_get_valid(png, end, PNG_INFO_eXIf | PNG_INFO_iCCP);
        }
    }
    return done;
}

// ---------------------------------------------------------------------------
// JPEG.

struct JpegInput {
    jpeg_source_mgr source;
    jpeg_error_mgr error;
    int fd;
    uint64_t at;
    JOCTET buffer[64 * 1024];
    jmp_buf out;
};

void jpeg_nothing(j_decompress_ptr) {}

boolean jpeg_fill(j_decompress_ptr cinfo) {
    JpegInput* in = reinterpret_cast<JpegInput*>(cinfo->src);
    for (;;) {
        ssize_t n = pread(in->fd, in->buffer, sizeof in->buffer, off_t(in->at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) longjmp(in->out, 1); // cut short: the picture layer's to say
        in->at += uint64_t(n);
        in->source.next_input_byte = in->buffer;
        in->source.bytes_in_buffer = size_t(n);
        return TRUE;
    }
}

void jpeg_skip(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr& s = *cinfo->src;
    while (count > 0) {
        if (s.bytes_in_buffer == 0) jpeg_fill(cinfo);
        const size_t step = std::min(size_t(count), s.bytes_in_buffer);
        s.next_input_byte += step;
        s.bytes_in_buffer -= step;
        count -= long(step);
    }
}

JpegInput* input_of(j_common_ptr cinfo) {
    return reinterpret_cast<JpegInput*>(reinterpret_cast<char*>(cinfo->err) -
                                        offsetof(JpegInput, error));
}

void jpeg_failed(j_common_ptr cinfo) {
    longjmp(input_of(cinfo)->out, 1);
}

// A warning (level -1) ends the plain path; libjpeg's traces are not said.
void jpeg_said(j_common_ptr cinfo, int level) {
    if (level < 0) longjmp(input_of(cinfo)->out, 1);
}

// An Exif block (after its "Exif\0\0") that turns nothing: its first
// directory where its header says, and an Orientation tag nowhere but as 1
// (upright). libexif finds the tag in any of the block's directories, so
// every place in the block that could be one counts: an entry of the tag
// (0x0112) that is not one SHORT of 1 leaves the picture to the picture
// layer, as does a block not laid out plainly.
bool exif_upright(const unsigned char* p, size_t size) {
    if (size < 8) return false;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M')) return false;
    auto u16 = [&](size_t at) {
        return little ? unsigned(p[at] | p[at + 1] << 8) : unsigned(p[at] << 8 | p[at + 1]);
    };
    auto u32 = [&](size_t at) {
        return little ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16
                      : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
    };
    if (u16(2) != 42) return false;
    const uint64_t ifd = u32(4);
    if (ifd < 8 || ifd + 2 > size) return false;
    if (ifd + 2 + 12 * uint64_t(u16(size_t(ifd))) + 4 > size) return false;
    for (size_t at = 8; at + 2 <= size; ++at) {
        if (u16(at) != 0x0112) continue;
        // SHORT, one of it, 1.
        if (at + 12 > size || u16(at + 2) != 3 || u32(at + 4) != 1 || u16(at + 8) != 1)
            return false;
    }
    return true;
}

bool marker_is(const jpeg_saved_marker_ptr m, int code, const char* name, size_t length) {
    return m->marker == code && m->data_length >= length && memcmp(m->data, name, length) == 0;
}

bool jpeg_plain(const Conversion& c, const Reports& reports, std::optional<Q0Output>& out,
                std::vector<JSAMPLE>& row, JpegInput& in, uint64_t markers) {
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&in.error);
    in.error.error_exit = jpeg_failed;
    in.error.emit_message = jpeg_said;
    in.fd = c.in->fd();
    in.at = 0;
    struct Destroy {
        jpeg_decompress_struct* cinfo;
        ~Destroy() { jpeg_destroy_decompress(cinfo); }
    } destroy{&cinfo};
    volatile bool done = false;
    if (setjmp(in.out) == 0) {
        jpeg_create_decompress(&cinfo);
        in.source = {};
        in.source.init_source = jpeg_nothing;
        in.source.fill_input_buffer = jpeg_fill;
        in.source.skip_input_data = jpeg_skip;
        in.source.resync_to_restart = jpeg_resync_to_restart;
        in.source.term_source = jpeg_nothing;
        cinfo.src = &in.source;
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
        jpeg_read_header(&cinfo, TRUE);
        bool plain = cinfo.num_components == 3 && cinfo.jpeg_color_space == JCS_YCbCr &&
                     !cinfo.saw_Adobe_marker && !cinfo.progressive_mode &&
                     !jpeg_has_multiple_scans(&cinfo) &&
                     within(c.load, cinfo.image_width, cinfo.image_height, markers);
        // A colour profile, or an orientation (or Exif not read plainly):
        // the picture layer's.
        int exifs = 0;
        for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
            if (marker_is(m, JPEG_APP0 + 2, "ICC_PROFILE", 11)) plain = false;
            if (marker_is(m, JPEG_APP0 + 1, "Exif", 4) &&
                (!marker_is(m, JPEG_APP0 + 1, "Exif\0\0", 6) || ++exifs > 1 ||
                 !exif_upright(m->data + 6, m->data_length - 6)))
                plain = false;
        }
        if (plain) {
            cinfo.out_color_space = JCS_RGB;
            jpeg_start_decompress(&cinfo);
            row.resize(size_t(cinfo.output_width) * 3);
            out.emplace(c, reports, int(cinfo.output_width), int(cinfo.output_height));
            bool written = true;
            while (cinfo.output_scanline < cinfo.output_height && written) {
                JSAMPROW rows[1] = {row.data()};
                jpeg_read_scanlines(&cinfo, rows, 1);
                written = out->row(row.data());
            }
            if (written) jpeg_finish_decompress(&cinfo);
            done = written;
        }
    }
    return done;
}

} // namespace

bool convert_plain(const Conversion& c, const Reports& reports, int* width) {
    if (!c.to_q0 || c.load.box.width > 0 || is_q0(c.input)) return false;
    unsigned char head[8] = {};
    if (pread(c.in->fd(), head, sizeof head, 0) != ssize_t(sizeof head)) return false;
    std::optional<Q0Output> out;
    if (png_sig_cmp(head, 0, sizeof head) == 0) {
        std::vector<png_byte> row;
        if (!png_plain(c, reports, out, row)) return false;
    } else if (head[0] == 0xff && head[1] == 0xd8) {
        // Refused as the picture layer refuses it, before it is decoded.
        refuse_costly_structure(c.input, *c.in, "JPEG", c.load.pad);
        // libjpeg and libvips keep its markers: counted as there.
        const uint64_t markers = 2 * jpeg_marker_bytes(*c.in);
        if (kBaseMemory + markers > c.load.budget) return false;
        std::vector<JSAMPLE> row;
        auto in = std::make_unique<JpegInput>();
        if (!jpeg_plain(c, reports, out, row, *in, markers)) return false;
    } else {
        return false;
    }
    out->finish();
    *width = out->width();
    return true;
}

} // namespace q0conv
