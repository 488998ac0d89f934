// q0conv: converts between the viewer's .Q0 pictures and the host's picture
// files (everything libvips reads and writes: PNG, JPEG, WebP, TIFF, GIF,
// PPM, ...).
//
// A .Q0 file is the picture's pixels and nothing else: three bytes a pixel
// (red, green, blue), rows from the top, no header and no padding. Its size
// is in the .FAL header beside it, a text file of two CR LF lines: "F_ALL",
// then "W H". The viewer takes at most 10,240 pixels a row (its line buffer)
// and 32,767 rows (a 16-bit count).
//
// Pictures stream through libvips a strip at a time, so a picture of the
// viewer's full height takes little memory. Every output is written under a
// temporary name in its own directory and renamed into place when it is
// complete: a failed conversion leaves nothing behind.
//
//   q0conv [options] INPUT OUTPUT
//   q0conv [options] --to FORMAT INPUT...
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef Q0CONV_VIPS_MODULES
#define Q0CONV_VIPS_MODULES "/usr/lib/vips-modules"
#endif
#ifndef MIRAVU_VERSION
#define MIRAVU_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kMaxWidth = 10240; // the viewer's 30,720-byte line buffer
constexpr int kMaxHeight = 32767;

constexpr const char* kUsage =
    "usage: q0conv [options] INPUT OUTPUT\n"
    "       q0conv [options] --to FORMAT INPUT...\n"
    "\n"
    "Converts between .Q0 pictures (R, G, B bytes, rows top to bottom, the size\n"
    "in a .FAL header beside them) and picture files: PNG, JPEG, WebP, TIFF, GIF,\n"
    "PPM, ... (the format by the name's extension). A .Q0 output gets its .FAL.\n"
    "\n"
    "options:\n"
    "  --to FORMAT         convert every INPUT to FORMAT (q0, png, jpg, ...),\n"
    "                      each beside its input\n"
    "  -d DIR              with --to: write into DIR instead\n"
    "  -x W, -y H          the size of a .Q0 input that has no .FAL header\n"
    "  --fit WxH           shrink (never enlarge) to fit W x H, keeping the aspect\n"
    "  --background RRGGBB the colour under transparent parts (default 000000)\n"
    "  --pad               a .Q0 input shorter than its size: missing rows black\n"
    "  -q                  quiet: no progress bar\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done, 1 a file could not be converted (the message names it),\n"
    "2 bad usage\n";

struct Options {
    int width = 0, height = 0; // -x, -y
    int fit_width = 0, fit_height = 0;
    double background[3] = {0, 0, 0};
    bool pad = false;
    bool quiet = false;
    std::string to; // --to, lower case, without a dot
    std::string dir;
};

// A conversion that failed; the message names the file.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& file, const std::string& what) {
    throw Failure{file + ": " + what};
}

// The first line of libvips's error text, without its trailing newline.
std::string vips_reason(const vips::VError& e) {
    std::string s = e.what();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_q0(const fs::path& p) {
    return lower(p.extension().string()) == ".q0";
}

// The header beside a .Q0 file: the same name with .FAL in the case of the
// picture's own extension (PIC.Q0 -> PIC.FAL, pic.q0 -> pic.fal).
fs::path header_for(const fs::path& q0) {
    fs::path h = q0;
    return h.replace_extension(q0.extension() == ".q0" ? ".fal" : ".FAL");
}

// The header of an existing .Q0 file, found as the viewer finds it: by its
// name without regard to letter case.
std::optional<fs::path> find_header(const fs::path& q0) {
    fs::path want = header_for(q0);
    std::error_code ec;
    if (fs::exists(want, ec)) return want;
    fs::path dir = want.parent_path().empty() ? fs::path(".") : want.parent_path();
    std::string name = lower(want.filename().string());
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (lower(entry.path().filename().string()) == name) return entry.path();
    return std::nullopt;
}

// Reads the header as the viewer does: line 1 begins with F_ALL in either
// case, line 2 holds the width and the height. A value that is missing or
// 0 or less is left as it was.
void read_header(const fs::path& path, int* width, int* height) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return;
    char line[256];
    if (fgets(line, sizeof line, f) && strncasecmp(line, "F_ALL", 5) == 0 &&
        fgets(line, sizeof line, f)) {
        int w = 0, h = 0;
        int n = sscanf(line, "%d %d", &w, &h);
        if (n >= 1 && w > 0) *width = w;
        if (n >= 2 && h > 0) *height = h;
    }
    fclose(f);
}

