// q0conv's run: converts between the viewer's .Q0 pictures and the host's
// picture files (PNG, JPEG, WebP, TIFF, GIF, HEIF/AVIF, JPEG XL, JPEG 2000,
// PPM/PNM read; everything libvips writes written).
//
// A .Q0 file is the picture's pixels and nothing else: three bytes a pixel
// (red, green, blue), rows from the top, no header and no padding. Its size
// is in the .FAL header beside it, a text file of two CR LF lines: "F_ALL",
// then "W H". The viewer takes at most 10,240 pixels a row (its line buffer)
// and 32,767 rows (a 16-bit count); the board shows 1,280 columns.
//
// Pictures come from anywhere (the thumbnailer runs on every download), so:
// an input is a plain file name, opened once, a regular file, and read by
// its content only through the raster formats listed below; a picture is
// shrunk as it loads where its format allows, and one that cannot be
// converted within the memory budget is refused before it is decoded.
// Pictures stream through libvips a strip at a time. Every output is written
// under a temporary name in its own directory and renamed into place when
// it is complete: a failed or interrupted conversion leaves nothing behind.
#include "tools/q0conv_run.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef Q0CONV_VIPS_MODULES
#define Q0CONV_VIPS_MODULES "/usr/lib/vips-modules"
#endif
#ifndef MIRAVU_VERSION
#define MIRAVU_VERSION "unknown"
#endif

namespace q0conv {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxWidth = 10240; // the viewer's 30,720-byte line buffer
constexpr int kMaxHeight = 32767;
constexpr int kBoardWidth = 1280;
constexpr int64_t kMaxSide = VIPS_MAX_COORD; // the largest side libvips takes
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kDefaultBudget = 512 * kMiB;

constexpr const char* kUsage =
    "usage: q0conv [options] INPUT OUTPUT\n"
    "       q0conv [options] --to FORMAT INPUT...\n"
    "       q0conv [options] --thumbnail N INPUT OUTPUT.png\n"
    "\n"
    "Converts between .Q0 pictures (R, G, B bytes, rows top to bottom, the size\n"
    "in a .FAL header beside them) and picture files. Reads PNG, JPEG, WebP, TIFF,\n"
    "GIF, HEIF/AVIF, JPEG XL, JPEG 2000 and PPM/PNM (by their content); writes\n"
    "every format libvips writes (by the output name's extension). A .Q0 output\n"
    "gets its .FAL. Names are plain file names: save options go in --save-options.\n"
    "\n"
    "options:\n"
    "  --to FORMAT         convert every INPUT to FORMAT (q0, png, jpg, ...),\n"
    "                      each beside its input\n"
    "  -d DIR              with --to: write into DIR instead (made when missing)\n"
    "  -x W, -y H          the size of a .Q0 input that has no .FAL header\n"
    "  --fit WxH           shrink (never enlarge) to fit W x H, keeping the aspect\n"
    "                      (--fit 640x400: the board's screen; --fit 1280x32767:\n"
    "                      the board's full width)\n"
    "  --thumbnail N       a PNG whose longer side is N (never enlarged)\n"
    "  --background RRGGBB the colour under transparent parts (default 000000)\n"
    "  --pad               a .Q0 input shorter than its size: missing rows black\n"
    "  --save-options OPTS libvips's save options for the outputs, such as Q=90\n"
    "                      or compression=9,strip\n"
    "  --max-memory SIZE   the memory q0conv may use (default 512M; K, M, G)\n"
    "  -q, --quiet         no progress bar, notes or warnings\n"
    "  --help, --version\n"
    "Options take their values as -x800 or -x 800, --fit=WxH or --fit WxH.\n"
    "\n"
    "exit status: 0 done, 1 a file could not be converted (the message names it),\n"
    "2 bad usage\n";

struct Options {
    int width = 0, height = 0; // -x, -y
    int fit_width = 0, fit_height = 0;
    int thumbnail = 0;
    double background[3] = {0, 0, 0};
    bool pad = false;
    bool quiet = false;
    std::string to; // --to, lower case, without a dot
    std::string dir;
    std::string save_options;
    uint64_t max_memory = kDefaultBudget;
};

// A conversion that failed; the message names the file.
struct Failure {
    std::string message;
};

// A name or a library's text as it is shown in a message: control bytes
// escaped, so a file name cannot move the terminal's cursor or break the
// message's line.
std::string shown(std::string_view s) {
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            r += esc;
        } else {
            r += char(c);
        }
    }
    return r;
}

std::string shown(const std::string& s) {
    return shown(std::string_view(s));
}

std::string shown(const char* s) {
    return shown(std::string_view(s));
}

std::string shown(const fs::path& p) {
    return shown(std::string_view(p.native()));
}

