// The q0conv picture converter, run as a command on pictures made here with
// libvips: exact pixels both ways, what each kind of picture becomes, the
// sizes it refuses, many files at once, and that a failure names the file,
// ends with status 1 and leaves nothing behind.
#include "tests/support/small_fs.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pty.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker: libx265, which libvips's HEIF writer uses for the
// tests' HEIF pictures, keeps an allocation of its own to the end.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
#endif

namespace {

namespace fs = std::filesystem;
using vips::VImage;

struct Result {
    int status = -1;
    std::string err;
    long peak_kib = 0; // the converter's largest resident size
    // What its process held of the test's own memory when it was forked
    // (counted in its largest size too, which exec does not reset).
    long inherited_kib = 0;
    double cpu_seconds = 0; // its processor time, user and system
    // Its reads of files: the calls and the bytes.
    long read_calls = 0, read_bytes = 0;
};

// The memory q0conv allows itself unless told otherwise.
constexpr long kBudgetKib = 512 * 1024;

// The processor time q0conv may spend on a picture unless told otherwise:
// a thumbnail's, any other conversion's.
constexpr double kThumbnailSeconds = 10, kPictureSeconds = 600;

// The most processor time a run of q0conv on args may take: its budget
// (--max-time, else the default) for each picture it may convert, and a few
// seconds for libvips's start and the process's end (the sanitizers' checks).
double time_allowed(const std::vector<std::string>& args) {
    double seconds = kPictureSeconds;
    size_t words = 0; // every argument that is not an option: at least the pictures
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--thumbnail" || args[i].rfind("--thumbnail=", 0) == 0)
            seconds = std::min(seconds, kThumbnailSeconds);
        if (args[i].rfind("-", 0) != 0) ++words;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--max-time" && i + 1 < args.size()) seconds = std::stod(args[i + 1]);
        if (args[i].rfind("--max-time=", 0) == 0) seconds = std::stod(args[i].substr(11));
    }
    return seconds * double(std::max<size_t>(words, 1)) + 5;
}

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

// This process's resident size now.
long resident_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The converter, or another copy of it (binary).
[[noreturn]] void exec_q0conv(const fs::path& dir, std::vector<std::string> args,
                              const char* binary = Q0CONV_BIN) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    alarm(120); // a converter that hangs dies of SIGALRM, not the suite's timeout
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's quarantine holds what is freed, up to 256 MB,
    // in the converter's largest size: a little of it is kept, so that its
    // peak is the converter's own memory.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16")
               .c_str(),
           1);
#endif
    std::vector<char*> argv{const_cast<char*>("q0conv")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A scratch directory for each test, the converter's current directory.
class Q0conv : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(VIPS_INIT("q0conv_tests"), 0);
        vips_cache_set_max(0); // a file read again is read afresh
    }
    void SetUp() override {
        char pattern[] = "/tmp/q0conv-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path at(const std::string& name) const { return dir_ / name; }
    // Another copy of the converter to run in its place (empty: the build's).
    fs::path binary_;

    // The converter with its standard error in a pipe; `before` runs in the
    // child first and returns -1 to go on to the converter, or the child's
    // exit status. Whatever the input, it stays within its memory budget
    // (the default, or the --max-memory given in M or G) and its processor
    // time.
    Result run(std::vector<std::string> args, const std::function<int()>& before = {}) const {
        const double allowed = time_allowed(args);
        long budget_kib = kBudgetKib;
        for (size_t i = 0; i < args.size(); ++i) {
            std::string value = args[i].rfind("--max-memory=", 0) == 0 ? args[i].substr(13)
                                : args[i] == "--max-memory" && i + 1 < args.size() ? args[i + 1]
                                                                                   : "";
            if (value.empty()) continue;
            size_t digits = value.find_first_not_of("0123456789");
            if (digits == 0 || digits > 7 || digits == std::string::npos ||
                digits + 1 != value.size() || !strchr("MG", value[digits]))
                budget_kib = -1; // a size the check does not read: not checked
            else
                budget_kib = std::stol(value) * (value[digits] == 'G' ? 1024 * 1024 : 1024);
        }
        Result r = run_unchecked(std::move(args), before);
        if (budget_kib > 0) expect_within(r, budget_kib);
        EXPECT_LT(r.cpu_seconds, allowed) << "processor time";
        return r;
    }

    // The converter held no more than the budget: its largest size, unless
    // that is no more than what it held of the test's memory at the fork.
    void expect_within(const Result& r, long budget_kib) const {
        if (r.peak_kib <= r.inherited_kib + 1024) return;
        EXPECT_LT(r.peak_kib, budget_kib + beyond_base()) << "peak memory";
    }

    // What the converter holds before any picture beyond the 40 MiB it
    // counts for that (a sanitizer's own memory), which is not the picture's:
    // measured once on a tiny conversion.
    long beyond_base() const {
        static long kib = -1;
        if (kib < 0) {
            VImage::black(2, 2).cast(VIPS_FORMAT_UCHAR).write_to_file(at("base-tiny.png").c_str());
            Result tiny = run_unchecked({"base-tiny.png", "BASE-TINY.Q0"}, {});
            EXPECT_EQ(tiny.status, 0) << tiny.err;
            for (const char* name : {"base-tiny.png", "BASE-TINY.Q0", "BASE-TINY.FAL"})
                fs::remove(at(name));
            kib = tiny.peak_kib <= tiny.inherited_kib + 1024
                      ? 0
                      : std::max(0L, tiny.peak_kib - 40 * 1024);
        }
        return kib;
    }

    Result run_unchecked(std::vector<std::string> args, const std::function<int()>& before) const {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const long inherited = resident_kib();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            if (before)
                if (int status = before(); status >= 0) _exit(status);
            exec_q0conv(dir_, std::move(args), binary_.empty() ? Q0CONV_BIN : binary_.c_str());
        }
        close(fds[1]);
        Result r;
        r.err = slurp(fds[0]);
        close(fds[0]);
        // Its reads, counted while it is a zombie (its threads' too).
        siginfo_t ended = {};
        waitid(P_PID, id_t(pid), &ended, WEXITED | WNOWAIT);
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        for (std::string key; io >> key;) {
            long value = 0;
            io >> value;
            if (key == "rchar:") r.read_bytes = value;
            if (key == "syscr:") r.read_calls = value;
        }
        int status = 0;
        struct rusage usage = {};
        wait4(pid, &status, 0, &usage);
        r.status = exit_status(status);
        r.peak_kib = usage.ru_maxrss;
        r.inherited_kib = inherited;
        r.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return r;
    }

    // The converter on a pseudo-terminal: everything it writes there.
    Result run_on_terminal(std::vector<std::string> args) const {
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) exec_q0conv(dir_, std::move(args));
        Result r;
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) r.err.append(buf, size_t(n));
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = exit_status(status);
        return r;
    }

    // The names in the scratch directory, hidden ones (temporary files) too.
    std::set<std::string> names() const {
        std::set<std::string> s;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            s.insert(fs::relative(e.path(), dir_).string());
        return s;
    }

    fs::path dir_;
};

// width x height pixels, three bytes each, every one different from its
// neighbours so that a shifted, swapped or rounded byte shows.
std::string pattern(int width, int height, int bands = 3) {
    std::string p(size_t(width) * height * bands, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = char((i * 7 + i / 251 * 13) & 0xff);
    return p;
}

VImage image_of(const std::string& bytes, int width, int height, int bands,
                VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    VImage m = VImage::new_from_memory(const_cast<char*>(bytes.data()), bytes.size(), width, height,
                                       bands, format);
    bool grey = bands < 3;
    bool wide = format == VIPS_FORMAT_USHORT;
    VipsInterpretation kind = grey ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    return m.copy(VImage::option()->set("interpretation", kind)).copy_memory();
}

// The picture marked as its camera's turned a quarter clockwise (EXIF
// orientation 6): shown, it is as tall as it is stored wide.
VImage turned(VImage picture) {
    VImage t = picture.copy();
    t.set("orientation", 6);
    return t;
}

// What q0conv said on standard error, line by line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A failure as users read it: one line, "q0conv: ", naming each of `named`,
// no control byte that could move a terminal's cursor.
void expect_one_line(const Result& r, std::initializer_list<std::string> named) {
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("q0conv: ", 0), 0u) << r.err;
    for (const std::string& n : named)
        EXPECT_NE(lines[0].find(n), std::string::npos) << n << ": " << r.err;
    for (unsigned char c : lines[0]) EXPECT_FALSE(c < 0x20 || c == 0x7f) << r.err;
}

// A picture's pixels as 8-bit bytes, as libvips reads them.
std::string pixels_of(const fs::path& p) {
    VImage in = VImage::new_from_file(p.c_str());
    size_t size = 0;
    void* mem = in.write_to_memory(&size);
    std::string s(static_cast<char*>(mem), size);
    g_free(mem);
    return s;
}

// A 640 x 400 picture's pixels: the size the viewer shows a .Q0 at that has
// no header.
const std::string& screen_pixels() {
    static const std::string p = pattern(640, 400);
    return p;
}

std::string header(int w, int h) {
    return "F_ALL\r\n" + std::to_string(w) + " " + std::to_string(h) + "\r\n";
}