// A .Q0 input: its size from its header, else from -x and -y; the file must
// hold exactly that many pixels (or fewer, with --pad).
vips::VImage load_q0(const fs::path& path, const Options& o) {
    int width = 0, height = 0;
    std::optional<fs::path> header = find_header(path);
    if (header) read_header(*header, &width, &height);
    if (width <= 0) width = o.width;
    if (height <= 0) height = o.height;
    if (width <= 0 || height <= 0)
        fail(path, header ? header->string() + " gives no size; give it with -x W -y H"
                          : "no .FAL header beside it; give its size with -x W -y H");
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fail(path, strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
    const uint64_t row_bytes = uint64_t(width) * 3;
    const uint64_t want = row_bytes * uint64_t(height);
    const uint64_t have = uint64_t(st.st_size);
    if (have != want && !(o.pad && have < want))
        fail(path, std::to_string(have) + " bytes, but " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels take " + std::to_string(want) +
                       (have < want ? " (--pad fills the missing rows black)" : ""));
    const int rows = static_cast<int>(have / row_bytes); // a partial last row is dropped
    if (rows == 0)
        return vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    vips::VImage in = vips::VImage::rawload(path.c_str(), width, rows, 3,
                                            vips::VImage::option()
                                                ->set("interpretation", VIPS_INTERPRETATION_sRGB)
                                                ->set("format", VIPS_FORMAT_UCHAR));
    if (rows == height) return in;
    return in.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_BLACK));
}

// libvips loads its format modules (HEIF, JPEG XL, PDF, ImageMagick's
// formats, ...) as it starts, and with them some sixty more shared
// libraries: most of a short conversion's time. Here they are loaded only
// for a picture that libvips's own formats do not take. (libvips finds them
// under VIPSHOME when that is set; pointed at nothing while it starts, it
// finds none.)
bool modules_deferred = false;

void defer_modules() {
    if (getenv("VIPSHOME")) return; // the user's own libvips
    setenv("VIPSHOME", "/dev/null", 1);
    modules_deferred = true;
}

void load_modules() {
    if (!modules_deferred) return;
    modules_deferred = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Q0CONV_VIPS_MODULES, ec)) {
        if (entry.path().extension() != ".so") continue;
        // Opening a module registers its formats.
        if (GModule* m = g_module_open(entry.path().c_str(), G_MODULE_BIND_LAZY))
            g_module_make_resident(m);
    }
}

// Any other picture, read from top to bottom once; a file cut short is an
// error, not a picture with black at its end. A picture its camera marked
// as turned is turned upright, which needs the whole of it.
vips::VImage load_picture(const fs::path& path) {
    if (!vips_foreign_find_load(path.c_str())) {
        vips_error_clear();
        load_modules();
    }
    vips::VImage in =
        vips::VImage::new_from_file(path.c_str(), vips::VImage::option()
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    if (in.get_typeof(VIPS_META_ORIENTATION) && in.get_int(VIPS_META_ORIENTATION) > 1)
        in = vips::VImage::new_from_file(
                 path.c_str(), vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED))
                 .autorot();
    return in;
}