[[noreturn]] void fail(const fs::path& file, const std::string& what) {
    throw Failure{shown(file) + ": " + what};
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string mib(uint64_t bytes) {
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// ---------------------------------------------------------------------------
// The run's context: where messages go, what a library warning is about.

struct Context {
    FILE* err = stderr;
    bool quiet = false;
    std::string name; // the picture being converted, as shown
    // Its warnings, told when it is converted (a failure's one line says
    // what went wrong instead).
    std::vector<std::string> warnings;
    // The progress bar on standard error, when it is a terminal.
    bool bar = false;
    size_t index = 0, count = 0;
    int last = -1;
};

Context* current = nullptr;

void draw_progress(int percent) {
    Context& c = *current;
    if (!c.bar || percent == c.last) return;
    c.last = percent;
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::string bar(size_t(filled), '#');
    bar.append(size_t(kWidth - filled), '.');
    fprintf(c.err, "\r\033[K[%s] %3d%%", bar.c_str(), percent);
    if (c.count > 1) fprintf(c.err, "  %zu/%zu", c.index + 1, c.count);
    fprintf(c.err, "  %s", c.name.c_str());
    fflush(c.err);
}

void clear_progress() {
    Context& c = *current;
    if (c.bar && c.last >= 0) fputs("\r\033[K", c.err);
    c.last = -1;
}

// One line on standard error, the progress bar out of its way.
void say(const std::string& line) {
    clear_progress();
    fprintf(current->err, "q0conv: %s\n", line.c_str());
    fflush(current->err);
}

// A library's warning (libvips's on a damaged but readable picture, GLib's):
// one line naming the picture, or nothing with -q.
void on_log(const char*, GLogLevelFlags level, const char* message, void*) {
    const int serious = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL;
    if (!current || !(level & (serious | G_LOG_LEVEL_WARNING)) ||
        (current->quiet && !(level & serious)))
        return; // libvips's information and debugging lines are not for users
    std::string text = shown(message ? message : "");
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (current->name.empty()) {
        say(text);
        return;
    }
    std::vector<std::string>& w = current->warnings;
    text = current->name + ": " + text;
    if (std::find(w.begin(), w.end(), text) == w.end()) w.push_back(text);
}

GLogWriterOutput on_structured_log(GLogLevelFlags level, const GLogField* fields, gsize n, void*) {
    for (gsize i = 0; i < n; ++i)
        if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            on_log(nullptr, level, static_cast<const char*>(fields[i].value), nullptr);
    return G_LOG_WRITER_HANDLED;
}

void on_eval(VipsImage*, VipsProgress* p, void*) {
    draw_progress(p->percent);
}

// Sends the image's progress to the bar while it is written.
void watch(vips::VImage& image) {
    if (!current->bar) return;
    vips_image_set_progress(image.get_image(), TRUE);
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(on_eval), nullptr);
}

// What libvips says went wrong, in one line of the user's terms: the first
// line of its error text that is about the picture (not the temporary file it
// was writing), without the name of the libvips operation that said it and
// without a library's error number in brackets ("... (2.100)").
std::string vips_reason(const std::string& text) {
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

std::string vips_reason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    return vips_reason(text);
}

// ---------------------------------------------------------------------------
// Temporary files, and their removal on a signal. The names are kept ready in
// slots the signal handler reads (unlink is async-signal-safe).

std::atomic<char*> temporaries[8];

void on_fatal_signal(int sig) {
    for (auto& slot : temporaries)
        if (char* name = slot.load()) unlink(name);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// A file being written under a temporary name beside its final one; removed
// unless it was put in place.
class Pending {
  public:
    Pending(const fs::path& final_path, const std::string& suffix) : final_(final_path) {
        fs::path dir = final_.parent_path();
        std::string pattern =
            (dir / ("." + final_.filename().string() + ".XXXXXX")).string() + suffix;
        char* name = strdup(pattern.c_str());
        if (!name) throw std::bad_alloc();
        for (auto& s : temporaries) {
            char* none = nullptr;
            if (s.compare_exchange_strong(none, name)) {
                slot_ = &s;
                break;
            }
        }
        if (!slot_) {
            free(name);
            fail(final_, "too many files open for writing at once");
        }
        fd_ = mkstemps(name, static_cast<int>(suffix.size()));
        if (fd_ < 0) {
            int e = errno;
            release();
            fail(final_, std::string("cannot write here: ") + strerror(e));
        }
        // mkstemps makes the file private; the result gets the usual mode.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    ~Pending() {
        if (fd_ >= 0) close(fd_);
        if (!done_ && slot_) unlink(slot_->load());
        release();
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    int fd() const { return fd_; }
    const fs::path& final_path() const { return final_; }
    // Writes all of the bytes; errno on failure.
    bool write_all(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_error_ = n < 0 ? errno : ENOSPC;
                return false;
            }
            p += n;
            size -= size_t(n);
        }
        return true;
    }
    // The reason a write failed, 0 when none did.
    int write_error() const { return write_error_; }
    void fail_write() const {
        fail(final_, std::string("cannot write: ") + strerror(write_error_));
    }
    void write(const std::string& bytes) {
        if (!write_all(bytes.data(), bytes.size())) fail_write();
    }
    void finish() {
        int r = close(fd_);
        fd_ = -1;
        if (r != 0) fail(final_, std::string("cannot write: ") + strerror(errno));
    }
    void put_in_place() {
        if (rename(slot_->load(), final_.c_str()) != 0)
            fail(final_, std::string("cannot write: ") + strerror(errno));
        done_ = true;
    }

  private:
    void release() {
        if (!slot_) return;
        free(slot_->exchange(nullptr));
        slot_ = nullptr;
    }
    fs::path final_;
    std::atomic<char*>* slot_ = nullptr;
    int fd_ = -1;
    int write_error_ = 0;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// Files: the inputs opened once, as regular files; outputs checked against
// them by device and inode.

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file at path by device and inode; nullopt when there is none; a path
// that cannot be examined is a failure naming it.
std::optional<FileId> file_id(const fs::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino};
    if (errno == ENOENT) return std::nullopt;
    fail(path, std::string("cannot be examined: ") + strerror(errno));
}

// An input file, open for reading.
class Input {
  public:
    explicit Input(const fs::path& path) {
        // Without blocking: a FIFO is refused below, never waited on.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT) fail(path, "no such file");
            fail(path, std::string("cannot be read: ") + strerror(errno));
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) fail(path, std::string("cannot be read: ") + strerror(errno));
        if (S_ISDIR(st.st_mode)) fail(path, "is a directory");
        if (!S_ISREG(st.st_mode))
            fail(path, "not a regular file (a pipe, a device or a socket is not read)");
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        id_ = FileId{st.st_dev, st.st_ino};
        size_ = uint64_t(st.st_size);
    }
    ~Input() {
        if (fd_ >= 0) close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }
    FileId id() const { return id_; }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    FileId id_;
    uint64_t size_ = 0;
};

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
    if (file_id(want)) return want;
    fs::path dir = want.parent_path().empty() ? fs::path(".") : want.parent_path();
    std::string name = lower(want.filename().string());
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (lower(it->path().filename().string()) == name) return it->path();
    return std::nullopt;
}

