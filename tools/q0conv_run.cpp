// q0conv's run: the command line, the jobs it makes, and what the run says.
// Converts between the viewer's .Q0 pictures and the host's picture files:
// a plain PNG or JPEG to .Q0 by libpng or libjpeg (q0conv_plain.cpp), every
// other picture by the picture layer on libvips (q0conv_layer.h), loaded
// when a picture first needs it; the files are opened and written as
// q0conv_files.cpp does (every output under a temporary name, renamed into
// place when complete: a failed or interrupted conversion leaves nothing
// behind).
#include "tools/q0conv_run.h"

#include "tools/q0conv_files.h"
#include "tools/q0conv_formats.h"
#include "tools/q0conv_layer.h"
#include "tools/q0conv_plain.h"
#include "tools/q0conv_q0.h"
#include "tools/q0conv_timer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <getopt.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef MIRAVU_VERSION
#define MIRAVU_VERSION "unknown"
#endif
#ifndef Q0CONV_VIPS_VERSION
#define Q0CONV_VIPS_VERSION "unknown"
#endif
#ifndef Q0CONV_MODULE_DIR
#define Q0CONV_MODULE_DIR "../lib/q0conv/modules"
#endif

// The picture layer linked into the process, where a caller links it in.
extern "C" const q0conv::PictureLayer* q0conv_picture_layer() __attribute__((weak));