// 8-bit sRGB, three bands, no transparency: what a .Q0 file holds. Colour
// profiles go to sRGB; 16-bit samples keep their high bytes; grey and
// palette pictures become RGB; transparent parts are laid on the background.
vips::VImage to_rgb8(vips::VImage in, const Options& o) {
    if (in.get_typeof(VIPS_META_ICC_NAME)) {
        try {
            in = in.icc_transform("srgb", vips::VImage::option()
                                              ->set("embedded", true)
                                              ->set("intent", VIPS_INTENT_PERCEPTUAL));
        } catch (const vips::VError&) {
            vips_error_clear(); // a profile lcms cannot use: taken as sRGB
        }
    }
    if (in.interpretation() != VIPS_INTERPRETATION_sRGB || in.format() != VIPS_FORMAT_UCHAR)
        in = in.colourspace(VIPS_INTERPRETATION_sRGB);
    if (in.has_alpha()) {
        std::vector<double> bg(o.background, o.background + 3);
        in = in.flatten(vips::VImage::option()->set("background", bg));
    }
    if (in.bands() == 1) in = in.bandjoin({in, in});
    if (in.bands() > 3) in = in.extract_band(0, vips::VImage::option()->set("n", 3));
    if (in.format() != VIPS_FORMAT_UCHAR) in = in.cast(VIPS_FORMAT_UCHAR);
    return in;
}

// --fit: shrunk, never enlarged, to fit the box with the aspect kept.
vips::VImage fit(vips::VImage in, const Options& o) {
    if (o.fit_width <= 0 || (in.width() <= o.fit_width && in.height() <= o.fit_height)) return in;
    double scale = std::min(double(o.fit_width) / in.width(), double(o.fit_height) / in.height());
    int w = std::clamp(int(in.width() * scale + 0.5), 1, o.fit_width);
    int h = std::clamp(int(in.height() * scale + 0.5), 1, o.fit_height);
    return in.resize(double(w) / in.width(),
                     vips::VImage::option()->set("vscale", double(h) / in.height()));
}