// A decimal number in lo..hi: its value, or what is wrong with it.
enum class Number { Ok, NotANumber, OutOfRange };

Number parse_number(std::string_view s, int64_t lo, int64_t hi, int64_t* value) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return Number::NotANumber;
    int64_t v = 0;
    bool over = false;
    for (char c : s) {
        if (v > (hi - (c - '0')) / 10) over = true;
        if (!over) v = v * 10 + (c - '0');
    }
    if (over || v < lo || v > hi) return Number::OutOfRange;
    *value = v;
    return Number::Ok;
}

std::string out_of_range(std::string_view number, int64_t lo, int64_t hi) {
    return shown(number) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
           ")";
}

// Reads the header as the viewer does: line 1 begins with F_ALL in either
// case, line 2 holds the width and the height. A value that is missing or
// 0 or less is left as it was; one too large for any picture is refused.
void read_header(const fs::path& path, int* width, int* height) {
    Input in(path);
    char text[512];
    ssize_t n = pread(in.fd(), text, sizeof text - 1, 0);
    if (n < 0) fail(path, std::string("cannot be read: ") + strerror(errno));
    text[n] = '\0';
    std::string_view all(text, size_t(n));
    size_t eol = all.find('\n');
    if (strncasecmp(text, "F_ALL", 5) != 0 || eol == std::string_view::npos) return;
    std::string_view line = all.substr(eol + 1);
    line = line.substr(0, line.find_first_of("\r\n"));
    int* fields[2] = {width, height};
    const char* names[2] = {"width", "height"};
    for (int i = 0; i < 2; ++i) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return;
        line.remove_prefix(start);
        bool negative = line[0] == '-';
        size_t skip = negative || line[0] == '+' ? 1 : 0;
        size_t end = line.find_first_not_of("0123456789", skip);
        std::string_view digits =
            line.substr(skip, end == std::string_view::npos ? end : end - skip);
        if (digits.empty()) return;
        int64_t v = 0;
        if (parse_number(digits, 0, kMaxSide, &v) == Number::OutOfRange && !negative)
            fail(path, std::string("its ") + names[i] + " " + out_of_range(digits, 1, kMaxSide));
        if (!negative && v > 0) *fields[i] = int(v);
        line.remove_prefix(skip + digits.size());
    }
}

// ---------------------------------------------------------------------------
// Loading.

// The formats an input may be, by the libvips loader its content picks.
struct Format {
    const char* loader; // libvips's class
    const char* name;   // in messages
    bool whole_frame;   // its decoder holds the whole picture
    int shrink_on_load; // the largest factor it shrinks by as it decodes
    // What its decoder holds of an interlaced (progressive) picture, in bytes
    // a sample of the whole picture as stored: PNG decodes it whole, JPEG
    // keeps every coefficient (two bytes) whatever it shrinks by.
    int interlaced_bytes;
};

const Format kFormats[] = {
    {"VipsForeignLoadPngSource", "PNG", false, 1, 1},
    {"VipsForeignLoadJpegSource", "JPEG", false, 8, 2},
    {"VipsForeignLoadWebpSource", "WebP", true, 1024, 0},
    {"VipsForeignLoadTiffSource", "TIFF", false, 1, 0},
    {"VipsForeignLoadNsgifSource", "GIF", true, 1, 0},
    {"VipsForeignLoadHeifSource", "HEIF", true, 1, 0},
    {"VipsForeignLoadJxlSource", "JPEG XL", true, 1, 0},
    {"VipsForeignLoadJp2kSource", "JPEG 2000", true, 1, 0},
    {"VipsForeignLoadPpmSource", "PPM", false, 1, 0},
};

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
    for (const Format& f : kFormats) vips_operation_block_set(f.loader, FALSE);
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

const Format* format_of(VipsSource* source) {
    const char* loader = vips_foreign_find_load_source(source);
    vips_error_clear();
    if (!loader) {
        load_modules();
        loader = vips_foreign_find_load_source(source);
        vips_error_clear();
    }
    if (!loader) return nullptr;
    for (const Format& f : kFormats)
        if (strcmp(f.loader, loader) == 0) return &f;
    return nullptr;
}

