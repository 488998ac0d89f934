// The image file and its size header: which names are opened for an
// argument, what a header gives, and the exit when the image is missing.
#include "machine/dos.h"
#include "machine/host/text.h"
#include "machine/trace.h"
#include "tests/support/capture.h"
#include "viewer/viewer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using test_support::ConsoleCapture;
using test_support::ExitCatcher;
using test_support::ProgramExit;
using test_support::ScratchDir;

void set_path(const std::string& name) {
    ASSERT_LT(name.size(), sizeof image_path);
    strcpy(image_path, name.c_str());
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// open_image on the argument with the trace on: the trace's lines.
std::string opens_for(const ScratchDir& dir, const std::string& argument) {
    std::string trace = (dir.path() / "trace").string();
    pc98::trace_open(trace);
    set_path(argument);
    open_image();
    pc98::testing::machine().trace().close();
    dos_close(image_file);
    return read_all(trace);
}

TEST(OpenImage, NamesOpenedForTheArgument) {
    ScratchDir dir;
    for (const char* f : {"pic.q0", "pic.rgb", "pic", "pic.fal", "a.dir/pic.q0", "a.dir/pic.fal",
                          "x.dir/pic.q0", "x.dir/pic.fal", "x.表.q0", "x.表.fal"})
        dir.write(f, "F_ALL\n1 1\n");
    ConsoleCapture utf8_host(true, false, true);
    struct Case {
        std::string argument, opens;
    };
    const Case cases[] = {
        {"PIC", "PIC.Q0 -> 0005\nPIC.FAL -> 0006\n"},
        {"PIC.RGB", "PIC.RGB -> 0005\nPIC.FAL -> 0006\n"},
        {"PIC.", "PIC. -> 0005\nPIC.FAL -> 0006\n"},
        {"A.DIR\\PIC", "A.DIR\\PIC.Q0 -> 0005\nA.DIR\\PIC.FAL -> 0006\n"},
        {"B:PIC", "B:PIC.Q0 -> 0005\nB:PIC.FAL -> 0006\n"},
        {"PIC.FAL", "PIC.FAL -> 0005\nPIC.FAL -> 0006\n"},
        {"X.DIR/PIC", "X.DIR/PIC.Q0 -> 0005\nX.DIR/PIC.FAL -> 0006\n"}, // '/' as '\'
        // The scan is by bytes: the second byte 0x5C of 表 forgets the dot.
        {"X.\x95\x5c", "X.\x95\x5c.Q0 -> 0005\nX.\x95\x5c.FAL -> 0006\n"},
    };
    for (const Case& c : cases) {
        std::string expected;
        std::istringstream lines(c.opens);
        for (std::string line; std::getline(lines, line);) expected += "dos open " + line + "\n";
        EXPECT_EQ(opens_for(dir, c.argument), expected) << c.argument;
    }
}

TEST(OpenImage, SizeFromTheHeader) {
    struct Case {
        const char* name;
        std::string header;    // empty: no header file
        int16_t width, height; // after open_image, with -x111 -y222 given
    };
    const Case cases[] = {
        {"CR LF lines", "F_ALL\r\n800 600\r\n", 800, 600},
        {"lower case", "f_all\n800 600\n", 800, 600},
        {"mixed case", "F_All\n800 600\n", 800, 600},
        {"more after the keyword", "F_ALLX comment\n800 600\n", 800, 600},
        {"keyword cut short", "F_AL\n800 600\n", 111, 222},
        {"keyword after a blank", " F_ALL\n800 600\n", 111, 222},
        {"width only", "F_ALL\n800\n", 800, 222},
        {"more after the height", "F_ALL\n800 600 24\n", 800, 600},
        {"sizes on two lines", "F_ALL\n800\n600\n", 800, 222},
        {"blanks, signs, junk", "F_ALL\n \t-5 +7junk\n", -5, 7},
        {"zero sizes", "F_ALL\n0 0\n", 0, 0},
        {"no number", "F_ALL\nabc 600\n", 111, 222},
        {"comma between", "F_ALL\n800,600\n", 800, 222},
        {"minus between", "F_ALL\n800-600\n", 800, -600},
        {"16-bit bounds", "F_ALL\n-32768 32767\n", -32768, 32767},
        {"width beyond 16 bits", "F_ALL\n32768 600\n", 111, 222},
        {"height beyond 16 bits", "F_ALL\n800 -32769\n", 800, 222},
        {"no second line", "F_ALL", 111, 222},
        {"empty header", "\n", 111, 222},
        {"no header", "", 111, 222},
        // A first line longer than 255 characters: its rest is read as line 2.
        {"first line too long", "F_ALL" + std::string(300, 'x') + "\n800 600\n", 111, 222},
        {"line 2 cut at 255 characters", "F_ALL\n" + std::string(250, ' ') + "800 600\n", 800, 6},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.write("pic.q0", "");
        if (!c.header.empty()) dir.write("pic.fal", c.header);
        image_width = 111;
        image_height = 222;
        set_path("PIC");
        open_image();
        EXPECT_EQ(image_width, c.width) << c.name;
        EXPECT_EQ(image_height, c.height) << c.name;
        dos_close(image_file);
        EXPECT_EQ(dos_open("PIC.Q0"), 5) << "the header was left open: " << c.name;
        dos_close(5);
    }
}

TEST(OpenImage, MissingImageEndsWithCode4) {
    ScratchDir dir;
    dir.write("pic.fal", "F_ALL\n800 600\n");
    ConsoleCapture capture;
    ExitCatcher catcher;
    std::string trace = (dir.path() / "trace").string();
    pc98::trace_open(trace);
    image_width = 0;
    set_path("PIC");
    try {
        open_image();
        FAIL() << "open_image returned";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 4);
    }
    pc98::testing::machine().trace().close();
    // 入力ファイルをオープンできません。
    EXPECT_EQ(pc98::host::sjis_to_utf8(capture.take()), "入力ファイルをオープンできません。\n");
    EXPECT_EQ(read_all(trace), "dos open PIC.Q0 -> fail\n"); // the header is not looked at
    EXPECT_EQ(image_width, 0);
}

} // namespace
