// The q0conv picture converter, run as a command on pictures made here with
// libvips: exact pixels both ways, what each kind of picture becomes, the
// sizes it refuses, many files at once, and that a failure names the file,
// ends with status 1 and leaves nothing behind.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vips::VImage;

struct Result {
    int status = -1;
    std::string err;
};

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void exec_q0conv(const fs::path& dir, std::vector<std::string> args) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>("q0conv")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(Q0CONV_BIN, argv.data());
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

    // The converter with its standard error in a pipe.
    Result run(std::vector<std::string> args) const {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            exec_q0conv(dir_, std::move(args));
        }
        close(fds[1]);
        Result r;
        r.err = slurp(fds[0]);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = exit_status(status);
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

// A picture's pixels as 8-bit bytes, as libvips reads them.
std::string pixels_of(const fs::path& p) {
    VImage in = VImage::new_from_file(p.c_str());
    size_t size = 0;
    void* mem = in.write_to_memory(&size);
    std::string s(static_cast<char*>(mem), size);
    g_free(mem);
    return s;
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

} // namespace