// A file being written under a temporary name beside its final one; removed
// unless it was put in place.
class Pending {
  public:
    Pending(const fs::path& final_path, const std::string& suffix) : final_(final_path) {
        fs::path dir = final_.parent_path();
        std::string pattern =
            (dir / ("." + final_.filename().string() + ".XXXXXX")).string() + suffix;
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = mkstemps(name.data(), static_cast<int>(suffix.size()));
        if (fd_ < 0) fail(final_, std::string("cannot write here: ") + strerror(errno));
        temp_ = name.data();
        // mkstemps makes the file private; the result gets the usual mode.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    ~Pending() {
        if (fd_ >= 0) close(fd_);
        if (!done_) unlink(temp_.c_str());
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    int fd() const { return fd_; }
    const std::string& temp() const { return temp_; }
    void write(const std::string& bytes) {
        if (::write(fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            fail(final_, strerror(errno));
    }
    void finish() {
        if (close(fd_) != 0) {
            fd_ = -1;
            fail(final_, strerror(errno));
        }
        fd_ = -1;
    }
    void put_in_place() {
        if (rename(temp_.c_str(), final_.c_str()) != 0) fail(final_, strerror(errno));
        done_ = true;
    }

  private:
    fs::path final_;
    std::string temp_;
    int fd_ = -1;
    bool done_ = false;
};

// The progress bar on standard error, when it is a terminal.
struct Progress {
    bool shown = false;
    size_t index = 0, count = 0;
    std::string name;
    int last = -1;

    void draw(int percent) {
        if (!shown || percent == last) return;
        last = percent;
        constexpr int kWidth = 30;
        int filled = percent * kWidth / 100;
        std::string bar(size_t(filled), '#');
        bar.append(size_t(kWidth - filled), '.');
        fprintf(stderr, "\r\033[K[%s] %3d%%", bar.c_str(), percent);
        if (count > 1) fprintf(stderr, "  %zu/%zu", index + 1, count);
        fprintf(stderr, "  %s", name.c_str());
        fflush(stderr);
    }
    void clear() {
        if (shown && last >= 0) fputs("\r\033[K", stderr);
        last = -1;
    }
};

Progress progress;

// libvips's warnings (a damaged but readable picture), naming the picture.
void on_warning(const char*, GLogLevelFlags, const char* message, void* quiet) {
    if (*static_cast<bool*>(quiet)) return;
    progress.clear();
    fprintf(stderr, "q0conv: %s: %s\n", progress.name.c_str(), message);
}

void on_eval(VipsImage*, VipsProgress* p, void*) {
    progress.draw(p->percent);
}

// Sends the image's progress to the bar while it is written.
void watch(vips::VImage& image) {
    if (!progress.shown) return;
    vips_image_set_progress(image.get_image(), TRUE);
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(on_eval), nullptr);
}

void refuse_unviewable(const fs::path& input, const vips::VImage& image) {
    if (image.width() <= kMaxWidth && image.height() <= kMaxHeight) return;
    fail(input, std::to_string(image.width()) + " x " + std::to_string(image.height()) +
                    " pixels: the viewer takes at most " + std::to_string(kMaxWidth) +
                    " pixels a row and " + std::to_string(kMaxHeight) +
                    " rows (--fit shrinks it to fit)");
}

void write_q0(vips::VImage image, const fs::path& out) {
    const fs::path header = header_for(out);
    Pending pixels(out, ""), fal(header, "");
    watch(image);
    image.rawsave_fd(pixels.fd());
    pixels.finish();
    fal.write("F_ALL\r\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) +
              "\r\n");
    fal.finish();
    pixels.put_in_place();
    fal.put_in_place();
}

// Any other format, by the name's extension; save options may follow in
// brackets as libvips takes them (pic.png[compression=9]).
void write_picture(vips::VImage image, const fs::path& out_with_options) {
    std::string name = out_with_options.string(), options;
    if (!name.empty() && name.back() == ']') {
        size_t open = name.rfind('[');
        if (open != std::string::npos) {
            options = name.substr(open);
            name.resize(open);
        }
    }
    const fs::path out = name;
    if (out.extension().empty()) fail(out, "no extension to tell the format by");
    if (!vips_foreign_find_save(name.c_str())) {
        vips_error_clear();
        load_modules();
    }
    if (!vips_foreign_find_save(name.c_str())) {
        vips_error_clear();
        fail(out, "libvips cannot write " + out.extension().string() + " files");
    }
    Pending file(out, out.extension().string());
    file.finish(); // libvips opens the file by its name
    watch(image);
    image.write_to_file((file.temp() + options).c_str());
    file.put_in_place();
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

void convert(const fs::path& input, const fs::path& output, const Options& o) {
    if (!fs::exists(input)) fail(input, "no such file");
    if (same_file(input, output) || (is_q0(output) && (same_file(input, header_for(output)))))
        fail(input, "the output would overwrite the input");
    if (fs::is_directory(output)) fail(output, "is a directory (--to FORMAT -d DIR writes there)");
    vips::VImage image;
    try {
        image = is_q0(input) ? load_q0(input, o) : load_picture(input);
        image = fit(to_rgb8(image, o), o);
    } catch (const vips::VError& e) {
        fail(input, vips_reason(e));
    }
    // The pixels are read while the output is written: a failure here is
    // mostly the input's, and may be the output's (a full disk).
    try {
        if (is_q0(output)) {
            refuse_unviewable(input, image);
            write_q0(image, output);
        } else {
            write_picture(image, output);
        }
    } catch (const vips::VError& e) {
        fail(input, vips_reason(e) + " (" + output.string() + " not written)");
    }
}

// --to: the output's name beside the input or in -d DIR.
fs::path output_for(const fs::path& input, const Options& o) {
    fs::path name = input.filename();
    name.replace_extension(o.to == "q0" ? ".Q0" : "." + o.to);
    return (o.dir.empty() ? input.parent_path() : fs::path(o.dir)) / name;
}

int usage_error(const std::string& message) {
    fprintf(stderr, "q0conv: %s\n(q0conv --help shows the options)\n", message.c_str());
    return 2;
}

bool parse_size(const char* s, int* w, int* h) {
    char x = 0, rest = 0;
    return sscanf(s, "%d%c%d%c", w, &x, h, &rest) == 3 && (x == 'x' || x == 'X') && *w > 0 &&
           *h > 0;
}

bool parse_number(const char* s, int* v) {
    char rest = 0;
    return sscanf(s, "%d%c", v, &rest) == 1 && *v > 0;
}

bool parse_colour(const char* s, double rgb[3]) {
    if (*s == '#') ++s;
    if (strlen(s) != 6 || strspn(s, "0123456789abcdefABCDEF") != 6) return false;
    unsigned long v = strtoul(s, nullptr, 16);
    rgb[0] = double((v >> 16) & 0xff);
    rgb[1] = double((v >> 8) & 0xff);
    rgb[2] = double(v & 0xff);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> inputs;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            inputs.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            printf("q0conv (MIRAVU) %s\nlibvips %s\n", MIRAVU_VERSION, vips_version_string());
            return 0;
        } else if (a == "-q") {
            o.quiet = true;
        } else if (a == "--pad") {
            o.pad = true;
        } else if (a == "-x" || a == "-y") {
            const char* v = value();
            if (!v || !parse_number(v, a == "-x" ? &o.width : &o.height))
                return usage_error(a + " takes a number of pixels greater than 0");
        } else if (a == "--fit") {
            const char* v = value();
            if (!v || !parse_size(v, &o.fit_width, &o.fit_height))
                return usage_error("--fit takes a size WxH, such as 1280x4000");
        } else if (a == "--background") {
            const char* v = value();
            if (!v || !parse_colour(v, o.background))
                return usage_error("--background takes a colour RRGGBB, such as ffffff");
        } else if (a == "--to") {
            const char* v = value();
            if (!v || !*v) return usage_error("--to takes a format: q0, png, jpg, ...");
            o.to = lower(v[0] == '.' ? v + 1 : v);
        } else if (a == "-d") {
            const char* v = value();
            if (!v || !*v) return usage_error("-d takes a directory");
            o.dir = v;
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    if (o.to.empty()) {
        if (!o.dir.empty()) return usage_error("-d goes with --to FORMAT");
        if (inputs.size() != 2)
            return usage_error(inputs.empty() ? "no pictures given"
                                              : "give INPUT and OUTPUT, or --to FORMAT INPUT...");
    } else if (inputs.empty()) {
        return usage_error("no pictures given");
    }
    if (!o.dir.empty() && !fs::is_directory(o.dir)) {
        fprintf(stderr, "q0conv: %s: no such directory\n", o.dir.c_str());
        return 1;
    }

    defer_modules();
    if (VIPS_INIT(argv[0])) {
        fprintf(stderr, "q0conv: libvips would not start: %s\n", vips_error_buffer());
        return 1;
    }
    if (modules_deferred) unsetenv("VIPSHOME");
    // One worker: a picture is read once from top to bottom and its decoder
    // runs on one thread anyway; with more, libvips could lose a read error
    // (a file cut short) met by one worker and report the picture written.
    vips_concurrency_set(1);
    progress.shown = !o.quiet && isatty(2);
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, on_warning, &o.quiet);

    std::vector<std::pair<fs::path, fs::path>> jobs;
    if (o.to.empty())
        jobs.emplace_back(inputs[0], inputs[1]);
    else
        for (const std::string& in : inputs) jobs.emplace_back(in, output_for(in, o));

    int status = 0;
    progress.count = jobs.size();
    for (size_t i = 0; i < jobs.size(); ++i) {
        progress.index = i;
        progress.name = jobs[i].first.string();
        // Each file shows on the bar from its start to its end: libvips
        // reports its progress only as time passes, and a small picture is
        // done before.
        progress.draw(0);
        try {
            convert(jobs[i].first, jobs[i].second, o);
            progress.draw(100);
            progress.clear();
        } catch (const Failure& f) {
            progress.clear();
            fprintf(stderr, "q0conv: %s\n", f.message.c_str());
            status = 1;
        } catch (const fs::filesystem_error& e) {
            progress.clear();
            fprintf(stderr, "q0conv: %s: %s\n", e.path1().c_str(), e.code().message().c_str());
            status = 1;
        }
        vips_error_clear();
    }
    vips_shutdown();
    return status;
}