// A .Q0 input's pixels, read row by row from its file as libvips asks for
// them; rows past the file's whole rows are black (--pad).
struct Q0Rows {
    int fd;
    int width;
    uint64_t rows_in_file;
};

int q0_generate(VipsRegion* out, void*, void* a, void*, gboolean*) {
    const Q0Rows* q = static_cast<const Q0Rows*>(a);
    const VipsRect& r = out->valid;
    const size_t bytes = size_t(r.width) * 3;
    for (int y = r.top; y < r.top + r.height; ++y) {
        VipsPel* p = VIPS_REGION_ADDR(out, r.left, y);
        if (uint64_t(y) >= q->rows_in_file) {
            memset(p, 0, bytes);
            continue;
        }
        off_t at = off_t((uint64_t(y) * q->width + r.left) * 3);
        for (size_t done = 0; done < bytes;) {
            ssize_t n = pread(q->fd, p + done, bytes - done, at + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                vips_error("q0conv", "%s", n < 0 ? strerror(errno) : "cut short while being read");
                return -1;
            }
            done += size_t(n);
        }
    }
    return 0;
}

void q0_close(VipsImage*, void* a) {
    Q0Rows* q = static_cast<Q0Rows*>(a);
    close(q->fd);
    delete q;
}

struct Loaded {
    vips::VImage image;
    int width = 0, height = 0; // the size it takes in the box
};

// The box a picture is shrunk to fit, 0 x 0 for none.
struct Box {
    int width = 0, height = 0;
};

Box box_of(const Options& o) {
    if (o.thumbnail > 0) return {o.thumbnail, o.thumbnail};
    return {o.fit_width, o.fit_height};
}

// The size a picture of w x h takes in the box: shrunk, never enlarged, the
// aspect kept.
std::pair<int, int> fitted(int w, int h, Box box) {
    if (box.width <= 0 || (w <= box.width && h <= box.height)) return {w, h};
    double scale = std::min(double(box.width) / w, double(box.height) / h);
    return {std::clamp(int(w * scale + 0.5), 1, box.width),
            std::clamp(int(h * scale + 0.5), 1, box.height)};
}

// A picture the viewer cannot take, refused before it is decoded.
void refuse_unviewable(const fs::path& input, int width, int height) {
    if (width <= kMaxWidth && height <= kMaxHeight) return;
    fail(input, std::to_string(width) + " x " + std::to_string(height) +
                    " pixels: the viewer takes at most " + std::to_string(kMaxWidth) +
                    " pixels a row and " + std::to_string(kMaxHeight) +
                    " rows (--fit shrinks it to fit)");
}

// The memory a streamed conversion of a picture takes: rows of its decoded
// width in the pipeline's strips, with the rows a vertical shrink averages.
uint64_t streamed_memory(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                         int out_height) {
    constexpr uint64_t kRowsInFlight = 64;
    uint64_t window = out_height > 0 ? 2 * ((height + uint64_t(out_height) - 1) / out_height) : 0;
    uint64_t rows = std::min(height, kRowsInFlight + window);
    return width * std::max<uint64_t>(bytes_per_pixel, 4) * 4 * rows;
}

[[noreturn]] void refuse_memory(const fs::path& path, int w, int h, uint64_t need, const Options& o,
                                bool fit_helps) {
    fail(path, std::to_string(w) + " x " + std::to_string(h) + " pixels take about " + mib(need) +
                   " to convert, more than the " + mib(o.max_memory) + " q0conv may use (" +
                   (fit_helps ? "--fit WxH shrinks it as it loads; " : "") +
                   "--max-memory raises the limit)");
}

// A .Q0 input: its size from its header, else from -x and -y (a thumbnail:
// else 640 x 400, as the viewer takes it); the file must hold exactly that
// many pixels (or fewer, with --pad, up to a size the viewer takes).
Loaded load_q0(const fs::path& path, const Input& in, const Options& o, bool for_viewer) {
    int width = 0, height = 0;
    std::optional<fs::path> header = find_header(path);
    if (header) read_header(*header, &width, &height);
    if (width <= 0) width = o.width > 0 ? o.width : o.thumbnail > 0 ? 640 : 0;
    if (height <= 0) height = o.height > 0 ? o.height : o.thumbnail > 0 ? 400 : 0;
    if (width <= 0 || height <= 0)
        fail(path, header ? shown(*header) + " gives no size; give it with -x W -y H"
                          : "no .FAL header beside it; give its size with -x W -y H");
    const uint64_t row_bytes = uint64_t(width) * 3;
    const uint64_t want = row_bytes * uint64_t(height);
    const uint64_t have = in.size();
    if (have != want && !(o.pad && have < want))
        fail(path, std::to_string(have) + " bytes, but " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels take " + std::to_string(want) +
                       (have < want ? " (--pad fills the missing rows black)" : ""));
    if (have < want && (width > kMaxWidth || height > kMaxHeight))
        fail(path, "--pad fills a picture up to at most " + std::to_string(kMaxWidth) + " x " +
                       std::to_string(kMaxHeight) + " pixels, and its size is " +
                       std::to_string(width) + " x " + std::to_string(height));
    auto [ow, oh] = fitted(width, height, box_of(o));
    if (for_viewer) refuse_unviewable(path, ow, oh);
    uint64_t need = streamed_memory(uint64_t(width), uint64_t(height), 3, oh);
    if (need > o.max_memory) refuse_memory(path, width, height, need, o, false);

    int fd = dup(in.fd());
    if (fd < 0) fail(path, std::string("cannot be read: ") + strerror(errno));
    Q0Rows* rows = new Q0Rows{fd, width, have / row_bytes}; // a partial last row is dropped
    VipsImage* image = vips_image_new();
    vips_image_init_fields(image, width, height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    g_signal_connect(image, "close", G_CALLBACK(q0_close), rows);
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) ||
        vips_image_generate(image, nullptr, q0_generate, nullptr, rows, nullptr)) {
        g_object_unref(image);
        fail(path, vips_reason());
    }
    return {vips::VImage(image), ow, oh};
}