namespace q0conv {
namespace {

// The command's options.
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
    unsigned max_time = 0;            // seconds of processor time a picture; 0: the default
    uint64_t max_pixels = UINT64_MAX; // not an option: the caller's bound (Limits)
};

constexpr const char* kOptions =
    "options:\n"
    "  --to FORMAT         convert every INPUT to FORMAT (q0, png, jpg, ...),\n"
    "                      each beside its input\n"
    "  -d DIR              with --to: write into DIR instead (made when missing)\n"
    "  -x W, -y H          the size of a .Q0 input where its .FAL gives none\n"
    "                      (else 640 x 400, as the viewer shows it)\n"
    "  --fit WxH           shrink (never enlarge) to fit W x H, keeping the aspect\n"
    "                      (--fit 640x400: the board's screen; --fit 1280x32767:\n"
    "                      the board's full width)\n"
    "  --thumbnail N       a PNG whose longer side is N (never enlarged)\n"
    "  --background RRGGBB the colour under transparent parts (default 000000)\n"
    "  --pad               a .Q0 input shorter than its size: missing rows black;\n"
    "                      another picture cut short: converted as it decodes\n"
    "  --save-options OPTS libvips's save options for the outputs, NAME=VALUE\n"
    "                      by commas, no quotes: Q=90, compression=9,strip\n"
    "  --max-memory SIZE   the memory q0conv may use (default 512M, at least 64M;\n"
    "                      K, M, G)\n"
    "  --max-time SECONDS  the processor time q0conv may spend on a picture\n"
    "                      (default 10 with --thumbnail, else 600)\n"
    "  -q, --quiet         no progress bar, notes or warnings\n"
    "  --help, --version\n"
    "Options take their values as -x800 or -x 800, --fit=WxH or --fit WxH.\n"
    "\n"
    "Refused before they are decoded: a JPEG of more than 1,000 scans, an animation\n"
    "of more than 10,000 frames, a colour profile of more than 100 processing\n"
    "elements. A picture whose data ends before its pixels do is refused as cut\n"
    "short (--pad converts what it holds). At the end of its processor time the\n"
    "run stops, leaving nothing of the picture it was on.\n"
    "\n"
    "exit status: 0 done, 1 a file could not be converted (the message names it),\n"
    "2 bad usage\n";

// The usage (--help): its lines, the formats' paragraph made from their
// table.
std::string usage() {
    return "usage: q0conv [options] INPUT OUTPUT\n"
           "       q0conv [options] --to FORMAT INPUT...\n"
           "       q0conv [options] --thumbnail N INPUT OUTPUT.png\n"
           "\n" +
           formats_paragraph() + "\n" + kOptions;
}

// ---------------------------------------------------------------------------
// The run's context: where messages go, what a library warning is about.

struct Context {
    // run() puts the caller's stream here before anything can be reported.
    FILE* err = stderr;
    // Copied from the options only once they are parsed; on_log reads it to drop warnings.
    bool quiet = false;
    // Empty between conversions, which is how on_log knows whether a message belongs to a picture.
    std::string name; // the picture being converted, as shown
    // Its warnings, told when it is converted (a failure's one line says
    // what went wrong instead).
    std::vector<std::string> warnings;
    // The progress bar on standard error, when it is a terminal.
    bool bar = false;
    // The index counts from 0 and is shown plus one; the pair appears only when the run has more
    // than one job.
    size_t index = 0, count = 0;
    // The percentage now on the terminal's line, or -1 when no bar is drawn there.
    int last = -1;
};

// The running run()'s context, a local of that function, reached through a global because the log
// and progress callbacks are plain functions without a context argument of their own. It is null
// outside run(), so there can be only one run at a time.
Context* current = nullptr;

// What the run says (the bar, a picture's warnings) is said by one thread at
// a time: libraries log from their workers.
std::recursive_mutex saying;

void draw_progress(int percent) {
    const std::lock_guard<std::recursive_mutex> lock(saying);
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
    const std::lock_guard<std::recursive_mutex> lock(saying);
    Context& c = *current;
    if (c.bar && c.last >= 0) fputs("\r\033[K", c.err);
    c.last = -1;
}

// One line on standard error, the progress bar out of its way.
void say(const std::string& line) {
    const std::lock_guard<std::recursive_mutex> lock(saying);
    clear_progress();
    fprintf(current->err, "q0conv: %s\n", line.c_str());
    fflush(current->err);
}

// A library's warning (libvips's on a damaged but readable picture, GLib's):
// one line naming the picture, or nothing with -q.
void on_warning(const std::string& text, bool serious) {
    const std::lock_guard<std::recursive_mutex> lock(saying);
    if (!current || (current->quiet && !serious)) return;
    if (current->name.empty()) {
        say(text);
        return;
    }
    std::vector<std::string>& w = current->warnings;
    const std::string line = current->name + ": " + text;
    if (std::find(w.begin(), w.end(), line) == w.end()) w.push_back(line);
}

const Reports kReports = {[](int percent) { draw_progress(percent); }, on_warning};

// ---------------------------------------------------------------------------
// The picture layer: linked in, or loaded from its module (beside the
// command in its build, else where it is installed) when a picture first
// needs it.

const PictureLayer* layer = nullptr;

const PictureLayer* load_layer(std::string* reason) {
    if (q0conv_picture_layer) return q0conv_picture_layer();
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        *reason = "cannot find q0conv's own place: " + ec.message();
        return nullptr;
    }
    const fs::path places[] = {self.parent_path() / "q0conv-vips.so",
                               self.parent_path() / Q0CONV_MODULE_DIR / "q0conv-vips.so"};
    for (const fs::path& place : places) {
        if (access(place.c_str(), F_OK) != 0) continue;
        void* module = dlopen(place.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!module) {
            *reason = shown(dlerror());
            return nullptr;
        }
        auto entry =
            reinterpret_cast<const PictureLayer* (*)()>(dlsym(module, "q0conv_picture_layer"));
        if (entry) return entry();
        *reason = shown(place) + " is not q0conv's picture layer";
        return nullptr;
    }
    *reason = "its picture layer is not installed (" + shown(places[1].lexically_normal()) + ")";
    return nullptr;
}

// The picture layer, started; nullptr when it would not (the run says why).
const PictureLayer* pictures() {
    if (layer) return layer;
    std::string reason;
    const PictureLayer* l = load_layer(&reason);
    if (!l || !l->start(&reason, &kReports)) {
        say("libvips would not start: " + reason);
        return nullptr;
    }
    return layer = l;
}

// The layer for a conversion that needs it: one that would not start ends
// the run's conversions with status 1.
struct NoLayer {};

const PictureLayer& needed_layer() {
    const PictureLayer* l = pictures();
    if (!l) throw NoLayer{};
    return *l;
}

// ---------------------------------------------------------------------------
// One conversion.

struct Job {
    fs::path input, output;
};

// A file a job reads: its input, or a .Q0 input's header.
struct Read {
    FileId id;
    fs::path path;
    size_t job;
};

std::vector<Read> files_read(const std::vector<Job>& jobs) {
    std::vector<Read> read;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::vector<fs::path> paths{jobs[i].input};
        if (is_q0(jobs[i].input))
            if (std::optional<fs::path> h = header_found(jobs[i].input)) paths.push_back(*h);
        for (const fs::path& p : paths) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0) read.push_back({identity(st), p, i});
        }
    }
    return read;
}

