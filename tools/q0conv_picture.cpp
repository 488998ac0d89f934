// q0conv's pictures: the formats it reads, loading within the memory
// budget, what a .Q0 holds, and writing.
//
// The .Q0 and its .FAL are read and written as q0conv_q0.h has them.
//
// Pictures come from anywhere (the thumbnailer runs on every download), so
// an input is read by its content only through the raster formats listed
// below; a picture is shrunk as it loads where its format allows, and one
// that cannot be converted within the memory budget is refused before it is
// decoded. Pictures stream through libvips a strip at a time.
#include "tools/q0conv_picture.h"

#include "tools/q0conv_budget.h"
#include "tools/q0conv_formats.h"
#include "tools/q0conv_limits.h"
#include "tools/q0conv_save.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

static_assert(q0conv::kMaxSide == VIPS_MAX_COORD);
static_assert(q0conv::kPnmLongestWord == VIPS_SBUF_BUFFER_SIZE);

#ifndef Q0CONV_VIPS_MODULES
#define Q0CONV_VIPS_MODULES "/usr/lib/vips-modules"
#endif

namespace q0conv {

namespace {

std::string mib(uint64_t bytes) {
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// What libvips says went wrong, in one line of the user's terms: the first
// line of its error text that is about the picture (not the temporary file it
// was writing), without the name of the libvips operation that said it and
// without a library's error number in brackets ("... (2.100)").
std::string reason_in(const std::string& text) {
    std::string best;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
        if (line.empty() || line.find("unable to write") != std::string::npos ||
            line.find("write failed") != std::string::npos ||
            line.find("to target") != std::string::npos)
            continue;
        size_t colon = line.find(": ");
        if (colon != std::string::npos && line.find(' ') > colon) line.erase(0, colon + 2);
        size_t code = line.rfind(" (");
        if (code != std::string::npos && line.back() == ')' &&
            line.find_first_not_of("0123456789.", code + 2) == line.size() - 1)
            line.resize(code);
        if (!line.empty()) {
            best = line;
            break;
        }
    }
    return shown(best.empty() ? std::string("libvips gave no reason") : best);
}

} // namespace

std::string vips_reason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    return reason_in(text);
}

std::string vips_error_text() {
    // vips_error_buffer() points at the text, which libvips's lock keeps only
    // while it finds it: read after, it races with a worker adding a line.
    // The copy is made, and the text taken, under the lock; the text is then
    // put back as it was (a line a worker adds meanwhile comes before it).
    static std::mutex taking;
    const std::lock_guard<std::mutex> lock(taking);
    char* copy = vips_error_buffer_copy();
    std::string text = copy ? copy : "";
    g_free(copy);
    if (!text.empty()) {
        std::string_view back = text;
        if (back.back() == '\n') back.remove_suffix(1); // libvips ends each line itself
        vips_error(nullptr, "%.*s", int(back.size()), back.data());
    }
    return text;
}