int bytes_per_sample(VipsBandFormat f) {
    return int(vips_format_sizeof(f));
}

// Any other picture, read from top to bottom once, in one of the formats
// above by its content; a file cut short is an error, not a picture with
// black at its end. A picture its camera marked as turned is turned upright.
// With a box (--fit, --thumbnail) it is shrunk as it loads where its format
// can (libvips's thumbnail path, which also turns it after shrinking).
Loaded load_picture(const fs::path& path, const Input& in, const Options& o, bool for_viewer) {
    vips::VSource source = vips::VSource::new_from_descriptor(in.fd());
    const Format* format = format_of(source.get_source());
    if (!format) {
        std::string kind = kind_of(in.fd());
        fail(path, (kind.empty() ? "not a picture in a format q0conv reads" : kind + ", not read") +
                       " (it reads PNG, JPEG, WebP, TIFF, GIF, HEIF/AVIF, JPEG XL, JPEG 2000, "
                       "PPM/PNM and .Q0)");
    }
    vips::VImage header;
    try {
        header = vips::VImage::new_from_source(source, "",
                                               vips::VImage::option()
                                                   ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                   ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    } catch (const vips::VError&) {
        fail(path, std::string("not a readable ") + format->name + " picture: " + vips_reason());
    }
    const int w = header.width(), h = header.height();
    const int orientation = header.get_typeof(VIPS_META_ORIENTATION)
                                ? std::clamp(header.get_int(VIPS_META_ORIENTATION), 1, 8)
                                : 1;
    const bool turned = orientation > 1;
    const bool sideways = orientation >= 5;
    const int shown_w = sideways ? h : w, shown_h = sideways ? w : h;
    const uint64_t bpp = uint64_t(header.bands()) * bytes_per_sample(header.format());
    const Box box = box_of(o);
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
    if (format->whole_frame) need += dw * dh * std::max<uint64_t>(bpp, 4);
    if (header.get_typeof("interlaced") && header.get_int("interlaced"))
        need += uint64_t(w) * uint64_t(h) * uint64_t(header.bands()) *
                uint64_t(std::max(format->interlaced_bytes, bytes_per_sample(header.format())));
    // Turned without a box: the whole picture, to turn it.
    if (turned && !shrink) need += dw * dh * bpp;
    if (turned && shrink) need += uint64_t(ow) * uint64_t(oh) * std::max<uint64_t>(bpp, 4);
    if (need > o.max_memory)
        refuse_memory(path, w, h, need, o, !shrink && format->shrink_on_load > 1);

    if (shrink) {
        header = vips::VImage();
        if (lseek(in.fd(), 0, SEEK_SET) != 0)
            fail(path, std::string("cannot be read: ") + strerror(errno));
        vips::VSource again = vips::VSource::new_from_descriptor(in.fd());
        vips::VImage t;
        try {
            t = vips::VImage::thumbnail_source(again, ow,
                                               vips::VImage::option()
                                                   ->set("height", oh)
                                                   ->set("size", VIPS_SIZE_DOWN)
                                                   ->set("option_string", "fail_on=truncated"));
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

// Shrunk to the size it takes in the box (fitted), exactly: libvips's
// thumbnail path may have rounded a pixel otherwise.
vips::VImage fit(vips::VImage in, int w, int h) {
    if (w == in.width() && h == in.height()) return in;
    return in.resize(double(w) / in.width(),
                     vips::VImage::option()->set("vscale", double(h) / in.height()));
}

// ---------------------------------------------------------------------------
// Writing.

// libvips writes into the pending file through these, so a failed write is
// told from a failed read by its own errno.
gint64 target_write(VipsTargetCustom*, const void* data, gint64 length, Pending* file) {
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
        vips_error_clear();
        file.fail_write();
    }
    fail(input, "damaged or cut short: " + vips_reason() + " (" + shown(file.final_path()) +
                    " not written)");
}

void write_q0(vips::VImage image, const fs::path& out, const fs::path& input) {
    Pending pixels(out, ""), fal(header_for(out), "");
    watch(image);
    if (vips_sink_disc(image.get_image(), q0_write_rows, &pixels)) fail_writing(pixels, input);
    pixels.finish();
    fal.write("F_ALL\r\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) +
              "\r\n");
    fal.finish();
    pixels.put_in_place();
    fal.put_in_place();
}

// Any other format, by the name's extension (or PNG); the --save-options
// with it.
void write_picture(vips::VImage image, const fs::path& out, const std::string& extension,
                   const Options& o, const fs::path& input) {
    if (extension.find_first_of("[]") != std::string::npos)
        fail(out, "no picture format has the extension " + shown(extension) +
                      " (q0conv takes save options only in --save-options)");
    std::string suffix = extension + (o.save_options.empty() ? "" : "[" + o.save_options + "]");
    if (!vips_foreign_find_save_target(suffix.c_str())) {
        vips_error_clear();
        load_modules();
    }
    if (!vips_foreign_find_save_target(suffix.c_str())) {
        vips_error_clear();
        fail(out, "no picture format q0conv writes has the extension " + shown(extension));
    }
    // The options tried on a pixel first: a bad one is the user's, before
    // any picture is read.
    if (!o.save_options.empty()) {
        try {
            vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3))
                .cast(VIPS_FORMAT_UCHAR)
                .write_to_target(suffix.c_str(), vips::VTarget::new_to_memory());
        } catch (const vips::VError&) {
            fail(out, "--save-options " + shown(o.save_options) + ": " + vips_reason());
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
    target = vips::VTarget(nullptr);
    file.finish();
    file.put_in_place();
}

// ---------------------------------------------------------------------------
// One conversion.

struct Job {
    fs::path input, output;
};

// The output must not be the input, nor another input of the run, by device
// and inode (a link or a second name of the same file too).
void refuse_overwrite(const Job& job, FileId input, const std::vector<FileId>& inputs,
                      const std::vector<Job>& jobs) {
    std::vector<fs::path> written{job.output};
    if (is_q0(job.output)) written.push_back(header_for(job.output));
    for (const fs::path& w : written) {
        struct stat st;
        if (stat(w.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                if (errno == ENOTDIR) fail(w, "cannot be written: not a directory on its way");
                continue;
            }
            fail(w, std::string("cannot be examined: ") + strerror(errno));
        }
        if (S_ISDIR(st.st_mode))
            fail(w, "is a directory (--to FORMAT -d DIR writes into a directory)");
        FileId id{st.st_dev, st.st_ino};
        if (id == input) fail(job.input, "the output " + shown(w) + " would overwrite the input");
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i] == id)
                fail(job.input, "the output " + shown(w) + " would overwrite " +
                                    shown(jobs[i].input) + ", an input of this run");
    }
}

void convert(const Job& job, const Options& o, const std::vector<FileId>& inputs,
             const std::vector<Job>& jobs, const Limits& limits) {
    Input in(job.input);
    refuse_overwrite(job, in.id(), inputs, jobs);
    const bool thumbnail = o.thumbnail > 0;
    const bool to_q0 = !thumbnail && is_q0(job.output);
    std::string extension = thumbnail ? ".png" : job.output.extension().string();
    if (!to_q0 && !thumbnail && extension.empty())
        fail(job.output, "no extension to tell the format by");
    vips::VImage image;
    try {
        Loaded loaded = is_q0(job.input) ? load_q0(job.input, in, o, to_q0)
                                         : load_picture(job.input, in, o, to_q0);
        const vips::VImage& l = loaded.image;
        if (limits.max_pixels && uint64_t(l.width()) * uint64_t(l.height()) > limits.max_pixels)
            fail(job.input, "larger than this run takes");
        image = fit(to_rgb8(loaded.image, o), loaded.width, loaded.height);
    } catch (const vips::VError&) {
        fail(job.input, "cannot be read: " + vips_reason());
    }
    if (to_q0) {
        write_q0(image, job.output, job.input);
        if (image.width() > kBoardWidth && !o.quiet)
            say("note: " + shown(job.input) + " is " + std::to_string(image.width()) +
                " pixels wide; the board shows " + std::to_string(kBoardWidth) +
                " columns of it (--fit 640x400 shows it whole on the screen, --fit 1280x32767 "
                "at the board's full width)");
    } else {
        write_picture(image, job.output, extension, o, job.input);
    }
}

// --to: the output's name beside the input or in -d DIR.
fs::path output_for(const fs::path& input, const Options& o) {
    fs::path name = input.filename();
    name.replace_extension(o.to == "q0" ? ".Q0" : "." + o.to);
    return (o.dir.empty() ? input.parent_path() : fs::path(o.dir)) / name;
}

// Where a written file lands, so that two names of one place compare equal:
// its directory by device and inode where it exists, and its own name.
std::string place_of(const fs::path& p) {
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" +
               p.filename().string();
    std::error_code ec; // no current directory: the name as given
    fs::path whole = fs::absolute(p, ec);
    return (ec ? p : whole).lexically_normal().string();
}

// Two inputs that would write one file: the run is refused before anything
// is written.
std::optional<std::string> collision(const std::vector<Job>& jobs) {
    std::map<std::string, size_t> writer;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::vector<fs::path> written{jobs[i].output};
        if (is_q0(jobs[i].output)) written.push_back(header_for(jobs[i].output));
        for (const fs::path& w : written) {
            auto [it, fresh] = writer.emplace(place_of(w), i);
            if (!fresh && it->second != i)
                return shown(jobs[it->second].input) + " and " + shown(jobs[i].input) +
                       " would both write " + shown(w) + "; nothing was converted";
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The command line.

int usage_error(const std::string& message) {
    fprintf(current->err, "q0conv: %s\n(q0conv --help shows the options)\n", message.c_str());
    return 2;
}

// A size W x H of --fit: each side 1 to the largest libvips takes.
std::optional<std::string> parse_size(std::string_view s, int* w, int* h) {
    size_t x = s.find_first_of("xX");
    if (x == std::string_view::npos) return "takes a size WxH, such as 1280x4000";
    int64_t v[2];
    std::string_view part[2] = {s.substr(0, x), s.substr(x + 1)};
    for (int i = 0; i < 2; ++i) {
        Number n = parse_number(part[i], 1, kMaxSide, &v[i]);
        if (n == Number::NotANumber) return "takes a size WxH, such as 1280x4000";
        if (n == Number::OutOfRange) return out_of_range(part[i], 1, kMaxSide);
    }
    *w = int(v[0]);
    *h = int(v[1]);
    return std::nullopt;
}

std::optional<std::string> parse_pixels(std::string_view s, int* v) {
    int64_t n = 0;
    switch (parse_number(s, 1, kMaxSide, &n)) {
    case Number::Ok:
        *v = int(n);
        return std::nullopt;
    case Number::NotANumber:
        return "takes a number of pixels greater than 0, not '" + shown(s) + "'";
    case Number::OutOfRange:
        break;
    }
    return out_of_range(s, 1, kMaxSide);
}

// A memory size: a number of MiB, or with K, M, G or T (KiB ... TiB).
std::optional<std::string> parse_memory(std::string_view s, uint64_t* bytes) {
    size_t digits = s.find_first_not_of("0123456789");
    std::string unit = lower(std::string(s.substr(std::min(digits, s.size()))));
    const std::pair<const char*, int> units[] = {
        {"", 20},  {"k", 10},   {"kib", 10}, {"m", 20},   {"mib", 20},
        {"g", 30}, {"gib", 30}, {"t", 40},   {"tib", 40},
    };
    int shift = -1;
    for (auto [name, sh] : units)
        if (unit == name) shift = sh;
    int64_t n = 0;
    const int64_t most = (int64_t(1) << 50) >> std::max(shift, 0);
    Number r = shift < 0 ? Number::NotANumber : parse_number(s.substr(0, digits), 1, most, &n);
    if (r == Number::NotANumber) return "takes a size such as 2048M or 4G, not '" + shown(s) + "'";
    if (r == Number::OutOfRange) return shown(s) + " is out of range (1K to 1024T)";
    *bytes = uint64_t(n) << shift;
    if (*bytes < kMiB) return shown(s) + " is too little to convert anything (at least 1M)";
    return std::nullopt;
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

enum LongOption {
    kHelp = 256,
    kVersion,
    kPad,
    kFit,
    kBackground,
    kTo,
    kThumbnail,
    kMaxMemory,
    kSaveOptions,
};

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"quiet", no_argument, nullptr, 'q'},
    {"pad", no_argument, nullptr, kPad},
    {"fit", required_argument, nullptr, kFit},
    {"background", required_argument, nullptr, kBackground},
    {"to", required_argument, nullptr, kTo},
    {"thumbnail", required_argument, nullptr, kThumbnail},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"save-options", required_argument, nullptr, kSaveOptions},
    {nullptr, 0, nullptr, 0},
};

const char* long_name(int code) {
    for (const struct option& opt : kLongOptions)
        if (opt.val == code) return opt.name;
    return "?";
}

// Reads the options with getopt_long: values attached or following
// (-x800, -x 800, --fit=WxH, --fit WxH), options anywhere before "--".
// Returns -1 to go on, else the exit status.
int parse_command_line(const std::vector<std::string>& args, FILE* out, Options& o,
                       std::vector<std::string>& inputs) {
    std::vector<std::string> copy{"q0conv"};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = int(copy.size());
    optind = 0; // getopt starts afresh (a run in a process that ran before)
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv.data(), ":hqx:y:d:", kLongOptions, nullptr)) != -1;) {
        const std::string name =
            c < 256 ? std::string("-") + char(c) : std::string("--") + long_name(c);
        const char* v = optarg;
        std::optional<std::string> bad;
        switch (c) {
        case 'h':
        case kHelp:
            fputs(kUsage, out);
            return 0;
        case kVersion:
            fprintf(out, "q0conv (MIRAVU) %s\nlibvips %s\n", MIRAVU_VERSION, vips_version_string());
            return 0;
        case 'q':
            o.quiet = true;
            break;
        case kPad:
            o.pad = true;
            break;
        case 'x':
            bad = parse_pixels(v, &o.width);
            break;
        case 'y':
            bad = parse_pixels(v, &o.height);
            break;
        case kFit:
            bad = parse_size(v, &o.fit_width, &o.fit_height);
            break;
        case kThumbnail:
            bad = parse_pixels(v, &o.thumbnail);
            break;
        case kMaxMemory:
            bad = parse_memory(v, &o.max_memory);
            break;
        case kBackground:
            if (!parse_colour(v, o.background))
                bad = "takes a colour RRGGBB, such as ffffff, not '" + shown(v) + "'";
            break;
        case kSaveOptions:
            o.save_options = v;
            if (o.save_options.find_first_of("[]") != std::string::npos)
                bad = "takes libvips's options without brackets, such as Q=90 or compression=9";
            break;
        case kTo: {
            std::string f = lower(v[0] == '.' ? v + 1 : v);
            if (f.empty() || f.find_first_of("[]/") != std::string::npos || f == "." || f == "..")
                bad = "takes a format such as q0, png or jpg (save options go in "
                      "--save-options)";
            o.to = f;
            break;
        }
        case 'd':
            if (!*v) bad = "takes a directory";
            o.dir = v;
            break;
        case ':':
            if (optopt >= 256)
                return usage_error(std::string("--") + long_name(optopt) + " takes a value");
            return usage_error(shown(std::string("-") + char(optopt)) + " takes a value");
        default: {
            std::string what = optopt > 0 && optopt < 256 ? std::string("-") + char(optopt)
                                                          : std::string(argv[optind - 1]);
            if (optopt >= 256)
                return usage_error("--" + std::string(long_name(optopt)) + " takes no value");
            return usage_error("unknown option '" + shown(what) + "'");
        }
        }
        if (bad) return usage_error(name + ": " + *bad);
    }
    for (int i = optind; i < argc; ++i) inputs.push_back(argv[i]);
    return -1;
}