// The files a job writes: its output, and a .Q0's header.
std::vector<fs::path> files_written(const Job& job) {
    std::vector<fs::path> written{job.output};
    if (is_q0(job.output)) written.push_back(header_written(job.output));
    return written;
}

// The output must not be the input, nor another file the run reads (an
// input, a .Q0's header), by device and inode (a link or a second name of
// the same file too).
void refuse_overwrite(const Job& job, size_t index, FileId input, const std::vector<Read>& read,
                      const std::vector<Job>& jobs) {
    for (const fs::path& w : files_written(job)) {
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
        const FileId id = identity(st);
        if (id == input) fail(job.input, "the output " + shown(w) + " would overwrite the input");
        for (const Read& r : read) {
            if (r.id != id) continue;
            const bool header = r.path != jobs[r.job].input;
            if (header && r.job == index)
                fail(job.input, "the output " + shown(w) + " would overwrite " + shown(r.path) +
                                    ", the header the input is read with");
            fail(job.input, "the output " + shown(w) + " would overwrite " + shown(r.path) +
                                (header ? ", the header of " + shown(jobs[r.job].input) : "") +
                                ", " + (header ? "read" : "an input") + " in this run");
        }
    }
}

void convert(const Job& job, size_t index, const Options& o, const std::vector<Read>& read,
             const std::vector<Job>& jobs) {
    Input in(job.input);
    refuse_overwrite(job, index, in.id(), read, jobs);
    const bool thumbnail = o.thumbnail > 0;
    Conversion c;
    c.input = job.input;
    c.output = job.output;
    c.in = &in;
    c.to_q0 = !thumbnail && is_q0(job.output);
    c.extension = thumbnail ? ".png" : job.output.extension().string();
    if (!c.to_q0 && !thumbnail && c.extension.empty())
        fail(job.output, "no extension to tell the format by");
    c.load.box = thumbnail ? Box{o.thumbnail, o.thumbnail} : Box{o.fit_width, o.fit_height};
    c.load.thumbnail = thumbnail;
    c.load.pad = o.pad;
    c.load.budget = o.max_memory;
    c.load.bound = o.max_pixels;
    c.width = o.width;
    c.height = o.height;
    std::copy(o.background, o.background + 3, c.background);
    c.save_options = o.save_options;
    c.progress = current->bar;
    int width = 0;
    if (!convert_plain(c, kReports, &width)) {
        const PictureLayer& l = needed_layer();
        if (!c.to_q0) l.refuse_unwritten(job.output, c.extension);
        width = l.convert(c);
    }
    if (c.to_q0 && width > kBoardWidth && !o.quiet)
        say("note: " + shown(job.input) + " is " + std::to_string(width) +
            " pixels wide; the board shows " + std::to_string(kBoardWidth) +
            " columns of it (--fit 640x400 shows it whole on the screen, --fit 1280x32767 "
            "at the board's full width)");
}

// --to: the output's name beside the input or in -d DIR.
fs::path output_for(const fs::path& input, const Options& o) {
    // Only the last extension is replaced: with --to q0 -d out, in/photo.png becomes out/photo.Q0.
    // The .Q0 is in capitals though o.to is lower case.
    fs::path name = input.filename();
    name.replace_extension(o.to == "q0" ? ".Q0" : "." + o.to);
    return (o.dir.empty() ? input.parent_path() : fs::path(o.dir)) / name;
}

// Where a written file lands, so that two names of one place compare equal:
// its directory by device and inode where it exists, and its own name.
std::string place_of(const fs::path& p) {
    // A bare file name has an empty parent, which stat would refuse; "." names the same directory.
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    struct stat st;
    // The file itself need not exist. out/a.png and ./out/a.png give the same text, as does a path
    // through a link to out.
    if (stat(dir.c_str(), &st) == 0)
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" +
               p.filename().string();
    std::error_code ec; // no current directory: the name as given
    // Reached when the directory is not there yet, as with a -d DIR still to be made. Comparison
    // is then by spelling, with "." and ".." steps folded away.
    fs::path whole = fs::absolute(p, ec);
    return (ec ? p : whole).lexically_normal().string();
}