namespace {

// libvips's error text cleared where q0conv has had what it says. A picture
// decoded whole before it is written (turned upright after it is shrunk)
// has had its decoder's warnings by then: its verdict of cut short is kept
// first.
void clear_vips_error() {
    input_cut_short();
    vips_error_clear();
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Loading.

// The formats an input may be, by the libvips loader its content picks, and
// the formats q0conv writes, by libvips's writers of them: the rows of the
// host's picture formats that q0conv reads and writes.
using picture_formats::Format;
using picture_formats::kFormats;

// What q0conv reads, for a message.
std::vector<std::string> read_and_q0() {
    std::vector<std::string> names = formats_read();
    names.push_back(".Q0");
    return names;
}

// What a refused file is, by its first bytes, for the message.
std::string kind_of(int fd) {
    char head[512] = {};
    ssize_t n = pread(fd, head, sizeof head - 1, 0);
    std::string_view s(head, n > 0 ? size_t(n) : 0);
    struct Magic {
        const char* bytes;
        const char* name;
    };
    const Magic magics[] = {
        {"%PDF", "a PDF document"},
        {"%!", "a PostScript document"},
        {"BM", "a BMP picture"},
        {"\x76\x2f\x31\x01", "an OpenEXR picture"},
        {"SIMPLE  =", "a FITS file"},
        {"MATLAB", "a MATLAB file"},
        {"#?RADIANCE", "a Radiance HDR picture"},
    };
    for (const Magic& m : magics)
        if (s.rfind(m.bytes, 0) == 0) return m.name;
    if (s.find("<svg") != std::string_view::npos || s.find("<?xml") != std::string_view::npos)
        return "an SVG drawing (or other XML)";
    return "";
}

// libvips loads its format modules (HEIF, JPEG XL, ...) as it starts, and
// with them some sixty more shared libraries: most of a short conversion's
// time. Here they are loaded only for a picture that libvips's own formats do
// not take, and only those of the formats q0conv reads. (libvips finds them
// under VIPSHOME when that is set; pointed at nothing while it starts, it
// finds none.)
bool modules_deferred = false;

void block_untrusted() {
#if VIPS_MAJOR_VERSION > 8 || (VIPS_MAJOR_VERSION == 8 && VIPS_MINOR_VERSION >= 13)
    // Every loader blocked but the listed ones (several of which libvips
    // marks untrusted, as it does every loader beyond its own few), and every
    // other untrusted operation.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const Format& f : kFormats)
        if (f.loader) vips_operation_block_set(f.loader, FALSE);
    // The writers of the formats q0conv writes are its own to call (libvips
    // marks JPEG XL's untrusted).
    for (const Format& f : kFormats)
        for (const char* saver : f.savers)
            if (saver && g_type_from_name(saver)) vips_operation_block_set(saver, FALSE);
#endif
}

void load_modules() {
    if (!modules_deferred) return;
    modules_deferred = false;
    for (const char* name : {"vips-heif.so", "vips-jxl.so"}) {
        std::string path = std::string(Q0CONV_VIPS_MODULES) + "/" + name;
        // Opening a module registers its formats.
        if (GModule* m = g_module_open(path.c_str(), G_MODULE_BIND_LAZY)) g_module_make_resident(m);
    }
    block_untrusted();
}

// The format of a picture by the tests of q0conv's own formats' loaders, as
// libvips's search makes them (rewinding before each): the search asks every
// loader libvips has, blocked or not, and lists them all afresh each time, a
// sixth of the time of a picture refused before it is decoded.
const Format* sniffed(VipsSource* source) {
    for (const Format& f : kFormats) {
        if (!f.loader) continue; // a format q0conv does not read
        const GType type = g_type_from_name(f.loader);
        if (!type) continue; // a module's format, the module not loaded
        auto* load = static_cast<VipsForeignLoadClass*>(g_type_class_ref(type));
        bool is = false;
        if (load->is_a_source) {
            (void)vips_source_rewind(source);
            is = load->is_a_source(source);
        }
        g_type_class_unref(load);
        if (is) return &f;
    }
    return nullptr;
}

const Format* format_of(VipsSource* source) {
    const Format* format = sniffed(source);
    if (!format) {
        load_modules();
        format = sniffed(source);
    }
    clear_vips_error();
    return format;
}

// A .Q0 input's pixels, read from its file as libvips asks for them, in
// reads of a window of rows at a time; rows past the file's whole rows are
// black (--pad). A thumbnail takes every step-th row: it reads only the rows
// it shows, however tall the picture.
struct Q0Rows {
    int fd;
    int width;
    uint64_t rows_in_file;
    uint64_t step;
};

// The window of the file one sequence of libvips reads through.
struct Q0Window {
    std::vector<VipsPel> bytes;
    uint64_t at = 0;
};

void* q0_start(VipsImage*, void*, void*) {
    return new Q0Window;
}

int q0_stop(void* window, void*, void*) {
    delete static_cast<Q0Window*>(window);
    return 0;
}

// The bytes at..at+size of the file, read with the window's reads.
const VipsPel* q0_bytes(Q0Window& w, const Q0Rows& q, uint64_t at, size_t size) {
    if (at >= w.at && at + size <= w.at + w.bytes.size()) return w.bytes.data() + (at - w.at);
    // Rows one after the other: a window of 1 MiB; rows a step apart: the
    // row alone.
    constexpr size_t kWindow = size_t(1) << 20;
    w.bytes.resize(q.step == 1 ? std::max(size, kWindow) : size);
    w.at = at;
    size_t done = 0;
    while (done < w.bytes.size()) {
        ssize_t n = pread(q.fd, w.bytes.data() + done, w.bytes.size() - done, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            vips_error("q0conv", "%s", strerror(errno));
            return nullptr;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    w.bytes.resize(done);
    if (done < size) {
        vips_error("q0conv", "cut short while being read");
        return nullptr;
    }
    return w.bytes.data();
}

int q0_generate(VipsRegion* out, void* window, void* a, void*, gboolean*) {
    const Q0Rows* q = static_cast<const Q0Rows*>(a);
    const VipsRect& r = out->valid;
    const size_t bytes = size_t(r.width) * 3;
    for (int y = r.top; y < r.top + r.height; ++y) {
        VipsPel* p = VIPS_REGION_ADDR(out, r.left, y);
        const uint64_t row = uint64_t(y) * q->step;
        if (row >= q->rows_in_file) {
            memset(p, 0, bytes);
            continue;
        }
        const uint64_t at = (row * uint64_t(q->width) + uint64_t(r.left)) * 3;
        const VipsPel* from = q0_bytes(*static_cast<Q0Window*>(window), *q, at, bytes);
        if (!from) return -1;
        memcpy(p, from, bytes);
    }
    return 0;
}

void q0_close(VipsImage*, void* a) {
    Q0Rows* q = static_cast<Q0Rows*>(a);
    close(q->fd);
    delete q;
}

// A picture the viewer cannot take, refused before it is decoded.
void refuse_unviewable(const fs::path& input, int width, int height) {
    if (width <= kMaxWidth && height <= kMaxHeight) return;
    fail(input, std::to_string(width) + " x " + std::to_string(height) +
                    " pixels: the viewer takes at most " + std::to_string(kMaxWidth) +
                    " pixels a row and " + std::to_string(kMaxHeight) +
                    " rows (--fit shrinks it to fit)");
}

[[noreturn]] void refuse_memory(const fs::path& path, int w, int h, uint64_t need, uint64_t budget,
                                bool fit_helps) {
    fail(path, std::to_string(w) + " x " + std::to_string(h) + " pixels take about " + mib(need) +
                   " to convert, more than the " + mib(budget) + " q0conv may use (" +
                   (fit_helps ? "--fit WxH shrinks it as it loads; " : "") +
                   "--max-memory raises the limit)");
}

// A picture larger than the caller's bound (Limits), refused before it is
// decoded, whatever it would be shrunk to.
void refuse_beyond_bound(const fs::path& path, int w, int h, uint64_t bound) {
    if (uint64_t(w) * uint64_t(h) > bound) fail(path, "larger than this run takes");
}

int bytes_per_sample(VipsBandFormat f) {
    return int(vips_format_sizeof(f));
}

} // namespace

// A .Q0 input: its size from its header, else from -x and -y (a thumbnail:
// else 640 x 400, as the viewer takes it); the file must hold exactly that
// many pixels (or fewer, with --pad, up to a size the viewer takes).
Loaded load_q0(const fs::path& path, const Input& in, const LoadRequest& r, int given_width,
               int given_height, bool for_viewer) {
    const std::optional<fs::path> header = header_found(path);
    const Size size = size_as_viewer(header, given_width, given_height);
    const int width = size.width, height = size.height;
    if (!size.passed_over.empty()) warn(size.passed_over);
    // Where each side came from, for a message that the size does not fit:
    // the header, the option, or the viewer's default.
    enum From { Header, Option, Viewer };
    const From w_from = size.width_from_header ? Header : width == given_width ? Option : Viewer;
    const From h_from = size.height_from_header ? Header : height == given_height ? Option : Viewer;
    auto side = [&](From f, const char* option, int value) {
        return f == Header   ? "from " + shown(*header)
               : f == Option ? std::string("from ") + option
                             : "the viewer's " + std::to_string(value);
    };
    std::string size_from = size.passed_over;
    auto add = [&](const std::string& part) {
        size_from += (size_from.empty() ? "" : "; ") + part;
    };
    if (w_from == Header && h_from == Header) {
        add("the size " + shown(*header) + " gives");
    } else if (w_from == Viewer && h_from == Viewer) {
        add("the viewer's 640 x 400: " +
            (header ? shown(*header) + " gives no size" : std::string("no .FAL header beside it")) +
            "; -x W -y H gives the size");
    } else if (w_from != Option || h_from != Option) {
        add("the width " + side(w_from, "-x", width) + ", the height " +
            side(h_from, "-y", height));
        if (w_from == Viewer || h_from == Viewer) add("-x W -y H gives what the header does not");
    }
    if (!size_from.empty()) size_from = " (" + size_from + ")";
    const uint64_t row_bytes = uint64_t(width) * 3;
    const uint64_t want = row_bytes * uint64_t(height);
    const uint64_t have = in.size();
    if (have != want && !(r.pad && have < want))
        fail(path, std::to_string(have) + " bytes, but " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels take " + std::to_string(want) + size_from +
                       (have < want ? " (--pad fills the missing rows black)" : ""));
    if (have < want && (width > kMaxWidth || height > kMaxHeight))
        fail(path, "--pad fills a picture up to at most " + std::to_string(kMaxWidth) + " x " +
                       std::to_string(kMaxHeight) + " pixels, and its size is " +
                       std::to_string(width) + " x " + std::to_string(height));
    auto [ow, oh] = fitted(width, height, r.box);
    if (for_viewer) refuse_unviewable(path, ow, oh);
    // A thumbnail of a tall picture reads four times the rows it shows,
    // evenly spaced, to shrink.
    const uint64_t step =
        r.thumbnail ? std::max<uint64_t>(1, uint64_t(height) / (4 * uint64_t(oh))) : 1;
    const uint64_t rows_read = (uint64_t(height) + step - 1) / step;
    uint64_t need = streamed_memory(uint64_t(width), rows_read, 3, oh);
    if (need > r.budget) refuse_memory(path, width, height, need, r.budget, false);
    refuse_beyond_bound(path, width, height, r.bound);

    int fd = dup(in.fd());
    if (fd < 0) fail(path, std::string("cannot be read: ") + strerror(errno));
    Q0Rows* rows = new Q0Rows{fd, width, have / row_bytes, step}; // a partial last row is dropped
    VipsImage* image = vips_image_new();
    vips_image_init_fields(image, width, int(rows_read), 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    g_signal_connect(image, "close", G_CALLBACK(q0_close), rows);
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) ||
        vips_image_generate(image, q0_start, q0_generate, q0_stop, rows, nullptr)) {
        g_object_unref(image);
        fail(path, vips_reason());
    }
    return {vips::VImage(image), ow, oh};
}

namespace {

gint64 source_read(VipsSourceCustom*, void* data, gint64 length, void* fd) {
    for (;;) {
        ssize_t n = read(int(intptr_t(fd)), data, size_t(length));
        if (n >= 0 || errno != EINTR) return n;
    }
}

gint64 source_seek(VipsSourceCustom*, gint64 offset, int whence, void* fd) {
    return lseek(int(intptr_t(fd)), off_t(offset), whence);
}

// The input as libvips reads it: from its descriptor, which libvips maps
// for some formats, where a fault on the mapping is told as the input cut
// short (mapped_inputs_guarded); else read only, never mapped.
vips::VSource source_of(const Input& in) {
    if (mapped_inputs_guarded()) return vips::VSource::new_from_descriptor(in.fd());
    VipsSourceCustom* custom = vips_source_custom_new();
    void* fd = reinterpret_cast<void*>(intptr_t(in.fd()));
    g_signal_connect(custom, "read", G_CALLBACK(source_read), fd);
    g_signal_connect(custom, "seek", G_CALLBACK(source_seek), fd);
    return vips::VSource(VIPS_SOURCE(custom));
}

} // namespace

// Any other picture, read from top to bottom once, in one of the formats
// above by its content; a file cut short is an error, not a picture with
// black at its end. A picture its camera marked as turned is turned upright.
// With a box (--fit, --thumbnail) it is shrunk as it loads where its format
// can (libvips's thumbnail path, which also turns it after shrinking).
Loaded load_picture(const fs::path& path, const Input& in, const LoadRequest& r, bool for_viewer) {
    vips::VSource source = source_of(in);
    const Format* format = format_of(source.get_source());
    if (!format) {
        std::string kind = kind_of(in.fd());
        fail(path, (kind.empty() ? "not a picture in a format q0conv reads" : kind + ", not read") +
                       " (it reads " + listed(read_and_q0()) + ")");
    }
    refuse_costly_structure(path, in, format->name, r.pad);
    // A JPEG's markers are kept as its header is read, before its size is
    // known: counted, and refused when they alone take more, before that.
    const uint64_t markers = strcmp(format->name, "JPEG") == 0 ? 2 * jpeg_marker_bytes(in) : 0;
    if (kBaseMemory + markers > r.budget)
        fail(path, "its metadata (markers) take about " + mib(markers) + ", more than the " +
                       mib(r.budget) + " q0conv may use (--max-memory raises the limit)");
    vips::VImage header;
    try {
        // By the loader that took it, not by libvips's search again.
        vips::VImage::call(format->loader, vips::VImage::option()
                                               ->set("source", source)
                                               ->set("out", &header)
                                               ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                               ->set("fail_on", r.pad ? VIPS_FAIL_ON_NONE
                                                                      : VIPS_FAIL_ON_TRUNCATED));
    } catch (const vips::VError&) {
        fail(path, std::string("not a readable ") + format->name + " picture: " + vips_reason());
    }
    const int w = header.width(), h = header.height();
    if (format->held == picture_formats::Held::Words && !r.pad &&
        pnm_cut_short(in, uint64_t(w), uint64_t(h), uint64_t(header.bands())))
        fail(path, "cut short: it holds fewer than its " + std::to_string(w) + " x " +
                       std::to_string(h) + " pixels (--pad converts what it holds)");
    if (header.get_typeof(VIPS_META_ICC_NAME)) {
        size_t size = 0;
        const void* profile = header.get_blob(VIPS_META_ICC_NAME, &size);
        refuse_costly_profile(path, static_cast<const unsigned char*>(profile), size);
    }
    const int orientation = header.get_typeof(VIPS_META_ORIENTATION)
                                ? std::clamp(header.get_int(VIPS_META_ORIENTATION), 1, 8)
                                : 1;
    const bool turned = orientation > 1;
    const bool sideways = orientation >= 5;
    const int shown_w = sideways ? h : w, shown_h = sideways ? w : h;
    const uint64_t bpp = uint64_t(header.bands()) * bytes_per_sample(header.format());
    const Box box = r.box;
    auto [ow, oh] = fitted(shown_w, shown_h, box);
    const bool shrink = ow < shown_w || oh < shown_h;
    if (for_viewer) refuse_unviewable(path, ow, oh);

    // The decoded size: a format that shrinks as it decodes does so by up to
    // its factor (JPEG by 2, 4 or 8), to no less than the box.
    uint64_t factor = 1;
    if (shrink)
        while (factor * 2 <= uint64_t(format->shrink_on_load) &&
               uint64_t(shown_w) / (factor * 2) >= uint64_t(ow) &&
               uint64_t(shown_h) / (factor * 2) >= uint64_t(oh))
            factor *= 2;
    const uint64_t dw = (uint64_t(w) + factor - 1) / factor;
    const uint64_t dh = (uint64_t(h) + factor - 1) / factor;
    uint64_t need = streamed_memory(dw, dh, bpp, sideways ? ow : oh);
    need +=
        frame_held(format->held, {&in, uint64_t(w), uint64_t(h), dw, dh, uint64_t(header.bands()),
                                  uint64_t(bytes_per_sample(header.format()))});
    need += markers;
    if (format->held == picture_formats::Held::Strips) {
        std::string error;
        const std::optional<uint64_t> held =
            tiff_held(in, bpp, r.budget - std::min(need, r.budget), shrink, &error);
        if (!held) fail(path, "not a readable TIFF picture: " + reason_in(error));
        need += *held;
    }
    if (header.get_typeof("interlaced") && header.get_int("interlaced"))
        need += uint64_t(w) * uint64_t(h) * uint64_t(header.bands()) *
                uint64_t(std::max(format->interlaced_bytes, bytes_per_sample(header.format())));
    // Turned without a box: the whole picture, to turn it.
    if (turned && !shrink) need += dw * dh * bpp;
    if (turned && shrink) need += uint64_t(ow) * uint64_t(oh) * std::max<uint64_t>(bpp, 4);
    if (need > r.budget)
        refuse_memory(path, w, h, need, r.budget, !shrink && format->shrink_on_load > 1);
    refuse_beyond_bound(path, w, h, r.bound);

    if (shrink) {
        header = vips::VImage();
        if (lseek(in.fd(), 0, SEEK_SET) != 0)
            fail(path, std::string("cannot be read: ") + strerror(errno));
        vips::VSource again = source_of(in);
        vips::VImage t;
        try {
            t = vips::VImage::thumbnail_source(
                again, ow,
                vips::VImage::option()
                    ->set("height", oh)
                    ->set("size", VIPS_SIZE_DOWN)
                    ->set("option_string", r.pad ? "fail_on=none" : "fail_on=truncated"));
        } catch (const vips::VError&) {
            fail(path,
                 std::string("not a readable ") + format->name + " picture: " + vips_reason());
        }
        return {t, ow, oh};
    }
    if (turned) return {header.copy_memory().autorot(), ow, oh};
    return {header, ow, oh};
}

// 8-bit sRGB, three bands, no transparency: what a .Q0 file holds. Colour
// profiles go to sRGB; 16-bit samples keep their high bytes; grey and
// palette pictures become RGB; transparent parts are laid on the background.
vips::VImage to_rgb8(vips::VImage in, const double background[3]) {
    if (in.get_typeof(VIPS_META_ICC_NAME)) {
        try {
            in = in.icc_transform("srgb", vips::VImage::option()
                                              ->set("embedded", true)
                                              ->set("intent", VIPS_INTENT_PERCEPTUAL));
        } catch (const vips::VError&) {
            clear_vips_error(); // a profile lcms cannot use: taken as sRGB
        }
    }
    if (in.interpretation() != VIPS_INTERPRETATION_sRGB || in.format() != VIPS_FORMAT_UCHAR)
        in = in.colourspace(VIPS_INTERPRETATION_sRGB);
    if (in.has_alpha()) {
        std::vector<double> bg(background, background + 3);
        in = in.flatten(vips::VImage::option()->set("background", bg));
    }
    if (in.bands() == 1) in = in.bandjoin({in, in});
    if (in.bands() > 3) in = in.extract_band(0, vips::VImage::option()->set("n", 3));
    if (in.format() != VIPS_FORMAT_UCHAR) in = in.cast(VIPS_FORMAT_UCHAR);
    return in;
}

// Shrunk to the size it takes in the box (fitted), exactly: libvips's
// thumbnail path may have rounded a pixel otherwise.
vips::VImage fit(vips::VImage in, int w, int h) {
    if (w == in.width() && h == in.height()) return in;
    return in.resize(double(w) / in.width(),
                     vips::VImage::option()->set("vscale", double(h) / in.height()));
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

// libvips writes into the pending file through these, so a failed write is
// told from a failed read by its own errno.
gint64 target_write(VipsTargetCustom*, const void* data, gint64 length, Pending* file) {
    if (input_cut_short()) return -1;
    return file->write_all(data, size_t(length)) ? length : -1;
}

gint64 target_read(VipsTargetCustom*, void* data, gint64 length, Pending* file) {
    ssize_t n = read(file->fd(), data, size_t(length));
    return n < 0 ? -1 : n;
}

gint64 target_seek(VipsTargetCustom*, gint64 offset, int whence, Pending* file) {
    return lseek(file->fd(), off_t(offset), whence);
}

int target_end(VipsTargetCustom*, Pending*) {
    return 0;
}

int q0_write_rows(VipsRegion* region, VipsRect* area, void* a) {
    Pending* file = static_cast<Pending*>(a);
    const size_t bytes = size_t(area->width) * 3;
    if (input_cut_short()) return -1;
    for (int y = area->top; y < area->top + area->height; ++y)
        if (!file->write_all(VIPS_REGION_ADDR(region, area->left, y), bytes)) {
            vips_error("q0conv", "write failed");
            return -1;
        }
    return 0;
}

// The failure of a write that libvips ran: the output's when a write to it
// failed, else the input's (its pixels are read as the output is written).
[[noreturn]] void fail_writing(const Pending& file, const fs::path& input) {
    if (file.write_error()) {
        clear_vips_error();
        file.fail_write();
    }
    refuse_cut_short(input);
    fail(input, "damaged or cut short: " + vips_reason() + " (" + shown(file.final_path()) +
                    " not written)");
}

} // namespace

void write_q0(vips::VImage image, const fs::path& out, const fs::path& input) {
    Pending pixels(out, ""), fal(header_written(out), "");
    watch(image);
    if (vips_sink_disc(image.get_image(), q0_write_rows, &pixels)) fail_writing(pixels, input);
    refuse_cut_short(input);
    pixels.finish();
    fal.write(fal_text(image.width(), image.height()));
    fal.finish();
    Pending::put_in_place({&pixels, &fal});
}

namespace {

// The format q0conv writes whose writer libvips picks for the extension, or
// nullptr.
const Format* written_as(const std::string& extension) {
    const char* saver = vips_foreign_find_save_target(extension.c_str());
    clear_vips_error();
    for (const Format& f : kFormats)
        for (const char* s : f.savers)
            if (saver && s && strcmp(saver, s) == 0) return &f;
    return nullptr;
}

} // namespace

void refuse_unwritten(const fs::path& out, const std::string& extension) {
    // Only letters and digits reach libvips, which parses what follows the
    // dot as options too (and misreads unbalanced quotes).
    if (extension.size() < 2 || !plain_word(extension.substr(1)))
        fail(out, "no picture format has the extension " + shown(extension) +
                      (extension.find_first_of("[]") != std::string::npos
                           ? " (q0conv takes save options only in --save-options)"
                           : ""));
    if (!written_as(extension)) load_modules();
    if (written_as(extension)) return;
    std::vector<std::string> names = formats_written();
    names.push_back(".Q0");
    fail(out, "q0conv writes no picture format with the extension " + shown(extension) +
                  " (it writes " + listed(names) + ")");
}

// Any other format, by the name's extension (or PNG); the --save-options
// with it.
void write_picture(vips::VImage image, const fs::path& out, const std::string& extension,
                   const std::string& save_options, const fs::path& input) {
    refuse_unwritten(out, extension);
    std::string suffix = extension + (save_options.empty() ? "" : "[" + save_options + "]");
    const char* saver = vips_foreign_find_save_target(suffix.c_str());
    if (!saver) {
        clear_vips_error();
        fail(out, "no picture format q0conv writes has the extension " + shown(extension));
    }
    const SaveOptions checked(save_options, saver, out);
    if (!save_options.empty()) suffix = extension + "[" + checked.text() + "]";
    // The options tried on a pixel first: a bad one is the user's, before
    // any picture is read.
    if (!save_options.empty()) {
        try {
            vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3))
                .cast(VIPS_FORMAT_UCHAR)
                .write_to_target(suffix.c_str(), vips::VTarget::new_to_memory());
        } catch (const vips::VError&) {
            fail(out, "--save-options " + shown(save_options) + ": " + vips_reason());
        }
    }
    Pending file(out, extension);
    VipsTargetCustom* custom = vips_target_custom_new();
    g_signal_connect(custom, "write", G_CALLBACK(target_write), &file);
    g_signal_connect(custom, "read", G_CALLBACK(target_read), &file);
    g_signal_connect(custom, "seek", G_CALLBACK(target_seek), &file);
    g_signal_connect(custom, "end", G_CALLBACK(target_end), &file);
    vips::VTarget target(VIPS_TARGET(custom));
    watch(image);
    try {
        image.write_to_target(suffix.c_str(), target);
    } catch (const vips::VError&) {
        fail_writing(file, input);
    }
    refuse_cut_short(input);
    target = vips::VTarget(nullptr);
    file.finish();
    Pending::put_in_place({&file});
}

bool start_libvips(std::string* reason) {
    if (!getenv("VIPSHOME")) { // else the user's own libvips, with its modules
        setenv("VIPSHOME", "/dev/null", 1);
        modules_deferred = true;
    }
    int failed = VIPS_INIT("q0conv");
    if (modules_deferred) unsetenv("VIPSHOME");
    if (failed) {
        *reason = vips_reason();
        return false;
    }
    block_untrusted();
    // One worker: a picture is read once from top to bottom and its decoder
    // runs on one thread anyway; with more, libvips could lose a read error
    // (a file cut short) met by one worker and report the picture written.
    vips_concurrency_set(1);
    // No operation's result is kept for a later one: a file read again is
    // read afresh, and the memory stays the conversion's own.
    vips_cache_set_max(0);
    return true;
}

} // namespace q0conv