bool vips_started = false;

bool start_vips(FILE* err) {
    if (vips_started) return true;
    if (!getenv("VIPSHOME")) { // else the user's own libvips, with its modules
        setenv("VIPSHOME", "/dev/null", 1);
        modules_deferred = true;
    }
    int failed = VIPS_INIT("q0conv");
    if (modules_deferred) unsetenv("VIPSHOME");
    if (failed) {
        fprintf(err, "q0conv: libvips would not start: %s\n", vips_reason().c_str());
        return false;
    }
    vips_started = true;
    block_untrusted();
    // One worker: a picture is read once from top to bottom and its decoder
    // runs on one thread anyway; with more, libvips could lose a read error
    // (a file cut short) met by one worker and report the picture written.
    vips_concurrency_set(1);
    // No operation's result is kept for a later one: a file read again is
    // read afresh, and the memory stays the conversion's own.
    vips_cache_set_max(0);
    g_log_set_default_handler(on_log, nullptr);
    g_log_set_writer_func(on_structured_log, nullptr, nullptr);
    return true;
}

int run_jobs(const std::vector<Job>& jobs, const Options& o, const Limits& limits) {
    std::vector<FileId> inputs;
    for (const Job& j : jobs) {
        struct stat st;
        inputs.push_back(stat(j.input.c_str(), &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{});
    }
    int status = 0;
    Context& c = *current;
    c.count = jobs.size();
    for (size_t i = 0; i < jobs.size(); ++i) {
        c.index = i;
        c.name = shown(jobs[i].input);
        // Each file shows on the bar from its start to its end: libvips
        // reports its progress only as time passes, and a small picture is
        // done before.
        draw_progress(0);
        try {
            convert(jobs[i], o, inputs, jobs, limits);
            draw_progress(100);
            clear_progress();
            for (const std::string& w : c.warnings) say(w);
        } catch (const Failure& f) {
            say(f.message);
            status = 1;
        } catch (const vips::VError&) {
            say(c.name + ": " + vips_reason());
            status = 1;
        } catch (const std::bad_alloc&) {
            say(c.name + ": out of memory (--max-memory, or --fit WxH, needs less)");
            status = 1;
        }
        c.name.clear();
        c.warnings.clear();
        vips_error_clear();
    }
    return status;
}

int run_parsed(const Options& o, const std::vector<std::string>& inputs, const Limits& limits) {
    if (o.thumbnail > 0) {
        if (!o.to.empty() || !o.dir.empty())
            return usage_error("--thumbnail writes one picture: give it INPUT and OUTPUT");
        if (o.fit_width > 0) return usage_error("--thumbnail and --fit: give one of them");
        if (inputs.size() != 2) return usage_error("--thumbnail N takes INPUT and OUTPUT");
    } else if (o.to.empty()) {
        if (!o.dir.empty()) return usage_error("-d goes with --to FORMAT");
        if (inputs.size() != 2)
            return usage_error(inputs.empty() ? "no pictures given"
                                              : "give INPUT and OUTPUT, or --to FORMAT INPUT...");
    } else if (inputs.empty()) {
        return usage_error("no pictures given");
    }
    for (const std::string& name : inputs)
        if (name.empty()) return usage_error("an empty file name");

    std::vector<Job> jobs;
    if (o.to.empty())
        jobs.push_back({inputs[0], inputs[1]});
    else
        for (const std::string& in : inputs) jobs.push_back({in, output_for(in, o)});
    if (auto clash = collision(jobs)) {
        say(*clash);
        return 1;
    }
    if (!o.dir.empty()) {
        std::error_code ec;
        fs::create_directories(o.dir, ec);
        struct stat st;
        if (ec) {
            say(shown(o.dir) + ": cannot make the directory: " + ec.message());
            return 1;
        }
        if (stat(o.dir.c_str(), &st) != 0) {
            say(shown(o.dir) + ": cannot be examined: " + strerror(errno));
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            say(shown(o.dir) + ": not a directory");
            return 1;
        }
    }
    if (!start_vips(current->err)) return 1;
    current->bar = !o.quiet && isatty(fileno(current->err));
    return run_jobs(jobs, o, limits);
}

} // namespace

int run(const std::vector<std::string>& args, FILE* out, FILE* err, const Limits& limits) {
    Context context;
    context.err = err;
    current = &context;
    Options o;
    std::vector<std::string> inputs;
    int status = parse_command_line(args, out, o, inputs);
    if (status < 0) {
        context.quiet = o.quiet;
        try {
            status = run_parsed(o, inputs, limits);
        } catch (const Failure& f) {
            say(f.message);
            status = 1;
        } catch (const std::exception& e) {
            say(shown(e.what()));
            status = 1;
        }
    }
    fflush(out);
    current = nullptr;
    return status;
}

void finish() {
    if (vips_started) vips_shutdown();
    vips_started = false;
}

void remove_temporaries_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace q0conv