// Two inputs that would write one file: the run is refused before anything
// is written.
std::optional<std::string> collision(const std::vector<Job>& jobs) {
    std::map<std::string, size_t> writer;
    for (size_t i = 0; i < jobs.size(); ++i) {
        for (const fs::path& w : files_written(jobs[i])) {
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
    // Returns the exit status for bad usage, so callers can return its result directly. It runs
    // before any bar is drawn and so has none to clear.
    fprintf(current->err, "q0conv: %s\n(q0conv --help shows the options)\n", message.c_str());
    return 2;
}

// A size W x H of --fit: each side 1 to the largest libvips takes.
std::optional<std::string> parse_size(std::string_view s, int* w, int* h) {
    // The first x or X divides the sides: in 640x400 it is at 3, giving "640" and "400".
    size_t x = s.find_first_of("xX");
    if (x == std::string_view::npos) return "takes a size WxH, such as 1280x4000";
    // Both sides wait here until both have passed, so a refused size leaves *w and *h unchanged.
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

// A whole number of `what` (pixels, seconds), 1 to most.
std::optional<std::string> parse_count(std::string_view s, int64_t most, const char* what,
                                       int64_t* v) {
    switch (parse_number(s, 1, most, v)) {
    case Number::Ok:
        return std::nullopt;
    case Number::NotANumber:
        return "takes a number of " + std::string(what) + " greater than 0, not '" + shown(s) + "'";
    case Number::OutOfRange:
        break;
    }
    return out_of_range(s, 1, most);
}

std::optional<std::string> parse_pixels(std::string_view s, int* v) {
    int64_t n = 0;
    std::optional<std::string> bad = parse_count(s, kMaxSide, "pixels", &n);
    if (!bad) *v = int(n);
    return bad;
}

// A memory size: a number of MiB, or with K, M, G or T (KiB ... TiB).
std::optional<std::string> parse_memory(std::string_view s, uint64_t* bytes) {
    // With digits alone this is npos; the min below then makes the unit empty, and substr(0,
    // digits) takes the whole text.
    size_t digits = s.find_first_not_of("0123456789");
    std::string unit = lower(std::string(s.substr(std::min(digits, s.size()))));
    // Each unit with its power of two. No unit counts as MiB, so 512 and 512M are the same.
    const std::pair<const char*, int> units[] = {
        {"", 20},  {"k", 10},   {"kib", 10}, {"m", 20},   {"mib", 20},
        {"g", 30}, {"gib", 30}, {"t", 40},   {"tib", 40},
    };
    int shift = -1;
    for (auto [name, sh] : units)
        if (unit == name) shift = sh;
    int64_t n = 0;
    // The largest count whose product stays within 2^50 bytes (1024T), so the shift that follows
    // cannot overflow: for G it is 2^20. The max is needed because an unknown unit still has shift
    // -1 here, and a shift by a negative count is undefined.
    const int64_t most = (int64_t(1) << 50) >> std::max(shift, 0);
    Number r = shift < 0 ? Number::NotANumber : parse_number(s.substr(0, digits), 1, most, &n);
    if (r == Number::NotANumber) return "takes a size such as 2048M or 4G, not '" + shown(s) + "'";
    if (r == Number::OutOfRange) return shown(s) + " is out of range (1K to 1024T)";
    *bytes = uint64_t(n) << shift;
    // The floor is inclusive: 65536K is exactly 64M and passes, 65535K does not.
    if (*bytes < 64 * kMiB) return shown(s) + " is too little to convert anything (at least 64M)";
    return std::nullopt;
}

// A processor time in whole seconds, 1 to a year's.
std::optional<std::string> parse_seconds(std::string_view s, unsigned* seconds) {
    int64_t n = 0;
    std::optional<std::string> bad = parse_count(s, 365 * 24 * 3600, "seconds", &n);
    if (!bad) *seconds = unsigned(n);
    return bad;
}

bool parse_colour(const char* s, double rgb[3]) {
    if (*s == '#') ++s;
    // Both tests come before strtoul, which by itself would also take blanks, a sign or a 0x
    // prefix and stop quietly at a wrong character.
    if (strlen(s) != 6 || strspn(s, "0123456789abcdefABCDEF") != 6) return false;
    unsigned long v = strtoul(s, nullptr, 16);
    // Red is in the top byte: ff8000 gives 255, 128, 0.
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
    kMaxTime,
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
    {"max-time", required_argument, nullptr, kMaxTime},
    {"save-options", required_argument, nullptr, kSaveOptions},
    {nullptr, 0, nullptr, 0},
};

// For codes from 256 up, as its callers ensure; 0 would match the closing entry, whose name is
// null.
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
            fputs(usage().c_str(), out);
            return 0;
        case kVersion:
            fprintf(out, "q0conv (MIRAVU) %s\nlibvips %s\n", MIRAVU_VERSION, Q0CONV_VIPS_VERSION);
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
        case kMaxTime:
            bad = parse_seconds(v, &o.max_time);
            break;
        case kBackground:
            if (!parse_colour(v, o.background))
                bad = "takes a colour RRGGBB, such as ffffff, not '" + shown(v) + "'";
            break;
        case kSaveOptions:
            o.save_options = v;
            // Plain NAME=VALUE lists: libvips misreads unbalanced quotes.
            for (unsigned char c : o.save_options)
                if (c < 0x20 || c == 0x7f || strchr("[]'\"\\", c))
                    bad = "takes libvips's options NAME=VALUE, separated by commas, without "
                          "brackets or quotes, such as Q=90 or compression=9,strip";
            break;
        case kTo: {
            std::string f = lower(v[0] == '.' ? v + 1 : v);
            if (!plain_word(f))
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

int run_jobs(const std::vector<Job>& jobs, const Options& o) {
    const std::vector<Read> read = files_read(jobs);
    int status = 0;
    Context& c = *current;
    c.count = jobs.size();
    const unsigned seconds = o.max_time        ? o.max_time
                             : o.thumbnail > 0 ? kThumbnailSeconds
                                               : kPictureSeconds;
    for (size_t i = 0; i < jobs.size(); ++i) {
        c.index = i;
        c.name = shown(jobs[i].input);
        const size_t left = jobs.size() - i - 1;
        start_budget(seconds, fileno(c.err),
                     std::string(c.bar ? "\r\033[K" : "") + "q0conv: " + c.name +
                         ": more than the " + std::to_string(seconds) +
                         " s of processor time q0conv may spend on a picture; not converted" +
                         (left ? ", nor the " + std::to_string(left) + " after it" : "") +
                         " (--max-time raises the limit)\n");
        // Each file shows on the bar from its start to its end: libvips
        // reports its progress only as time passes, and a small picture is
        // done before.
        draw_progress(0);
        try {
            convert(jobs[i], i, o, read, jobs);
            draw_progress(100);
            clear_progress();
            const std::lock_guard<std::recursive_mutex> lock(saying);
            for (const std::string& w : c.warnings) say(w);
        } catch (const Failure& f) {
            say(f.message);
            status = 1;
        } catch (const NoLayer&) {
            stop_budget();
            return 1;
        } catch (const std::bad_alloc&) {
            say(c.name + ": out of memory (--max-memory, or --fit WxH, needs less)");
            status = 1;
        }
        const std::lock_guard<std::recursive_mutex> lock(saying);
        c.name.clear();
        c.warnings.clear();
        if (layer) layer->forget();
    }
    stop_budget();
    return status;
}

int run_parsed(const Options& o, const std::vector<std::string>& inputs) {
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
    // A format it does not write is bad usage: nothing is made for it.
    if (!o.to.empty() && o.to != "q0") {
        const PictureLayer* l = pictures();
        if (!l) return 1;
        try {
            l->refuse_unwritten("--to " + o.to, "." + o.to);
        } catch (const Failure& f) {
            return usage_error(f.message);
        }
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
    current->bar = !o.quiet && isatty(fileno(current->err));
    return run_jobs(jobs, o);
}

} // namespace

// Runs one command line and returns its exit status; nothing here ends the process, so a caller
// may run it again.
int run(const std::vector<std::string>& args, FILE* out, FILE* err, const Limits& limits) {
    Context context;
    context.err = err;
    // Set before parsing, because usage_error already writes through it.
    current = &context;
    Options o;
    std::vector<std::string> inputs;
    int status = parse_command_line(args, out, o, inputs);
    o.max_pixels = limits.max_pixels;
    // A negative status means the parsing found neither an error nor a request for help or
    // version.
    if (status < 0) {
        context.quiet = o.quiet;
        try {
            status = run_parsed(o, inputs);
        } catch (const Failure& f) {
            say(f.message);
            status = 1;
        } catch (const std::exception& e) {
            say(shown(e.what()));
            status = 1;
        }
    }
    fflush(out);
    // The context is about to go out of scope; on_log checks for null and ignores messages that
    // come later.
    current = nullptr;
    return status;
}

void finish() {
    if (layer) layer->finish();
    layer = nullptr;
}

} // namespace q0conv