TEST_F(Q0conv, APngThroughQ0AndBackKeepsEveryPixel) {
    const std::string rgb = pattern(321, 203);
    image_of(rgb, 321, 203, 3).write_to_file(at("photo.png").c_str());

    Result to_q0 = run({"photo.png", "PHOTO.Q0"});
    ASSERT_EQ(to_q0.status, 0) << to_q0.err;
    EXPECT_EQ(to_q0.err, "") << "nothing on standard error in a pipe";
    EXPECT_EQ(read_file(at("PHOTO.Q0")), rgb) << "R, G, B bytes, rows top to bottom";
    EXPECT_EQ(read_file(at("PHOTO.FAL")), header(321, 203));

    Result back = run({"PHOTO.Q0", "back.png"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(pixels_of(at("back.png")), rgb);
    EXPECT_EQ(VImage::new_from_file(at("back.png").c_str()).width(), 321);
}

// A plain PNG or JPEG to .Q0 is decoded without libvips, to the pixels
// libvips decodes; whatever asks for more (an orientation, a colour
// profile, transparency, another format) is left to the picture layer: a
// copy of the command without its layer beside it refuses those, with a
// message, and writes nothing.
TEST_F(Q0conv, APlainPngOrJpegBecomesLibvipssPixelsWithoutItsPictureLayer) {
    fs::create_directory(at("alone"));
    fs::copy_file(Q0CONV_BIN, at("alone/q0conv"));
    const std::string rgb = pattern(317, 199);
    const VImage picture = image_of(rgb, 317, 199, 3);
    picture.write_to_file(at("plain.png").c_str());
    picture.write_to_file(at("plain.jpg").c_str(), VImage::option()->set("Q", 90));
    picture.write_to_file(
        at("full.jpg").c_str(),
        VImage::option()->set("Q", 98)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
    turned(picture).write_to_file(at("turned.jpg").c_str());
    picture.bandjoin_const({200}).write_to_file(at("alpha.png").c_str());
    picture.write_to_file(at("plain.webp").c_str());
    struct Case {
        const char* name;
        bool plain;
    };
    for (const Case& c :
         {Case{"plain.png", true}, Case{"plain.jpg", true}, Case{"full.jpg", true},
          Case{"turned.jpg", false}, Case{"alpha.png", false}, Case{"plain.webp", false}}) {
        SCOPED_TRACE(c.name);
        binary_.clear();
        Result whole = run({c.name, "WHOLE.Q0"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        binary_ = at("alone/q0conv");
        Result alone = run_unchecked({c.name, "ALONE.Q0"}, {});
        if (c.plain) {
            ASSERT_EQ(alone.status, 0) << alone.err;
            EXPECT_EQ(alone.err, "");
            EXPECT_EQ(read_file(at("ALONE.Q0")), read_file(at("WHOLE.Q0")));
            EXPECT_EQ(read_file(at("ALONE.FAL")), read_file(at("WHOLE.FAL")));
            VImage decoded = VImage::new_from_file(at(c.name).c_str()).autorot();
            size_t size = 0;
            void* mem = decoded.write_to_memory(&size);
            EXPECT_EQ(read_file(at("ALONE.Q0")), std::string(static_cast<char*>(mem), size));
            g_free(mem);
        } else {
            EXPECT_EQ(alone.status, 1);
            expect_one_line(alone, {"libvips would not start", "picture layer"});
            EXPECT_FALSE(fs::exists(at("ALONE.Q0")));
            EXPECT_FALSE(fs::exists(at("ALONE.FAL")));
        }
        fs::remove(at("ALONE.Q0"));
        fs::remove(at("ALONE.FAL"));
        // An output that cannot be made, once the picture is known plain: a
        // failure naming it, the decoder let go (the sanitizers' build
        // checks that nothing of it is kept).
        Result missing = run_unchecked({c.name, "missing/OUT.Q0"}, {});
        EXPECT_EQ(missing.status, 1) << missing.err;
        if (c.plain) expect_one_line(missing, {"missing/OUT"});
    }
    // The usage and the version need no picture layer either.
    binary_ = at("alone/q0conv");
    for (const char* option : {"--help", "--version"})
        EXPECT_EQ(run_unchecked({option}, {}).status, 0) << option;
    binary_.clear();
}

TEST_F(Q0conv, EveryKindOfPictureBecomes8BitRgbOnItsBackground) {
    // 2 x 1 pictures: what the two pixels become in the .Q0 file.
    auto u16 = [](std::initializer_list<uint16_t> v) {
        return std::string(reinterpret_cast<const char*>(std::data(v)), v.size() * 2);
    };
    struct Case {
        const char* name;
        VImage picture;
        const char* save_options;
        std::vector<std::string> options;
        std::string want;
    };
    const Case cases[] = {
        {"16-bit RGB keeps the high bytes",
         image_of(u16({0x1234, 0xabcd, 0xff00, 0x00ff, 0x8080, 0x7fff}), 2, 1, 3,
                  VIPS_FORMAT_USHORT),
         "[bitdepth=16]",
         {},
         std::string("\x12\xab\xff\x00\x80\x7f", 6)},
        {"grey becomes three equal bytes",
         image_of("\x10\xf0", 2, 1, 1),
         "",
         {},
         "\x10\x10\x10\xf0\xf0\xf0"},
        {"16-bit grey",
         image_of(u16({0x4000, 0xc0ff}), 2, 1, 1, VIPS_FORMAT_USHORT),
         "[bitdepth=16]",
         {},
         "\x40\x40\x40\xc0\xc0\xc0"},
        {"transparent on black by default",
         image_of(std::string("\xff\x20\x40\x00\x11\x22\x33\xff", 8), 2, 1, 4),
         "",
         {},
         std::string("\x00\x00\x00\x11\x22\x33", 6)},
        {"transparent on --background",
         image_of(std::string("\xff\x20\x40\x00\x11\x22\x33\xff", 8), 2, 1, 4),
         "",
         {"--background", "ff8001"},
         "\xff\x80\x01\x11\x22\x33"},
        {"half transparent grey on white",
         image_of(std::string("\x00\x80\xff\xff", 4), 2, 1, 2),
         "",
         {"--background", "FFFFFF"},
         "\x7f\x7f\x7f\xff\xff\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.picture.write_to_file((at("in.png").string() + c.save_options).c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"in.png", "OUT.Q0"});
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got = read_file(at("OUT.Q0"));
        ASSERT_EQ(got.size(), 6u);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(uint8_t(got[i]), uint8_t(c.want[i]), 1) << "byte " << i;
        if (c.options.empty() && c.picture.bands() != 2 && c.picture.bands() != 4) {
            EXPECT_EQ(got, c.want) << "exact where nothing is blended";
        }
    }
}

TEST_F(Q0conv, APalettePictureBecomesTheColoursItShows) {
    // Four colours, so the palette holds them exactly.
    std::string rgb;
    for (int i = 0; i < 64 * 16; ++i)
        rgb += std::string(i % 4 == 0   ? "\xff\x00\x00"
                           : i % 4 == 1 ? "\x00\xff\x00"
                           : i % 4 == 2 ? "\x10\x20\x30"
                                        : "\xff\xff\xff",
                           3);
    image_of(rgb, 64, 16, 3).write_to_file(at("pal.png[palette=true]").c_str());
    // The file really is a palette PNG: its colour type byte (3) in the IHDR.
    ASSERT_EQ(read_file(at("pal.png"))[25], 3) << "not written with a palette";
    Result r = run({"pal.png", "PAL.Q0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("PAL.Q0")), rgb);
}

TEST_F(Q0conv, FitShrinksKeepingTheAspectAndNeverEnlarges) {
    struct Case {
        int w, h;
        const char* fit;
        int want_w, want_h;
    };
    const Case cases[] = {
        {400, 100, "100x100", 100, 25},      {100, 400, "100x100", 25, 100},
        {50, 20, "100x100", 50, 20},         {10241, 2, "10240x32767", 10240, 2},
        {1, 32768, "10240x32767", 1, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " --fit " + c.fit);
        VImage::black(c.w, c.h, VImage::option()->set("bands", 3))
            .cast(VIPS_FORMAT_UCHAR)
            .write_to_file(at("in.png").c_str());
        Result r = run({"--fit", c.fit, "in.png", "OUT.Q0"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(at("OUT.FAL")), header(c.want_w, c.want_h));
        EXPECT_EQ(fs::file_size(at("OUT.Q0")), size_t(c.want_w) * c.want_h * 3);
    }
}

TEST_F(Q0conv, APictureTheViewerCannotTakeIsRefusedAndNothingIsWritten) {
    struct Case {
        int w, h;
    };
    for (const Case c : {Case{10241, 1}, Case{1, 32768}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        VImage::black(c.w, c.h).cast(VIPS_FORMAT_UCHAR).write_to_file(at("big.png").c_str());
        Result r = run({"big.png", "BIG.Q0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("big.png"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--fit"), std::string::npos) << r.err;
        EXPECT_EQ(names(), std::set<std::string>{"big.png"});
        // Any other format takes it.
        EXPECT_EQ(run({"big.png", "big.tif"}).status, 0);
        fs::remove(at("big.tif"));
    }
}

// By its size alone: a turned picture is not decoded whole to turn it
// first. (Its pixels here are cut short, which reading them would tell.)
TEST_F(Q0conv, APictureTheViewerCannotTakeIsRefusedBeforeItsPixelsAreRead) {
    turned(VImage::black(40000, 8).cast(VIPS_FORMAT_UCHAR)).write_to_file(at("whole.jpg").c_str());
    const std::string jpeg = read_file(at("whole.jpg"));
    write_file(at("tall.jpg"), jpeg.substr(0, jpeg.size() / 2));
    Result r = run({"tall.jpg", "TALL.Q0"});
    EXPECT_EQ(r.status, 1);
    expect_one_line(r, {"tall.jpg", "8 x 40000", "--fit"});
}

TEST_F(Q0conv, AQ0IsReadAtTheSizeItsHeaderOrTheOptionsGive) {
    const std::string rgb = pattern(40, 30);
    write_file(at("pic.q0"), rgb);

    Result no_size = run({"pic.q0", "a.png"});
    EXPECT_EQ(no_size.status, 1);
    EXPECT_NE(no_size.err.find("pic.q0"), std::string::npos) << no_size.err;

    ASSERT_EQ(run({"-x", "40", "-y", "30", "pic.q0", "a.png"}).status, 0);
    EXPECT_EQ(pixels_of(at("a.png")), rgb);

    // The header found whatever its letter case, as the viewer finds it; LF
    // lines and a lower-case keyword as the viewer takes them.
    write_file(at("PIC.FAL"), "f_all comment\n40 30 more\n");
    ASSERT_EQ(run({"pic.q0", "b.png"}).status, 0);
    EXPECT_EQ(pixels_of(at("b.png")), rgb);

    // What the header leaves out is the viewer's 640 x 400, as it shows it.
    const std::string tall = pattern(40, 400);
    struct Case {
        const char* header; // nullptr: none
        const std::string* pixels;
    };
    const Case cases[] = {
        {"F_ALL\r\n40\r\n", &tall},
        {"F_ALL\r\n40 0\r\n", &tall},
        {"F_ALL\r\n", &screen_pixels()},
        {nullptr, &screen_pixels()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "no header");
        fs::remove(at("PIC.FAL"));
        fs::remove(at("c.png"));
        write_file(at("TOLD.Q0"), *c.pixels);
        fs::remove(at("TOLD.FAL"));
        if (c.header) write_file(at("TOLD.FAL"), c.header);
        Result r = run({"TOLD.Q0", "c.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pixels_of(at("c.png")), *c.pixels);
    }
}

TEST_F(Q0conv, AQ0WhoseSizeDoesNotMatchIsRefusedUnlessPadFillsIt) {
    const std::string rgb = pattern(10, 8);
    struct Case {
        const char* name;
        size_t bytes;
        bool pad;
        bool ok;
        int rows_kept;
    };
    const Case cases[] = {
        {"two rows short", 30 * 6, false, false, 0},
        {"two rows short, --pad", 30 * 6, true, true, 6},
        {"half a row short, --pad: the partial row black too", 30 * 8 - 15, true, true, 7},
        {"nothing at all, --pad", 0, true, true, 0},
        {"a row too long", 30 * 8 + 30, false, false, 0},
        {"a row too long, --pad", 30 * 8 + 30, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("out.png"));
        std::string file = (rgb + std::string(30, '\x55')).substr(0, c.bytes);
        write_file(at("PIC.Q0"), file);
        write_file(at("PIC.FAL"), header(10, 8));
        std::vector<std::string> args{"PIC.Q0", "out.png"};
        if (c.pad) args.insert(args.begin(), "--pad");
        Result r = run(args);
        if (!c.ok) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("PIC.Q0"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(at("out.png")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        std::string want = rgb.substr(0, size_t(c.rows_kept) * 30);
        want.resize(rgb.size(), '\0');
        EXPECT_EQ(pixels_of(at("out.png")), want);
    }
}

TEST_F(Q0conv, ManyFilesBesideTheirInputsOrIntoADirectory) {
    for (int i = 0; i < 3; ++i)
        image_of(pattern(20 + i, 10), 20 + i, 10, 3)
            .write_to_file(at("p" + std::to_string(i) + ".png").c_str());
    fs::create_directory(at("out"));

    Result r = run({"--to", "q0", "-d", "out", "p0.png", "p1.png", "p2.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar in a pipe";
    for (int i = 0; i < 3; ++i) {
        std::string base = "out/p" + std::to_string(i);
        EXPECT_EQ(read_file(at(base + ".Q0")), pattern(20 + i, 10));
        EXPECT_EQ(read_file(at(base + ".FAL")), header(20 + i, 10));
    }

    // And back, each beside its input.
    r = run({"--to", "png", "out/p0.Q0", "out/p2.Q0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pixels_of(at("out/p0.png")), pattern(20, 10));
    EXPECT_EQ(pixels_of(at("out/p2.png")), pattern(22, 10));
}

TEST_F(Q0conv, AFailureNamesItsFileAndTheOthersAreStillConverted) {
    image_of(pattern(64, 64), 64, 64, 3).write_to_file(at("good.png").c_str());
    // A PNG cut short: its header reads, its pixels run out half way, while
    // the output is already being written.
    std::string png = read_file(at("good.png"));
    write_file(at("cut.png"), png.substr(0, png.size() / 2));
    write_file(at("junk.png"), "not a picture");

    Result r = run({"--to", "q0", "cut.png", "junk.png", "good.png", "missing.png"});
    EXPECT_EQ(r.status, 1);
    for (const char* name : {"cut.png", "junk.png", "missing.png"})
        EXPECT_NE(r.err.find(std::string("q0conv: ") + name + ":"), std::string::npos)
            << name << " not named in:\n"
            << r.err;
    EXPECT_EQ(r.err.find("good.png"), std::string::npos) << r.err;
    EXPECT_EQ(names(),
              (std::set<std::string>{"cut.png", "junk.png", "good.png", "good.Q0", "good.FAL"}))
        << "nothing partial, no temporary file";

    // One conversion: the same.
    r = run({"cut.png", "cut.png.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(at("cut.png.png")));
    // An output beside nothing writable, an unknown format, the input itself.
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"good.png", "no/such/dir/A.Q0"}, "no/such/dir/A.Q0"},
        {{"good.png", "a.unknown"}, "a.unknown"},
        {{"good.png", "good.png"}, "good.png"},
        {{"--to", "png", "good.png"}, "good.png"},
    };
    for (const Case& c : cases) {
        Result e = run(c.args);
        EXPECT_EQ(e.status, 1) << c.named;
        EXPECT_NE(e.err.find(std::string(c.named) + ":"), std::string::npos) << e.err;
    }
    EXPECT_EQ(pixels_of(at("good.png")), pattern(64, 64)) << "the input is untouched";
    EXPECT_EQ(names().size(), 5u);
}

// A PNM in text (P1, P2, P3) or of packed bits (P4) too short for its
// samples: libvips's reader takes every sample missing at the end as 0 and
// reads on, so a few bytes declaring millions of pixels would become a black
// picture after minutes. The whole pictures, as short as their formats
// allow, are read exactly.
TEST_F(Q0conv, APnmReadAByteAtATimeTooShortForItsPixelsIsRefusedAsCutShort) {
    struct Case {
        const char* name;
        std::string text;
        bool whole;
        std::string pixels; // of a whole one, RGB
    };
    const Case cases[] = {
        {"grey.pgm", "P2\n3 2\n255\n0 255 0 255 0 255\n", true,
         std::string("\x00\x00\x00\xff\xff\xff\x00\x00\x00\xff\xff\xff\x00\x00\x00\xff\xff\xff",
                     18)},
        {"rgb.ppm", "P3 1 2 255 1 2 3 4 5 6", true, "\x01\x02\x03\x04\x05\x06"},
        {"bits.pbm", "P1 2 1 1 0", true, std::string("\x00\x00\x00\xff\xff\xff", 6)},
        {"grey-cut.pgm", "P2\n3 2\n255\n0 255 0 255 0", false, ""},
        {"rgb-cut.ppm", "P3 1 2 255 1 2 3 4 5", false, ""},
        {"bits-cut.pbm", "P1 3 1 1 0", false, ""},
        {"empty.ppm", "P3\n2000 2000\n255\n", false, ""},
        // Rows of 9 pixels in 2 bytes each: the first black, the second white.
        {"packed.pbm", std::string("P4\n9 2\n\xff\x80\x00\x00", 11), true,
         std::string(27, '\x00') + std::string(27, '\xff')},
        {"packed-cut.pbm", std::string("P4\n9 2\n\xff\x80\x00", 10), false, ""},
        {"packed-empty.pbm", "P4\n8000 8000\n", false, ""},
    };
    for (const Case& c : cases) write_file(at(c.name), c.text);
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* out : {"OUT.Q0", "o.png"}) {
            Result r = run({c.name, out});
            if (c.whole) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(out == std::string("o.png") ? pixels_of(at(out)) : read_file(at(out)),
                          c.pixels);
            } else {
                EXPECT_EQ(r.status, 1);
                expect_one_line(r, {c.name, "cut short"});
                EXPECT_EQ(names(), before) << "nothing written";
            }
            fs::remove(at(out));
            fs::remove(at("OUT.FAL"));
        }
    }
}

// A picture damaged but readable (a JPEG whose scan does not cover every
// coefficient) is converted, with libjpeg's warnings as lines naming it:
// the line break libjpeg ends its text with is not shown as a character.
// With -q, nothing.
TEST_F(Q0conv, ADamagedButReadablePictureIsConvertedWithItsWarningsAsLines) {
    VImage::black(16, 16, VImage::option()->set("bands", 3))
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(at("good.jpg").c_str());
    std::string jpeg = read_file(at("good.jpg"));
    const size_t sos = jpeg.find("\xff\xda");
    ASSERT_NE(sos, std::string::npos);
    const size_t components = static_cast<unsigned char>(jpeg[sos + 4]);
    jpeg[sos + 5 + 2 * components + 1] = 62; // its last coefficient 62, not 63
    write_file(at("odd.jpg"), jpeg);

    Result r = run({"odd.jpg", "ODD.Q0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("ODD.FAL")), header(16, 16));
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << "libjpeg's warning told";
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("q0conv: odd.jpg: ", 0), 0u) << line;
        EXPECT_FALSE(line.ends_with("\\x0a")) << line;
        for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line;
    }
    r = run({"-q", "odd.jpg", "quiet.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(Q0conv, AProgressBarOnlyOnATerminal) {
    image_of(pattern(200, 300), 200, 300, 3).write_to_file(at("a.png").c_str());
    image_of(pattern(200, 300), 200, 300, 3).write_to_file(at("b.png").c_str());
    Result r = run_on_terminal({"--to", "q0", "a.png", "b.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2/2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b.png"), std::string::npos) << r.err;

    r = run_on_terminal({"-q", "--to", "png", "a.Q0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "-q: no bar";
}

TEST_F(Q0conv, HelpVersionAndBadUsage) {
    Result help = run_on_terminal({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("--fit WxH"), std::string::npos) << help.err;
    Result version = run_on_terminal({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err.rfind("q0conv (MIRAVU) ", 0), 0u) << version.err;

    for (std::vector<std::string> bad : {std::vector<std::string>{},
                                         {"a.png"},
                                         {"a.png", "b.png", "c.png"},
                                         {"--bogus", "a", "b"},
                                         {"--fit", "100", "a", "b"},
                                         {"--background", "red", "a", "b"},
                                         {"-x", "0", "a", "b"},
                                         {"-d", ".", "a", "b"}}) {
        Result r = run(bad);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(bad);
        EXPECT_NE(r.err.find("q0conv: "), std::string::npos);
    }
}

std::string be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG chunk: its length, its type and data, their CRC.
std::string png_chunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

// A PNG of width x height black pixels of one bit, made without decoding
// anything: its rows of zeros deflated in pieces. Interlaced (Adam7), its
// seven passes of rows are zeros too.
std::string black_png(uint32_t width, uint32_t height, bool interlaced = false) {
    const auto& chunk = png_chunk;
    z_stream z = {};
    deflateInit(&z, Z_BEST_COMPRESSION);
    // Each row: filter byte 0, then the bits.
    std::vector<std::pair<uint32_t, uint32_t>> passes{{width, height}}; // columns, rows
    if (interlaced) {
        passes.clear();
        const uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : adam7) {
            uint32_t cols = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
            uint32_t rows = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
            if (cols && rows) passes.emplace_back(cols, rows);
        }
    }
    std::vector<std::string> rows;
    for (auto [cols, count] : passes) rows.insert(rows.end(), count, std::string());
    size_t at = 0;
    for (auto [cols, count] : passes)
        for (uint32_t y = 0; y < count; ++y) rows[at++].assign(1 + (cols + 7) / 8, '\0');
    std::string idat, buf(1 << 16, '\0');
    for (size_t y = 0; y <= rows.size(); ++y) {
        const std::string& row = y < rows.size() ? rows[y] : idat;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = y < rows.size() ? uInt(row.size()) : 0;
        int flush = y < rows.size() ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = uInt(buf.size());
            deflate(&z, flush);
            idat.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string ihdr =
        be32(width) + be32(height) + std::string("\x01\x00\x00\x00", 4) + char(interlaced ? 1 : 0);
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST_F(Q0conv, TwoInputsThatWouldWriteOneOutputAreRefusedBeforeAnythingIsWritten) {
    fs::create_directories(at("a"));
    fs::create_directories(at("b"));
    for (const char* name : {"a/x.png", "b/x.jpg", "a/first.png"})
        image_of(pattern(8, 6), 8, 6, 3).write_to_file(at(name).c_str());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {{"--to", "q0", "-d", "out", "a/first.png", "a/x.png", "b/x.jpg"},
         {"a/x.png", "b/x.jpg", "out/x.Q0"}},
        {{"--to", "png", "-d", "out", "a/x.png", "b/x.jpg"}, {"a/x.png", "b/x.jpg", "out/x.png"}},
        // Beside their inputs: two names of one directory.
        {{"--to", "q0", "a/x.png", "a/../a/x.png"}, {"a/x.png", "a/../a/x.png", "x.Q0"}},
    };
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        for (const std::string& n : c.named) EXPECT_NE(lines[0].find(n), std::string::npos) << n;
        EXPECT_EQ(names(), before) << "nothing written, -d not made";
    }
}

TEST_F(Q0conv, AMissingDirectoryIsMadeWithItsParents) {
    image_of(pattern(8, 6), 8, 6, 3).write_to_file(at("p.png").c_str());
    Result r = run({"--to", "q0", "-d", "new/deeper/out", "p.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("new/deeper/out/p.Q0")), pattern(8, 6));

    write_file(at("file"), "x");
    for (const char* dir : {"file", "file/sub"}) {
        Result e = run({"--to", "q0", "-d", dir, "p.png"});
        EXPECT_EQ(e.status, 1) << dir;
        expect_one_line(e, {dir});
    }
}

TEST_F(Q0conv, APictureWiderThanTheBoardIsConvertedWithANoteOnTheFitsThatShowItWhole) {
    image_of(pattern(1281, 4), 1281, 4, 3).write_to_file(at("wide.png").c_str());
    image_of(pattern(1280, 4), 1280, 4, 3).write_to_file(at("board.png").c_str());
    Result r = run({"wide.png", "WIDE.Q0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("WIDE.Q0")), pattern(1281, 4)) << "converted as it is";
    expect_one_line(r, {"wide.png", "1280", "--fit 640x400", "--fit 1280x32767"});

    struct Case {
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{{"-q", "wide.png", "Q.Q0"}}, Case{{"board.png", "B.Q0"}},
                          Case{{"wide.png", "wide.tif"}}}) {
        Result quiet = run(c.args);
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "") << testing::PrintToString(c.args);
    }
}

TEST_F(Q0conv, OptionsTakeTheirValuesInGetoptsForms) {
    write_file(at("pic.q0"), pattern(40, 30));
    write_file(at("-odd.q0"), pattern(40, 30));
    const std::vector<std::vector<std::string>> same = {
        {"-x40", "-y30", "pic.q0", "out.png"},
        {"-x", "40", "-y", "30", "pic.q0", "out.png"},
        {"-qx40", "-y30", "pic.q0", "out.png"},
        {"pic.q0", "-x", "40", "out.png", "-y30"},
        {"-x40", "-y30", "--max-memory=128M", "pic.q0", "out.png"},
        {"-x40", "-y30", "--", "-odd.q0", "out.png"},
    };
    for (const auto& args : same) {
        SCOPED_TRACE(testing::PrintToString(args));
        fs::remove(at("out.png"));
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pixels_of(at("out.png")), pattern(40, 30));
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-x40", "-y30", "--fit=20x15", "pic.q0", "small.png"},
             {"-x40", "-y30", "--fit", "20x15", "pic.q0", "small.png"},
             {"--thumbnail=20", "-x40", "-y30", "pic.q0", "small.png"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        VImage small = VImage::new_from_file(at("small.png").c_str());
        EXPECT_EQ(small.width(), 20);
        EXPECT_EQ(small.height(), 15);
    }
    struct Bad {
        std::vector<std::string> args;
        const char* named;
    };
    for (const Bad& b :
         {Bad{{"pic.q0", "out.png", "-x"}, "-x"}, Bad{{"pic.q0", "out.png", "--fit"}, "--fit"},
          Bad{{"--pad=1", "pic.q0", "out.png"}, "--pad"}, Bad{{"-z", "pic.q0", "out.png"}, "-z"}}) {
        Result r = run(b.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(b.args);
        EXPECT_NE(r.err.find(b.named), std::string::npos) << r.err;
    }
}

TEST_F(Q0conv, AThumbnailIsAPngWhoseLongerSideIsNNeverEnlarged) {
    image_of(pattern(640, 400), 640, 400, 3).write_to_file(at("screen.png").c_str());
    image_of(pattern(100, 400), 100, 400, 3).write_to_file(at("tall.png").c_str());
    image_of(pattern(50, 20), 50, 20, 3).write_to_file(at("small.png").c_str());
    write_file(at("PIC.Q0"), pattern(300, 200));
    write_file(at("PIC.FAL"), header(300, 200));
    write_file(at("BARE.Q0"), pattern(640, 400));
    // A camera's picture on its side: 40 x 20 stored, shown 20 x 40.
    turned(image_of(pattern(40, 20), 40, 20, 3)).write_to_file(at("turned.jpg").c_str());
    ASSERT_EQ(VImage::new_from_file(at("turned.jpg").c_str()).get_int("orientation"), 6);
    struct Case {
        const char* input;
        int n, want_w, want_h;
    };
    const Case cases[] = {
        {"screen.png", 128, 128, 80}, {"tall.png", 128, 32, 128}, {"small.png", 128, 50, 20},
        {"PIC.Q0", 100, 100, 67},     {"BARE.Q0", 128, 128, 80},  {"turned.jpg", 20, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove(at("thumb"));
        // The thumbnailer's output name need not say PNG: it is one.
        Result r = run({"--thumbnail", std::to_string(c.n), c.input, "thumb"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(at("thumb")).substr(0, 8), "\x89PNG\r\n\x1a\n");
        VImage t = VImage::new_from_file(at("thumb").c_str());
        EXPECT_EQ(t.width(), c.want_w);
        EXPECT_EQ(t.height(), c.want_h);
    }
    EXPECT_EQ(run({"--thumbnail", "64", "screen.png"}).status, 2);
    EXPECT_EQ(run({"--thumbnail", "64", "--to", "png", "screen.png"}).status, 2);
}

TEST_F(Q0conv, PathsThatCannotBeExaminedAreAMessageNotACrash) {
    image_of(pattern(8, 6), 8, 6, 3).write_to_file(at("p.png").c_str());
    fs::create_symlink("loop", at("loop"));
    const std::string long_name(300, 'n');
    std::vector<std::vector<std::string>> cases = {
        {"--to", "q0", "-d", long_name, "p.png"},
        {"--to", "q0", "-d", "loop/out", "p.png"},
        {"--to", "q0", "-d", "loop", "p.png"},
        {"p.png", long_name + ".Q0"},
        {"p.png", "loop/x.png"},
        {long_name + ".png", "o.Q0"},
        {"loop/p.png", "o.Q0"},
        {"--thumbnail", "64", "loop", "t.png"},
    };
    if (geteuid() != 0) { // root searches any directory
        fs::create_directory(at("locked"));
        fs::permissions(at("locked"), fs::perms::none);
        cases.push_back({"--to", "q0", "-d", "locked/out", "p.png"});
        cases.push_back({"p.png", "locked/o.Q0"});
    }
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, {});
    }
    if (geteuid() != 0) fs::permissions(at("locked"), fs::perms::owner_all);
}

TEST_F(Q0conv, NamesAreFileNamesNeverLibvipsOptions) {
    image_of(pattern(64, 48), 64, 48, 3).write_to_file(at("photo.jpg").c_str());
    image_of(pattern(8, 6), 8, 6, 3).write_to_file(at("real.png").c_str());
    const std::string photo = read_file(at("photo.jpg"));
    fs::create_hard_link(at("photo.jpg"), at("hard.jpg"));
    fs::create_symlink("photo.jpg", at("link.jpg"));
    const std::set<std::string> before = names();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* named;
    };
    const Case cases[] = {
        {{"photo.jpg", "photo.jpg[Q=2]"}, 1, "--save-options"},
        {{"--to", "jpg[strip]", "photo.jpg"}, 2, "--save-options"},
        {{"photo.jpg", "hard.jpg"}, 1, "photo.jpg"},
        {{"link.jpg", "photo.jpg"}, 1, "link.jpg"},
        {{"--to", "jpg", "photo.jpg"}, 1, "photo.jpg"},
        {{"real.png[unlimited]", "REAL.Q0"}, 1, "real.png[unlimited]: no such file"},
        {{"--save-options", "bogus=1", "photo.jpg", "out.jpg"}, 1, "--save-options bogus=1"},
        // What libvips would misread as options, never passed to it.
        {{"photo.jpg", "out.png'q="}, 1, "no picture format"},
        {{"--save-options", "Q='9", "photo.jpg", "out.jpg"}, 2, "--save-options"},
        {{"--to", "png'", "photo.jpg"}, 2, "--to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(read_file(at("photo.jpg")), photo) << "the picture is untouched";
        EXPECT_EQ(names(), before);
    }
    // A name as long as the file system takes is written under it (its
    // temporary name too is one the file system takes).
    const std::string longest = std::string(251, 'n') + ".png";
    Result r = run({"photo.jpg", longest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(at(longest)));
    fs::remove(at(longest));
    // Save options as they are meant: through their option.
    ASSERT_EQ(run({"--save-options", "Q=5", "photo.jpg", "low.jpg"}).status, 0);
    ASSERT_EQ(run({"--save-options=Q=100", "photo.jpg", "high.jpg"}).status, 0);
    EXPECT_LT(fs::file_size(at("low.jpg")), fs::file_size(at("high.jpg")));
}

TEST_F(Q0conv, SaveOptionsAreCheckedBeforeLibvipsTakesThem) {
    // libvips took Q=-5 with a warning, stopped the process (SIGABRT) on an
    // empty profile and waited for ever on a FIFO named as one.
    image_of(pattern(8, 6), 8, 6, 3).write_to_file(at("photo.png").c_str());
    const std::string photo = read_file(at("photo.png"));
    // A real colour profile: libvips's own sRGB, as it embeds it.
    VImage::black(1, 1, VImage::option()->set("bands", 3))
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file((at("with.png").string() + "[profile=srgb]").c_str());
    size_t length = 0;
    const VImage with = VImage::new_from_file(at("with.png").c_str());
    const void* icc = with.get_blob(VIPS_META_ICC_NAME, &length);
    const std::string profile(static_cast<const char*>(icc), length);
    write_file(at("srgb.icc"), profile);
    fs::remove(at("with.png"));
    write_file(at("EMPTY"), "");
    write_file(at("short.icc"), profile.substr(0, 100));
    write_file(at("text.icc"), std::string(200, 'x'));
    ASSERT_EQ(mkfifo(at("FIFO").c_str(), 0600), 0);
    fs::create_symlink("FIFO", at("fifo-link"));
    fs::create_directory(at("dir"));
    const std::set<std::string> before = names();
    struct Case {
        const char* options;
        const char* output;
        const char* named; // in the refusal, or nullptr: written
    };
    const Case cases[] = {
        {"profile=EMPTY", "o.jpg", "EMPTY: not a colour profile"},
        {"profile=short.icc", "o.jpg", "short.icc: not a colour profile"},
        {"profile=text.icc", "o.tif", "text.icc: not a colour profile"},
        {"profile=FIFO", "o.jpg", "FIFO: not a regular file"},
        {"profile=fifo-link", "o.png", "fifo-link: not a regular file"},
        {"profile=dir", "o.webp", "dir: is a directory"},
        {"profile=missing.icc", "o.jpg", "missing.icc: no such file"},
        // A word alone is libvips's next argument of the saver: the picture
        // it reads (from the FIFO, waiting) or the file it writes.
        {"FIFO", "o.jpg", "FIFO: not an option"},
        {"Q=90,photo.png", "o.jpg", "photo.png: not an option"},
        {"in=FIFO", "o.jpg", "in: not an option"},
        {"target=photo.png", "o.png", "target: not an option"},
        {"Q", "o.jpg", "Q: takes a value"},
        {"Q=-5", "o.jpg", "Q: -5 is out of range (1 to 100)"},
        {"Q=101", "o.jpg", "Q: 101 is out of range (1 to 100)"},
        {"Q=9x", "o.jpg", "Q: takes a whole number"},
        {"Q=", "o.jpg", "Q: takes a whole number"},
        {"compression=10", "o.png", "compression: 10 is out of range (0 to 9)"},
        {"xres=-1", "o.tif", "xres: -1 is out of range"},
        {"xres=nan", "o.tif", "xres: takes a number"},
        {"strip=maybe", "o.jpg", "strip: takes true or false"},
        {"subsample-mode=sometimes", "o.jpg", "subsample-mode: takes one of auto, on, off"},
        {"Q=90,strip,subsample_mode=off", "o.jpg", nullptr},
        {"profile=srgb", "o.jpg", nullptr},
        {"profile=srgb.icc,Q=1", "o.jpg", nullptr},
        {"profile=srgb.icc", "o.tif", nullptr},
        {"xres=2.5,compression=deflate", "o.tif", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.output);
        Result r = run({"--save-options", c.options, "photo.png", c.output});
        if (c.named) {
            EXPECT_EQ(r.status, 1) << r.err;
            expect_one_line(r, {c.output, "--save-options", c.named});
            EXPECT_EQ(names(), before) << "nothing written";
            EXPECT_EQ(read_file(at("photo.png")), photo) << "the input untouched";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no warning";
        VImage o = VImage::new_from_file(at(c.output).c_str());
        if (std::string_view(c.options).starts_with("profile=srgb.icc")) {
            const void* got = o.get_blob(VIPS_META_ICC_NAME, &length);
            EXPECT_EQ(std::string(static_cast<const char*>(got), length), profile)
                << "the profile embedded";
        }
        o = VImage();
        fs::remove(at(c.output));
        EXPECT_EQ(names(), before);
    }
}

TEST_F(Q0conv, HostilePicturesAreRefusedOrShrunkWithinTheMemoryBudget) {
    write_file(at("wide.png"), black_png(5'000'000, 200));
    // Interlaced, a PNG is decoded whole, whatever it is shrunk to; a
    // progressive JPEG keeps every coefficient.
    write_file(at("woven.png"), black_png(24000, 24000, true));
    VImage::black(8000, 8000)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file((at("layers.jpg").string() + "[interlace]").c_str());
    write_file(at("huge.svg"), "<svg xmlns='http://www.w3.org/2000/svg' width='5000000' "
                               "height='5000000'><rect width='100%' height='100%'/></svg>");
    write_file(at("EMPTY.Q0"), "");
    write_file(at("EMPTY.FAL"), header(10'000'000, 10'000'000));
    // A camera's picture on its side, 24000 x 16000 stored.
    turned(VImage::black(24000, 16000).cast(VIPS_FORMAT_UCHAR))
        .write_to_file(at("turned.jpg").c_str());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* named; // in the message of a refusal
        int want_w = 0, want_h = 0;
        long budget_kib = kBudgetKib; // its --max-memory
    };
    const Case cases[] = {
        {{"wide.png", "w.png"}, 1, "--max-memory"},
        {{"--fit", "640x400", "wide.png", "W.Q0"}, 1, "--max-memory"},
        {{"--thumbnail", "128", "wide.png", "t.png"}, 1, "--max-memory"},
        {{"--fit", "640x400", "woven.png", "W.Q0"}, 1, "--max-memory"},
        {{"--max-memory", "100M", "--fit", "640x400", "layers.jpg", "L.Q0"},
         1,
         "--max-memory",
         0,
         0,
         100 * 1024},
        {{"huge.svg", "h.png"}, 1, "SVG"},
        {{"--thumbnail", "128", "huge.svg", "t.png"}, 1, "SVG"},
        // The size given as options (the header's numbers, beyond the
        // viewer's 16 bits, are passed over).
        {{"--pad", "-x10000000", "-y10000000", "EMPTY.Q0", "e.png"}, 1, "--pad"},
        {{"--fit", "640x400", "turned.jpg", "T.Q0"}, 0, nullptr, 267, 400},
        {{"--thumbnail", "128", "turned.jpg", "t.png"}, 0, nullptr, 85, 128},
        {{"turned.jpg", "T.Q0"}, 1, "--fit"},
    };
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // No room for libvips's temporary files either: a picture decoded
        // whole to disk (to turn it) fails.
        Result r = run(c.args, [&] {
            setenv("TMPDIR", at("no-such-dir").c_str(), 1);
            return -1;
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_within(r, c.budget_kib);
        const std::string out = c.args[c.args.size() - 1];
        if (c.status != 0) {
            expect_one_line(r, {c.args[c.args.size() - 2], c.named});
            EXPECT_EQ(names(), before) << "nothing written";
            continue;
        }
        if (out.ends_with(".Q0")) {
            EXPECT_EQ(read_file(at("T.FAL")), header(c.want_w, c.want_h));
            fs::remove(at("T.FAL"));
        } else {
            VImage o = VImage::new_from_file(at(out).c_str());
            EXPECT_EQ(o.width(), c.want_w);
            EXPECT_EQ(o.height(), c.want_h);
        }
        fs::remove(at(out));
        EXPECT_EQ(names(), before) << "no temporary file left";
    }
}

// How a TIFF lays out its pixels: in strips of rows_per_strip rows, or in
// tiles of tile_width x tile_height; its samples side by side or in planes
// of their own; deflated, or JPEG-compressed as YCbCr.
struct TiffLayout {
    uint32_t rows_per_strip = 0;
    uint32_t tile_width = 0, tile_height = 0;
    bool planes = false;
    bool ycbcr = false;
    bool raw = false; // uncompressed
};

// A TIFF of width x height RGB pixels all of the grey 0x40 0x40 0x40, in
// that layout. A strip or tile of one colour compresses to almost nothing,
// however many pixels it holds.
void write_page(TIFF* t, uint32_t width, uint32_t height, const TiffLayout& l) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (l.ycbcr) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); // written from RGB
    } else {
        TIFFSetField(t, TIFFTAG_COMPRESSION, l.raw ? COMPRESSION_NONE : COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    }
    const bool tiled = l.tile_width > 0;
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tile_width);
        TIFFSetField(t, TIFFTAG_TILELENGTH, l.tile_height);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    }
    std::string piece(size_t(tiled ? TIFFTileSize(t) : TIFFStripSize(t)), '\x40');
    const uint32_t count = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    for (uint32_t i = 0; i < count; ++i) {
        tmsize_t n = tiled ? TIFFWriteEncodedTile(t, i, piece.data(), tmsize_t(piece.size()))
                           : TIFFWriteEncodedStrip(t, i, piece.data(), tmsize_t(piece.size()));
        ASSERT_GE(n, 0);
    }
}

// Its pages, each of width x height in its own layout.
struct TiffPage {
    uint32_t width, height;
    TiffLayout layout;
};

void write_tiff_pages(const fs::path& p, std::initializer_list<TiffPage> pages) {
    TIFF* t = TIFFOpen(p.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (const TiffPage& page : pages) {
        write_page(t, page.width, page.height, page.layout);
        ASSERT_TRUE(TIFFWriteDirectory(t)) << p;
    }
    TIFFClose(t);
}

void write_tiff(const fs::path& p, uint32_t width, uint32_t height, const TiffLayout& l) {
    write_tiff_pages(p, {{width, height, l}});
}

TEST_F(Q0conv, TheStripsOrTilesATiffIsReadInCountInTheMemoryBudget) {
    // 4000 x 8000 pixels stream through in 44 to 52 MiB as counted, within
    // the 80 MiB given here. libvips's TIFF reader holds strips of separate
    // planes or of YCbCr samples whole, and rows of tiles: a strip of all
    // 8000 rows is 96 MB, a tile of 4000 x 4000 48 MB. A tall strip of
    // contiguous samples it reads a row at a time.
    const uint32_t w = 4000, h = 8000;
    const std::pair<const char*, TiffLayout> files[] = {
        {"tall.tif", {.rows_per_strip = h}},
        {"planes.tif", {.rows_per_strip = h, .planes = true}},
        {"planes16.tif", {.rows_per_strip = 16, .planes = true}},
        {"ycbcr.tif", {.rows_per_strip = h, .ycbcr = true}},
        {"ycbcr16.tif", {.rows_per_strip = 16, .ycbcr = true}},
        {"tiles.tif", {.tile_width = 4000, .tile_height = 4000}},
        {"tiles256.tif", {.tile_width = 256, .tile_height = 256}},
    };
    for (const auto& [name, layout] : files) write_tiff(at(name), w, h, layout);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"tall.tif", "o.png"}, 0},
        {{"--fit", "640x400", "tall.tif", "o.png"}, 0},
        {{"planes.tif", "o.png"}, 1},
        {{"--fit", "640x400", "planes.tif", "o.png"}, 1},
        {{"planes16.tif", "o.png"}, 0},
        {{"ycbcr.tif", "o.png"}, 1},
        {{"--thumbnail", "128", "ycbcr.tif", "o.png"}, 1},
        {{"ycbcr16.tif", "o.png"}, 0},
        {{"tiles.tif", "o.png"}, 1},
        {{"--thumbnail", "128", "tiles.tif", "o.png"}, 1},
        {{"tiles256.tif", "o.png"}, 0},
    };
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        std::vector<std::string> args{"--max-memory", "80M"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_within(r, 80 * 1024);
        if (c.status != 0) {
            expect_one_line(r, {c.args[c.args.size() - 2], "--max-memory"});
            EXPECT_EQ(names(), before) << "nothing written";
            fs::remove(at("o.png"));
            continue;
        }
        VImage o = VImage::new_from_file(at("o.png").c_str());
        auto [ow, oh] = c.args[0] == "--fit" ? std::pair(200, 400) : std::pair(int(w), int(h));
        EXPECT_EQ(o.width(), ow);
        EXPECT_EQ(o.height(), oh);
        for (double v : o.getpoint(ow - 1, oh - 1)) EXPECT_NEAR(v, 0x40, 2) << "its last pixel";
        o = VImage();
        fs::remove(at("o.png"));
    }
}

TEST_F(Q0conv, TheTiffPageAThumbnailDecodesIsTheOneCounted) {
    // libvips's thumbnail path decodes the smallest page of a pyramid no
    // smaller than the box: here the second, of 6000 x 6000 pixels in
    // separate planes of one strip each, which it reads whole (324 MB as
    // counted). Only the first page, tiled, was counted: under 128 MiB the
    // thumbnail took 176 MB.
    const TiffLayout tiles{.tile_width = 256, .tile_height = 256};
    write_tiff_pages(at("pyramid.tif"), {{12000, 12000, tiles},
                                         {6000, 6000, {.rows_per_strip = 6000, .planes = true}}});
    write_tiff_pages(at("tiled.tif"), {{12000, 12000, tiles}, {6000, 6000, tiles}});
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--thumbnail", "128", "pyramid.tif", "o.png"}, 1},
        {{"--fit", "5000x5000", "pyramid.tif", "O.Q0"}, 1},
        {{"pyramid.tif", "o.ppm"}, 0}, // its first page, streamed
        {{"--thumbnail", "128", "tiled.tif", "o.png"}, 0},
    };
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        std::vector<std::string> args{"--max-memory", "128M"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            expect_one_line(r, {c.args[c.args.size() - 2], "--max-memory"});
            EXPECT_EQ(names(), before) << "nothing written";
        }
        for (const char* out : {"O.Q0", "O.FAL", "o.png", "o.ppm"}) fs::remove(at(out));
    }
}

TEST_F(Q0conv, TheTablesOfATiffOfMillionsOfStripsAreInCountInTheMemoryBudget) {
    // 4 x 2,000,000 pixels in one-row strips: libtiff's tables of where the
    // strips lie take 32 MB, in libvips's reader and again in q0conv's count
    // of the strips, more than the pixels. Counted, the picture takes more
    // than 100 MiB and is refused without reading the tables twice; it was
    // converted in 104 MiB.
    // Written by a child process: libtiff's tables of the strips it wrote
    // would stay in this process, which each conversion's process inherits.
    const pid_t writer = fork();
    if (writer == 0) {
        write_tiff(at("strips.tif"), 4, 2000000, {.rows_per_strip = 1, .raw = true});
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the TIFF is written";
    const std::set<std::string> before = names();
    // (Its peak checked below, not by run.)
    Result r = run_unchecked({"--max-memory", "100M", "strips.tif", "o.ppm"}, {});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_line(r, {"strips.tif", "--max-memory"});
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer holds on to what libtiff frees as it reads the
    // tables, some 200 MiB here, which is none of q0conv's memory.)
    expect_within(r, 100 * 1024);
#endif
    EXPECT_EQ(names(), before) << "nothing written";
}

// Noise of width x height pixels in that many bands (an alpha band among
// four), or black: no decoder takes a shortcut through noise.
VImage noise(int width, int height, int bands, bool black = false) {
    std::string bytes(size_t(width) * height * bands, '\0');
    uint64_t x = 0x9e3779b97f4a7c15;
    for (size_t i = 0; !black && i < bytes.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        bytes[i] = char(x >> 56);
    }
    return image_of(bytes, width, height, bands);
}

// A format whose decoder holds the whole picture, at the edge of a budget.
struct WholeFrameCase {
    const char* extension;
    const char* options;     // libvips's, to write it
    int bands, fits, beyond; // a side of the square pictures
    const char* budget;
    const char* thumbnail = nullptr;
};

void PrintTo(const WholeFrameCase& c, std::ostream* os) {
    *os << c.extension << " of " << c.bands << " bands under " << c.budget
        << (c.thumbnail ? ", shrunk" : "");
}

class WholeFrame : public Q0conv, public testing::WithParamInterface<WholeFrameCase> {};

TEST_P(WholeFrame, PicturesAreCountedAtWhatTheirDecodersHold) {
    // Noise just within what is counted for the format is converted within
    // the budget; a picture just beyond it is refused before it is decoded.
    // Counted at 4 bytes a pixel, larger ones were converted beyond it: a
    // JPEG XL with alpha of 1900 x 1900 pixels took 187 MB under 128 MiB
    // (its decoder holds up to 55 bytes a pixel); a lossless WebP shrunk as
    // it decodes holds every pixel at 32 bits whatever it shrinks to.
    const WholeFrameCase& c = GetParam();
    const std::string name = std::string("edge.") + c.extension;
    if (!vips_foreign_find_save(name.c_str())) {
        vips_error_clear();
        GTEST_SKIP() << "libvips here writes no " << c.extension << " picture";
    }
    for (int side : {c.fits, c.beyond}) {
        SCOPED_TRACE(std::to_string(side) + " x " + std::to_string(side));
        std::string options = c.options;
        if (name.ends_with(".jp2")) // in one tile, which is decoded whole
            options = "tile-width=" + std::to_string(side) + ",tile-height=" + std::to_string(side);
        // Only what is decoded needs noise; a refused picture is black.
        noise(side, side, c.bands, side == c.beyond)
            .write_to_file((at(name).string() + "[" + options + "]").c_str());
        std::vector<std::string> args{"--max-memory", c.budget};
        if (c.thumbnail) args.insert(args.end(), {"--thumbnail", c.thumbnail});
        args.insert(args.end(), {name, c.thumbnail ? "o.png" : "O.Q0"});
        Result r = run(args);
        if (side == c.fits) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << "converted, in " << r.peak_kib << " KiB";
            expect_one_line(r, {name, "--max-memory"});
        }
        for (const char* out : {"O.Q0", "O.FAL", "o.png"}) fs::remove(at(out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WholeFrame,
    testing::Values(WholeFrameCase{"jxl", "", 4, 1100, 1900, "128M"},
                    WholeFrameCase{"jxl", "", 1, 900, 1100, "64M"},
                    WholeFrameCase{"webp", "lossless,effort=0", 4, 2200, 2600, "128M"},
                    WholeFrameCase{"webp", "lossless,effort=0", 4, 1400, 2200, "64M", "128"},
                    WholeFrameCase{"heic", "effort=0", 4, 1000, 1300, "64M"},
                    WholeFrameCase{"gif", "", 1, 1300, 1500, "64M"},
                    WholeFrameCase{"jp2", "", 3, 1200, 1400, "64M"}),
    [](const testing::TestParamInfo<WholeFrameCase>& info) {
        return std::string(info.param.extension) + std::to_string(info.param.bands) +
               (info.param.thumbnail ? "Shrunk" : "");
    });

TEST_F(Q0conv, TheLeastMemoryConvertsSmallPicturesOfEveryFormat) {
    // --max-memory's least, 64M, refused even a 1 x 1 PNG: what the process
    // holds before any picture was counted at all of it.
    std::string unwritten;
    for (const char* name : {"s.png", "s.jpg", "s.webp", "s.tif", "s.gif", "s.heic", "s.avif",
                             "s.jxl", "s.jp2", "s.ppm", "S.Q0"}) {
        SCOPED_TRACE(name);
        const std::string file = at(name).string();
        if (std::string_view(name) == "S.Q0") {
            write_file(file, pattern(16, 16));
            write_file(at("S.FAL"), header(16, 16));
        } else if (!vips_foreign_find_save(file.c_str())) {
            vips_error_clear();
            unwritten += std::string(" ") + name;
            continue;
        } else {
            noise(16, 16, 4).write_to_file(
                (file + (std::string_view(name) == "s.avif" ? "[compression=av1]" : "")).c_str());
        }
        for (const char* thumbnail : {"", "8"}) {
            std::vector<std::string> args{"--max-memory", "64M"};
            if (*thumbnail) args.insert(args.end(), {"--thumbnail", thumbnail});
            args.insert(args.end(), {name, "o.png"});
            Result r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            fs::remove(at("o.png"));
        }
    }
    if (!unwritten.empty()) GTEST_SKIP() << "libvips here writes none of" << unwritten;
}

// A JPEG of 16 x 16 pixels with `count` markers of 64 KiB each (APP1, of
// EXIF's kind) before its first scan, or, progressive, between its scans.
std::string jpeg_with_markers(const fs::path& p, int count, bool between_scans) {
    noise(16, 16, 3).write_to_file(
        (p.string() + (between_scans ? "[interlace,strip]" : "[strip]")).c_str());
    const std::string jpeg = read_file(p);
    const size_t at = between_scans ? jpeg.find("\xff\xda", jpeg.find("\xff\xda") + 2) : 2;
    std::string marker = "\xff\xe1\xff\xff"
                         "Exif";
    marker.resize(65537, '\0');
    std::string out = jpeg.substr(0, at);
    for (int i = 0; i < count; ++i) out += marker;
    return out + jpeg.substr(at);
}

TEST_F(Q0conv, AJpegsMarkersAreCountedInTheMemoryBudget) {
    // libjpeg keeps every APP1 marker, wherever it is, and libvips a copy of
    // them: 1100 markers (72 MB) took 172 MB, under 128 MiB. Counted, they
    // are refused before the header is read; 600 are converted within it.
    struct Case {
        int count;
        bool between_scans;
        int status;
    };
    const Case cases[] = {{600, false, 0}, {1100, false, 1}, {600, true, 0}, {1100, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.between_scans ? " between the scans" : ""));
        write_file(at("marked.jpg"), jpeg_with_markers(at("marked.jpg"), c.count, c.between_scans));
        for (const char* thumbnail : {"", "8"}) {
            std::vector<std::string> args{"--max-memory", "128M"};
            if (*thumbnail) args.insert(args.end(), {"--thumbnail", thumbnail});
            args.insert(args.end(), {"marked.jpg", "o.png"});
            Result r = run(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.status != 0) expect_one_line(r, {"marked.jpg", "markers", "--max-memory"});
            fs::remove(at("o.png"));
        }
    }
}

TEST_F(Q0conv, OnlyRasterFormatsAreReadWhateverTheirNames) {
    write_file(at("secret.txt"), "the password");
    write_file(at("drawing.jpg"),
               "<svg xmlns='http://www.w3.org/2000/svg' "
               "xmlns:xi='http://www.w3.org/2001/XInclude' width='200' height='40'>"
               "<text x='0' y='30'><xi:include href='secret.txt' parse='text'/></text></svg>");
    write_file(at("doc.png"), "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n");
    VImage::black(4, 4).write_to_file(at("native.v").c_str());
    write_file(at("native.png"), read_file(at("native.v")));
    struct Refused {
        const char* input;
        const char* named;
    };
    for (const Refused& c : {Refused{"drawing.jpg", "SVG"}, Refused{"doc.png", "PDF"},
                             Refused{"native.png", "native.png"}}) {
        SCOPED_TRACE(c.input);
        Result r = run({c.input, "out.png"});
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, {c.input, c.named});
        EXPECT_FALSE(fs::exists(at("out.png")));
    }
    // The raster formats, each as libvips here writes it.
    const VImage picture = image_of(pattern(16, 8), 16, 8, 3);
    int read = 0;
    for (const char* ext : {".png", ".jpg", ".webp", ".tif", ".gif", ".ppm", ".pgm", ".heic",
                            ".avif", ".jxl", ".jp2"}) {
        SCOPED_TRACE(ext);
        const std::string name = std::string("in") + ext;
        try {
            (std::string(ext) == ".pgm" ? picture.extract_band(0) : picture)
                .write_to_file(at(name).c_str());
        } catch (const vips::VError&) {
            vips_error_clear();
            continue; // no encoder for it here
        }
        Result r = run({name, "OUT.Q0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(at("OUT.FAL")), header(16, 8));
        ++read;
    }
    EXPECT_GE(read, 6) << "PNG, JPEG, WebP, TIFF, GIF and PPM at least";
}

TEST_F(Q0conv, ASignalDuringAConversionRemovesItsTemporaryFiles) {
    // Large enough to take a while to write as PNG.
    write_file(at("BIG.Q0"), pattern(3000, 3000));
    write_file(at("BIG.FAL"), header(3000, 3000));
    const std::set<std::string> before = names();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                    SIGXCPU, SIGPIPE, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            exec_q0conv(dir_, {"BIG.Q0", "big.png"});
        }
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            for (const std::string& n : names())
                if (n.rfind(".big.png.", 0) == 0) seen = true;
            if (!seen) usleep(1000);
        }
        EXPECT_TRUE(seen) << "no temporary file showed";
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        if (seen) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        }
        fs::remove(at("big.png")); // in case it was done before the signal
        EXPECT_EQ(names(), before);
    }
}

TEST_F(Q0conv, InputsThatAreNotRegularFilesAreRefused) {
    ASSERT_EQ(mkfifo(at("pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("pipe.Q0").c_str(), 0600), 0);
    write_file(at("PIC.Q0"), pattern(2, 2));
    ASSERT_EQ(mkfifo(at("PIC.FAL").c_str(), 0600), 0);
    fs::create_directory(at("folder.png"));
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"pipe.png", "o.Q0"}, "pipe.png"},
        {{"-x2", "-y2", "pipe.Q0", "o.png"}, "pipe.Q0"},
        {{"--thumbnail", "64", "pipe.png", "t.png"}, "pipe.png"},
        {{"/dev/zero", "o.Q0"}, "/dev/zero"},
        {{"PIC.Q0", "o.png"}, "PIC.FAL"},
        {{"folder.png", "o.Q0"}, "folder.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, {c.named});
    }
}

TEST_F(Q0conv, NumbersOutOfRangeAreRefusedNotWrapped) {
    write_file(at("PIC.Q0"), pattern(2, 2));
    image_of(pattern(8, 6), 8, 6, 3).write_to_file(at("p.png").c_str());
    // A header's number beyond 16 bits is passed over as the viewer passes
    // it over (the height with a width so passed), and said so.
    struct Header {
        const char* size;
        const char* number;
        int width, height;
    };
    const Header headers[] = {
        {"4294967298 2", "4294967298", 640, 400},
        {"2 4294967298", "4294967298", 2, 400},
        {"10 20000000", "20000000", 10, 400},
    };
    for (const Header& h : headers) {
        SCOPED_TRACE(h.size);
        write_file(at("PIC.FAL"), std::string("F_ALL\r\n") + h.size + "\r\n");
        Result r = run({"--pad", "PIC.Q0", "o.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_one_line(r, {"PIC.FAL", h.number});
        VImage o = VImage::new_from_file(at("o.png").c_str());
        EXPECT_EQ(o.width(), h.width);
        EXPECT_EQ(o.height(), h.height);
        fs::remove(at("o.png"));
        r = run({"PIC.Q0", "o.png"});
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, {"PIC.FAL", h.number});
        EXPECT_FALSE(fs::exists(at("o.png")));
    }
    struct Case {
        std::vector<std::string> args;
        const char* number;
    };
    const Case cases[] = {
        {{"--fit", "4294967297x4294967297", "p.png", "o.png"}, "4294967297"},
        {{"--fit", "640x99999999999999999999", "p.png", "o.png"}, "99999999999999999999"},
        {{"-x", "99999999999", "PIC.Q0", "o.png"}, "99999999999"},
        {{"-y4294967296", "PIC.Q0", "o.png"}, "4294967296"},
        {{"--thumbnail", "4294967424", "p.png", "t.png"}, "4294967424"},
        {{"--max-memory", "99999999999999999999G", "p.png", "o.png"}, "99999999999999999999G"},
        {{"--max-time", "99999999999", "p.png", "o.png"}, "99999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.number), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("out of range"), std::string::npos) << r.err;
    }
}

TEST_F(Q0conv, FailuresAreOneLineInTheUsersTerms) {
    image_of(pattern(64, 64), 64, 64, 3).write_to_file(at("good.png").c_str());
    std::string png = read_file(at("good.png"));
    write_file(at("cut.png"), png.substr(0, png.size() / 2));
    write_file(at("bad.heic"), std::string("\0\0\0\x18"
                                           "ftypheic\0\0\0\0mif1heic",
                                           24) +
                                   std::string(64, 'x'));
    const std::string evil = "evil\x1b]0;title\x07\n.png";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> named;
        std::vector<std::string> not_said;
    };
    const Case cases[] = {
        {{"cut.png", "o.png"}, {"cut.png", "o.png"}, {"target", ".o.png"}},
        {{"cut.png", "O.Q0"}, {"cut.png"}, {".O.Q0"}},
        {{"bad.heic", "o.png"}, {"bad.heic"}, {".1", "(2"}},
        {{"good.png", "pic.Q0[x]"}, {"pic.Q0[x]", "--save-options"}, {"cannot write .Q0"}},
        {{evil, "o.png"}, {"evil\\x1b]0;title\\x07\\x0a.png: no such file"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> named(c.named.begin(), c.named.end());
        expect_one_line(r, {});
        for (const std::string& n : c.named) EXPECT_NE(r.err.find(n), std::string::npos) << n;
        for (const std::string& n : c.not_said) EXPECT_EQ(r.err.find(n), std::string::npos) << n;
        EXPECT_FALSE(fs::exists(at("o.png")));
    }

    // A full disk: the output named, with the system's reason, nothing left.
    fs::create_directory(at("small"));
    VImage noise = VImage::gaussnoise(400, 400).cast(VIPS_FORMAT_UCHAR);
    noise.bandjoin({noise, noise}).write_to_file(at("noise.png").c_str());
    constexpr int kSkip = 77, kLeft = 78;
    for (const char* out : {"small/out.png", "small/OUT.Q0"}) {
        SCOPED_TRACE(out);
        // The converter runs where the small file system is mounted, and
        // what it left there is looked at there.
        Result r = run({}, [&] {
            if (!test_support::mount_small_file_system(at("small"), 64 << 10)) return kSkip;
            pid_t pid = fork();
            if (pid == 0) exec_q0conv(dir_, {"noise.png", out});
            int status = 0;
            waitpid(pid, &status, 0);
            return fs::is_empty(at("small")) ? exit_status(status) : kLeft;
        });
        if (r.status == kSkip) GTEST_SKIP() << "no small file system can be mounted here";
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, {out, strerror(ENOSPC)});
        EXPECT_TRUE(fs::is_empty(at("small")));
    }
}

// ---------------------------------------------------------------------------
// Pictures whose structure costs minutes of processor time, or whose data
// ends before their pixels do, written here byte by byte.

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i));
    return s;
}

std::string jpeg_of(const VImage& picture, bool progressive = false) {
    void* data = nullptr;
    size_t size = 0;
    picture.write_to_buffer(".jpg", &data, &size, VImage::option()->set("interlace", progressive));
    std::string jpeg(static_cast<char*>(data), size);
    g_free(data);
    return jpeg;
}

// A JPEG's marker segments: where each begins (at its 0xFF) and ends (a
// scan with its entropy-coded data).
struct Segment {
    unsigned char marker;
    size_t begin, end;
};
std::vector<Segment> segments_of(const std::string& jpeg) {
    std::vector<Segment> segments;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    for (size_t i = 2; i + 4 <= jpeg.size() && byte(i + 1) != 0xd9;) {
        const unsigned char marker = byte(i + 1);
        size_t end = i + 2 + (size_t(byte(i + 2)) << 8 | byte(i + 3));
        if (marker == 0xda)
            while (end + 1 < jpeg.size() &&
                   !(byte(end) == 0xff && byte(end + 1) != 0 && (byte(end + 1) & 0xf8) != 0xd0))
                ++end;
        segments.push_back({marker, i, end});
        i = end;
    }
    return segments;
}

// A progressive JPEG of 2000 x 2000 pixels of one grey with `extra` scans
// more, before its end: its first scan of AC coefficients, with the table
// before it, at full precision (libjpeg takes it again and again without a
// warning, each a pass over all 62,500 blocks: 20,000 of them, 700 KB, took
// 9 s).
std::string jpeg_of_scans(int extra) {
    const std::string jpeg =
        jpeg_of((VImage::black(2000, 2000) + 128).cast(VIPS_FORMAT_UCHAR), true);
    const std::vector<Segment> segments = segments_of(jpeg);
    for (size_t k = 1; k < segments.size(); ++k) {
        const Segment& sos = segments[k];
        if (sos.marker != 0xda || segments[k - 1].marker != 0xc4) continue;
        const size_t components = static_cast<unsigned char>(jpeg[sos.begin + 4]);
        const size_t spectrum = sos.begin + 5 + 2 * components; // Ss, Se, Ah and Al
        if (jpeg[spectrum] == 0 || (jpeg[spectrum + 2] & 0xf0) != 0) continue;
        std::string scan = jpeg.substr(segments[k - 1].begin, sos.end - segments[k - 1].begin);
        scan[spectrum + 2 - segments[k - 1].begin] = 0; // Ah 0, Al 0
        std::string out = jpeg.substr(0, segments.back().end);
        for (int i = 0; i < extra; ++i) out += scan;
        return out + "\xff\xd9";
    }
    ADD_FAILURE() << "no first scan of AC coefficients";
    return jpeg;
}

// An animated WebP of `frames` frames of 16 x 16 pixels, each libvips's
// lossless picture, in the RIFF chunks written here.
std::string webp_of_frames(int frames) {
    void* data = nullptr;
    size_t size = 0;
    image_of(pattern(16, 16), 16, 16, 3)
        .write_to_buffer(".webp", &data, &size, VImage::option()->set("lossless", true));
    const std::string still(static_cast<char*>(data), size);
    g_free(data);
    const size_t at = still.find("VP8L");
    EXPECT_NE(at, std::string::npos);
    const std::string bitstream = still.substr(at); // its chunk, to the end
    auto chunk = [](const std::string& fourcc, const std::string& payload) {
        return fourcc + le(uint32_t(payload.size()), 4) + payload +
               (payload.size() % 2 ? std::string(1, '\0') : "");
    };
    // Each frame at 0, 0, 16 x 16, 100 ms.
    const std::string frame =
        chunk("ANMF", le(0, 3) + le(0, 3) + le(15, 3) + le(15, 3) + le(100, 3) + '\0' + bitstream);
    std::string body = "WEBP" + chunk("VP8X", le(2, 4) + le(15, 3) + le(15, 3)) +
                       chunk("ANIM", std::string(6, '\0'));
    for (int i = 0; i < frames; ++i) body += frame;
    return "RIFF" + le(uint32_t(body.size()), 4) + body;
}

// A GIF of `frames` frames of width x height pixels, black and white; each
// frame's LZW codes of 3 bits give `pixels` white pixels (a clear code
// before every two keeps the codes at 3 bits).
std::string gif_of(uint16_t width, uint16_t height, int frames, uint64_t pixels) {
    std::vector<int> codes;
    for (uint64_t i = 0; i < pixels; ++i) {
        if (i % 2 == 0) codes.push_back(4); // clear
        codes.push_back(1);
    }
    codes.push_back(5); // the end
    std::string lzw;
    uint32_t bits = 0;
    int held = 0;
    for (int code : codes) {
        bits |= uint32_t(code) << held;
        for (held += 3; held >= 8; held -= 8, bits >>= 8) lzw += char(bits);
    }
    if (held > 0) lzw += char(bits);
    std::string data = "\x02"; // the smallest code size
    for (size_t at = 0; at < lzw.size(); at += 255) {
        const std::string block = lzw.substr(at, 255);
        data += char(block.size()) + block;
    }
    data += '\0';
    const std::string frame = "," + le(0, 4) + le(width, 2) + le(height, 2) + '\0' + data;
    std::string gif = "GIF89a" + le(width, 2) + le(height, 2) + "\x80" + std::string(2, '\0') +
                      std::string("\0\0\0\xff\xff\xff", 6);
    for (int i = 0; i < frames; ++i) gif += frame;
    return gif + ";";
}

// A colour profile's header: ICC version 4, a display's, RGB to XYZ, of
// `size` bytes in all.
std::string profile_header(uint32_t size) {
    return be32(size) + "lcms" + be32(0x04200000) + "mntrRGB XYZ " + std::string(12, '\0') +
           "acspAPPL" + std::string(24, '\0') + be32(0xf6d6) + be32(0x10000) + be32(0xd32d) +
           "lcms" + std::string(44, '\0');
}

// A 16 x 16 PNG with a colour profile (ICC version 4, a display's, RGB to
// XYZ) whose D2B0 tag chains `elements` 3 x 3 matrices, every entry of its
// table pointing at the same one; its matrices and curves beside it. lcms
// builds the transform through the chain: 2,000 of them took a second, and
// 20,000 eleven.
std::string png_with_profile(uint32_t elements) {
    auto fixed = [](double v) { return be32(uint32_t(int32_t(v * 65536))); };
    auto xyz = [&](double x, double y, double z) {
        return "XYZ " + std::string(4, '\0') + fixed(x) + fixed(y) + fixed(z);
    };
    std::string matrix = "matf" + std::string(4, '\0') + std::string("\x00\x03\x00\x03", 4);
    for (float v : {0.9f, 0.05f, 0.05f, 0.05f, 0.9f, 0.05f, 0.05f, 0.05f, 0.9f, 0.001f, 0.f, 0.f}) {
        uint32_t u;
        memcpy(&u, &v, 4);
        matrix += be32(u);
    }
    const uint32_t first = 16 + 8 * elements;
    std::string chain =
        "mpet" + std::string(4, '\0') + std::string("\x00\x03\x00\x03", 4) + be32(elements);
    for (uint32_t i = 0; i < elements; ++i) chain += be32(first) + be32(uint32_t(matrix.size()));
    chain += matrix;
    const std::string curve = "curv" + std::string(4, '\0') + be32(0);
    const std::pair<const char*, std::string> tags[] = {
        {"D2B0", chain},
        {"wtpt", xyz(0.9642, 1, 0.8249)},
        {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
        {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
        {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
        {"rTRC", curve},
        {"gTRC", curve},
        {"bTRC", curve},
    };
    std::string table, data;
    const size_t start = 128 + 4 + 12 * std::size(tags);
    for (const auto& [signature, bytes] : tags) {
        table += std::string(signature) + be32(uint32_t(start + data.size())) +
                 be32(uint32_t(bytes.size()));
        data += bytes + std::string((4 - bytes.size() % 4) % 4, '\0');
    }
    std::string profile = profile_header(uint32_t(start + data.size()));
    profile += be32(uint32_t(std::size(tags))) + table + data;
    uLongf packed_size = compressBound(uLong(profile.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef*>(profile.data()), uLong(profile.size()), 9);
    packed.resize(packed_size);
    std::string rows;
    const std::string pixels = pattern(16, 16);
    for (int y = 0; y < 16; ++y) rows += '\0' + pixels.substr(size_t(y) * 48, 48);
    uLongf idat_size = compressBound(uLong(rows.size()));
    std::string idat(idat_size, '\0');
    compress2(reinterpret_cast<Bytef*>(idat.data()), &idat_size,
              reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 9);
    idat.resize(idat_size);
    return "\x89PNG\r\n\x1a\n" +
           png_chunk("IHDR", be32(16) + be32(16) + std::string("\x08\x02\x00\x00\x00", 5)) +
           png_chunk("iCCP", std::string("icc\0\0", 5) + packed) + png_chunk("IDAT", idat) +
           png_chunk("IEND", "");
}

TEST_F(Q0conv, PicturesWhoseStructureCostsMinutesAreRefusedBeforeTheyAreDecoded) {
    write_file(at("scans.jpg"), jpeg_of_scans(3000));
    write_file(at("progressive.jpg"), jpeg_of_scans(6));
    write_file(at("frames.webp"), webp_of_frames(10001));
    write_file(at("animated.webp"), webp_of_frames(3));
    write_file(at("frames.gif"), gif_of(1, 1, 10001, 1));
    write_file(at("animated.gif"), gif_of(16, 16, 3, 256));
    write_file(at("profile.png"), png_with_profile(2000));
    write_file(at("profiled.png"), png_with_profile(3));
    struct Case {
        const char* name;
        const char* refused; // the message's words, or converted at its size:
        int size = 0;        // square
    };
    const Case cases[] = {
        {"scans.jpg", "1,000 scans"},       {"frames.webp", "10,000 frames"},
        {"frames.gif", "10,000 frames"},    {"profile.png", "2,000 processing elements"},
        {"progressive.jpg", nullptr, 2000}, {"animated.webp", nullptr, 16},
        {"animated.gif", nullptr, 16},      {"profiled.png", nullptr, 16},
    };
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{c.name, "o.png"},
              std::vector<std::string>{"--thumbnail", "64", c.name, "o.png"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            Result r = run(args);
            if (c.refused) {
                EXPECT_EQ(r.status, 1) << r.err;
                expect_one_line(r, {c.name, c.refused});
                EXPECT_EQ(names(), before) << "nothing written";
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            const int want = args[0] == "--thumbnail" ? std::min(c.size, 64) : c.size;
            VImage o = VImage::new_from_file(at("o.png").c_str());
            EXPECT_EQ(o.width(), want);
            EXPECT_EQ(o.height(), want);
            o = VImage();
            fs::remove(at("o.png"));
        }
    }
}

TEST_F(Q0conv, AConversionBeyondItsProcessorTimeEndsTheRunAndLeavesNothingOfIt) {
    // Noise written as a PNG at the highest compression: seconds of
    // deflating (5 s here), more than the one second given.
    VImage grey =
        VImage::gaussnoise(4000, 3000,
                           VImage::option()->set("mean", 128)->set("sigma", 20)->set("seed", 1))
            .cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void* pixels = VImage::bandjoin({grey, grey, grey}).write_to_memory(&size);
    const std::string noise(static_cast<char*>(pixels), size);
    g_free(pixels);
    write_file(at("NOISE.Q0"), noise);
    write_file(at("NOISE.FAL"), header(4000, 3000));
    for (const char* name : {"A", "Z"}) {
        write_file(at(std::string(name) + ".Q0"), pattern(4, 4));
        write_file(at(std::string(name) + ".FAL"), header(4, 4));
    }
    std::set<std::string> after = names();
    after.insert("A.png");
    Result r = run({"--max-time", "1", "--save-options", "compression=9", "--to", "png", "A.Q0",
                    "NOISE.Q0", "Z.Q0"});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_line(r, {"NOISE.Q0", "1 s of processor time", "nor the 1 after it", "--max-time"});
    EXPECT_LT(r.cpu_seconds, 4) << "ended at its second";
    EXPECT_EQ(names(), after) << "the picture before it converted, nothing of it left";
    // The system's own limit on its processor time ends it by its signal,
    // as every fatal signal does: nothing of the picture left.
    r = run({"--save-options", "compression=9", "NOISE.Q0", "n.png"}, [] {
        const struct rlimit second = {1, RLIM_INFINITY}, no_core = {0, 0};
        setrlimit(RLIMIT_CPU, &second);
        setrlimit(RLIMIT_CORE, &no_core);
        return -1;
    });
    EXPECT_EQ(r.status, 128 + SIGXCPU) << r.err;
    EXPECT_EQ(names(), after);
    // Within its time, the same picture is converted.
    r = run({"--max-time=60", "--thumbnail", "64", "NOISE.Q0", "t.png"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// 16 x 16 pixels of data under a header of 20,000 x 20,000 (803 bytes) became
// a TIFF of 1.2 GB, grey below its first rows; a GIF frame of 10,000 x
// 10,000 pixels with the data of one (35 bytes), a PPM of 300 MB.
TEST_F(Q0conv, APictureWhoseDataEndsBeforeItsPixelsIsRefusedAsCutShortUnlessPadTakesIt) {
    std::string tall = jpeg_of(image_of(pattern(16, 16), 16, 16, 3));
    const size_t sof = tall.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    tall.replace(sof + 5, 4, std::string("\x4e\x20\x4e\x20", 4)); // its height, its width
    write_file(at("tall.jpg"), tall);
    VImage noise = VImage::gaussnoise(256, 256).cast(VIPS_FORMAT_UCHAR);
    const std::string whole = jpeg_of(VImage::bandjoin({noise, noise, noise}));
    write_file(at("half.jpg"), whole.substr(0, whole.size() / 2) + "\xff\xd9");
    // Turned by its camera, so decoded whole as it is shrunk, to be turned
    // upright after, with a colour profile lcms cannot use: the decoder's
    // warning went with the errors put aside after it (the profile's, the
    // look-up of the output's format).
    VImage turned = VImage::bandjoin({noise, noise, noise}).copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    // (An RGB display's, without the tags of any transform.)
    const std::string junk = profile_header(132) + be32(0);
    turned.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(junk.data()), junk.size());
    const std::string whole_turned = jpeg_of(turned);
    ASSERT_NE(whole_turned.find(junk), std::string::npos) << "the profile embedded";
    write_file(at("turned.jpg"), whole_turned.substr(0, whole_turned.size() / 2) + "\xff\xd9");
    write_file(at("dot.gif"), gif_of(1000, 1000, 1, 1));
    write_file(at("huge-dot.gif"), gif_of(10000, 10000, 1, 1));
    write_file(at("whole.gif"), gif_of(1000, 1000, 1, 1000 * 1000));
    std::string png = black_png(1000, 1000);
    write_file(at("cut.png"), png.substr(0, png.size() - 40));
    const std::string jpeg_cut = "cut short: its data ends before its pixels do (--pad";
    const std::string gif_cut = "cut short: its first frame's data ends before its pixels do";
    struct Case {
        std::vector<std::string> args;
        std::string refused; // the message's words, or converted at its size:
        int size = 0;        // square
    };
    const Case cases[] = {
        {{"tall.jpg", "o.tif"}, jpeg_cut},
        {{"--thumbnail", "64", "tall.jpg", "o.png"}, jpeg_cut},
        {{"--pad", "--thumbnail", "64", "tall.jpg", "o.png"}, "", 64},
        {{"half.jpg", "o.png"}, jpeg_cut},
        {{"-q", "half.jpg", "O.Q0"}, jpeg_cut},
        {{"-q", "half.jpg", "o.png"}, jpeg_cut},
        {{"--pad", "half.jpg", "o.png"}, "", 256},
        {{"turned.jpg", "o.png"}, jpeg_cut},
        {{"--thumbnail", "64", "turned.jpg", "o.png"}, jpeg_cut},
        {{"-q", "--fit", "100x100", "turned.jpg", "O.Q0"}, jpeg_cut},
        {{"--pad", "--thumbnail", "64", "turned.jpg", "o.png"}, "", 64},
        {{"dot.gif", "o.ppm"}, gif_cut},
        {{"--thumbnail", "64", "dot.gif", "o.png"}, gif_cut},
        {{"huge-dot.gif", "o.ppm"}, gif_cut},
        {{"--pad", "dot.gif", "o.png"}, "", 1000},
        {{"whole.gif", "o.png"}, "", 1000},
        {{"cut.png", "o.png"}, "damaged or cut short"},
    };
    const std::set<std::string> before = names();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        const std::string out = c.args.back();
        if (c.size == 0) {
            EXPECT_EQ(r.status, 1) << r.err;
            expect_one_line(r, {c.args[c.args.size() - 2] + ": " + c.refused});
            EXPECT_EQ(names(), before) << "nothing written";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        VImage o = VImage::new_from_file(at(out).c_str());
        EXPECT_EQ(o.width(), c.size);
        EXPECT_EQ(o.height(), c.size);
        o = VImage();
        fs::remove(at(out));
    }
}

TEST_F(Q0conv, AWriteBeyondTheFileSizeLimitIsAFailureNamingTheOutput) {
    write_file(at("BIG.Q0"), pattern(1000, 1000));
    write_file(at("BIG.FAL"), header(1000, 1000));
    const std::set<std::string> before = names();
    for (const char* out : {"big.png", "OUT.Q0"}) {
        SCOPED_TRACE(out);
        Result r = run({"BIG.Q0", out}, [] {
            struct rlimit small = {8 << 10, 8 << 10};
            setrlimit(RLIMIT_FSIZE, &small);
            return -1;
        });
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, {out, strerror(EFBIG)});
        EXPECT_EQ(names(), before);
    }
}

TEST_F(Q0conv, AnInputCutShortWhileItIsMappedIsAFailureNamingIt) {
    // A binary PPM, which libvips maps; noise, slow to write as PNG.
    VImage noise = VImage::gaussnoise(4000, 3000).cast(VIPS_FORMAT_UCHAR);
    noise.bandjoin({noise, noise}).write_to_file(at("noise.ppm").c_str());
    const std::set<std::string> before = names();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        exec_q0conv(dir_, {"noise.ppm", "noise.png"});
    }
    close(fds[1]);
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const std::string& n : names())
            if (n.rfind(".noise.png.", 0) == 0) seen = true;
        if (!seen) usleep(1000);
    }
    EXPECT_TRUE(seen) << "no temporary file showed";
    // Another program shortens it while it is being read.
    ASSERT_EQ(truncate(at("noise.ppm").c_str(), 64), 0);
    Result r;
    r.err = slurp(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(exit_status(status), 1) << r.err;
    expect_one_line(r, {"noise.ppm", "cut short while being read"});
    EXPECT_EQ(names(), before);
}

TEST_F(Q0conv, NoOutputReplacesAHeaderTheRunReads) {
    write_file(at("PIC.Q0"), pattern(30, 20));
    write_file(at("PIC.FAL"), header(30, 20));
    write_file(at("pic.q0"), pattern(30, 20)); // read with PIC.FAL too
    image_of(pattern(30, 20), 30, 20, 3).write_to_file(at("pic.png").c_str());
    const std::set<std::string> before = names();
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--thumbnail", "128", "PIC.Q0", "PIC.FAL"}, "the header the input is read with"},
        {{"--thumbnail", "128", "pic.q0", "PIC.FAL"}, "the header the input is read with"},
        {{"PIC.Q0", "PIC.FAL"}, "the header the input is read with"},
        // pic.Q0's header is PIC.FAL, whatever its letter case.
        {{"--to", "q0", "pic.q0"}, "the header the input is read with"},
        {{"--to", "q0", "pic.png", "PIC.Q0"}, "would both write PIC.FAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("PIC.FAL"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(at("PIC.FAL")), header(30, 20));
        EXPECT_EQ(names(), before);
    }
}

TEST_F(Q0conv, AQ0IsWrittenWithTheHeaderTheViewerFindsForIt) {
    const std::string rgb = pattern(30, 20);
    image_of(rgb, 30, 20, 3).write_to_file(at("p.png").c_str());
    struct Case {
        std::vector<std::string> headers; // beside pic.q0 before
        const char* written;
    };
    const Case cases[] = {
        {{}, "pic.fal"},
        {{"pic.FAL"}, "pic.FAL"},
        {{"PIC.FAL"}, "PIC.FAL"},
        {{"pic.fal", "PIC.FAL"}, "PIC.FAL"}, // the first in byte order
        {{"pic.fal", "pic.FAL"}, "pic.FAL"}, // as the viewer spells it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        for (const std::string& n : names())
            if (n != "p.png") fs::remove(at(n));
        for (const std::string& h : c.headers) write_file(at(h), header(1, 1));
        Result r = run({"p.png", "pic.q0"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> want(c.headers.begin(), c.headers.end());
        want.insert({"p.png", "pic.q0", c.written});
        EXPECT_EQ(names(), want);
        for (const std::string& h : want) {
            if (!h.ends_with("FAL") && !h.ends_with("fal")) continue;
            EXPECT_EQ(read_file(at(h)), h == c.written ? header(30, 20) : header(1, 1)) << h;
        }
        // Read back with the header the viewer would read.
        ASSERT_EQ(run({"pic.q0", "back.png"}).status, 0);
        EXPECT_EQ(pixels_of(at("back.png")), rgb);
    }
}

TEST_F(Q0conv, AQ0AndItsHeaderAreTheOldPairOrTheNewNeverOneOfEach) {
    write_file(at("PIC.Q0"), pattern(4, 2));
    write_file(at("PIC.FAL"), header(4, 2));
    image_of(pattern(30, 20), 30, 20, 3).write_to_file(at("p.png").c_str());
    const std::set<std::string> before = names();
    // The old header cannot be replaced: the new pixels must not stay under
    // it.
    const std::string fal = at("PIC.FAL").string();
    if (system(("chattr +i '" + fal + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable files here";
    Result r = run({"p.png", "PIC.Q0"});
    EXPECT_EQ(system(("chattr -i '" + fal + "'").c_str()), 0);
    EXPECT_EQ(r.status, 1);
    expect_one_line(r, {"PIC.FAL"});
    EXPECT_EQ(read_file(at("PIC.Q0")), pattern(4, 2));
    EXPECT_EQ(read_file(at("PIC.FAL")), header(4, 2));
    EXPECT_EQ(names(), before);

    // Both replaced when both can be.
    ASSERT_EQ(run({"p.png", "PIC.Q0"}).status, 0);
    EXPECT_EQ(read_file(at("PIC.Q0")), pattern(30, 20));
    EXPECT_EQ(read_file(at("PIC.FAL")), header(30, 20));
    EXPECT_EQ(names(), before);
}

TEST_F(Q0conv, OutputsTakeTheUmasksModeAndAFileReplacedKeepsItsOwn) {
    image_of(pattern(8, 6), 8, 6, 3).write_to_file(at("p.png").c_str());
    auto mode_of = [&](const char* name) {
        struct stat st = {};
        stat(at(name).c_str(), &st);
        return st.st_mode & 07777;
    };
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE(mask);
        for (const char* out : {"o.png", "O.Q0", "O.FAL"}) fs::remove(at(out));
        for (const char* out : {"o.png", "O.Q0"})
            ASSERT_EQ(run({"p.png", out},
                          [mask] {
                              umask(mask);
                              return -1;
                          })
                          .status,
                      0);
        for (const char* out : {"o.png", "O.Q0", "O.FAL"}) EXPECT_EQ(mode_of(out), 0666 & ~mask);
    }
    chmod(at("o.png").c_str(), 0640);
    chmod(at("O.Q0").c_str(), 0604);
    for (const char* out : {"o.png", "O.Q0"}) ASSERT_EQ(run({"p.png", out}).status, 0);
    EXPECT_EQ(mode_of("o.png"), 0640u);
    EXPECT_EQ(mode_of("O.Q0"), 0604u);
}

TEST_F(Q0conv, AQ0IsReadInLargeReadsAndAThumbnailReadsOnlyTheRowsItShows) {
    // A column of 200,000 pixels, three bytes a row.
    const std::string column = pattern(1, 200000);
    write_file(at("TALL.Q0"), column);
    Result tall = run({"-x1", "-y200000", "TALL.Q0", "tall.png"});
    ASSERT_EQ(tall.status, 0) << tall.err;
    EXPECT_EQ(pixels_of(at("tall.png")), column);
    EXPECT_LT(tall.read_calls, 20000) << "a read for each row";

    // 375 x 10,000,000 pixels, 11 GB, a file of holes (as an archive may
    // unpack it): its few rows read are all its memory too.
    const int fd = open(at("HUGE.Q0").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(375) * 3 * 10000000), 0);
    close(fd);
    Result thumb = run({"-x375", "-y10000000", "--thumbnail", "128", "HUGE.Q0", "t.png"});
    ASSERT_EQ(thumb.status, 0) << thumb.err;
    VImage t = VImage::new_from_file(at("t.png").c_str());
    EXPECT_EQ(t.width(), 1);
    EXPECT_EQ(t.height(), 128);
    EXPECT_LT(thumb.read_bytes, 64L << 20) << "rows read that the thumbnail does not show";
}

TEST_F(Q0conv, ItWritesTheFormatsItSaysAndRefusesTheOthersByName) {
    write_file(at("PIC.Q0"), pattern(16, 8));
    write_file(at("PIC.FAL"), header(16, 8));
    const Result help = run_on_terminal({"--help"});
    for (const char* ext :
         {".png", ".jpg", ".webp", ".tif", ".gif", ".heic", ".jxl", ".jp2", ".ppm"}) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("o") + ext;
        // Under the leak checker, libx265 (HEIF's encoder) keeps an
        // allocation of its own to the end.
        write_file(at("leaks"), "leak:libx265.so\n");
        Result r = run({"PIC.Q0", out}, [&] {
            const char* set = getenv("LSAN_OPTIONS");
            const std::string options = std::string(set ? set : "") + (set ? ":" : "") +
                                        "suppressions=" + at("leaks").string();
            setenv("LSAN_OPTIONS", options.c_str(), 1);
            return -1;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        VImage o = VImage::new_from_file(at(out).c_str());
        EXPECT_EQ(o.width(), 16);
        EXPECT_EQ(o.height(), 8);
        EXPECT_NE(help.err.find(ext), std::string::npos) << "--help lists it";
    }
    // Refused by the output's name before the input is read: a damaged
    // input is not what the message is about.
    write_file(at("bad.png"), "\x89PNG\r\n\x1a\n broken");
    for (const char* ext : {".v", ".vips", ".csv", ".mat", ".hdr", ".dz", ".avif"}) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("o") + ext;
        for (const char* input : {"PIC.Q0", "bad.png"}) {
            Result r = run({input, out});
            EXPECT_EQ(r.status, 1);
            expect_one_line(r, {out, "q0conv writes no picture format"});
            EXPECT_EQ(r.err.find(input), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(at(out)));
        }
        // Bad usage, that makes no directory either.
        Result to = run({"--to", ext + 1, "-d", "made", "PIC.Q0"});
        EXPECT_EQ(to.status, 2);
        EXPECT_NE(to.err.find("q0conv writes no picture format"), std::string::npos) << to.err;
        EXPECT_FALSE(fs::exists(at("made")));
    }
}

} // namespace
