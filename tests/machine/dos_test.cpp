// DOS as the program sees it: names mapped onto host paths, files by handle
// and as text streams, the trace of opens, console output and the exit.
#include "machine/dos.h"
#include "machine/dos_names.h"
#include "machine/trace.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

using test_support::ConsoleCapture;
using test_support::ExitCatcher;
using test_support::ProgramExit;
using test_support::ScratchDir;

// A file that cannot be opened gives an empty string, so a missing trace shows up as a failed
// comparison.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The expected paths are relative, so this relies on the scratch directory being the current one.
// It also needs a host that tells case apart, or Twin.q0 and twin.q0 would be one file.
TEST(DosNames, MappedOntoHostPaths) {
    ScratchDir dir;
    for (const char* f : {"a.dir/pic.q0", "a.dir/sub/deep.fal", "pic", "Twin.q0", "twin.q0",
                          "画像.q0", "表.q0", "x.表/in.q0"})
        dir.write(f, "x");
    ConsoleCapture utf8_host(true, false, true); // names are UTF-8 on this host
    struct Case {
        std::string dos, host;
    };
    // Each part of the path is matched on its own. After a part with no match the rest stays as
    // typed: A.DIR becomes a.dir, but MISSING and PIC.Q0 keep their capitals. In the 表 directory
    // case the first 0x5C belongs to the character and only the second separates.
    const Case cases[] = {
        {"a.dir/pic.q0", "a.dir/pic.q0"},
        {"A.DIR\\PIC.Q0", "a.dir/pic.q0"},
        {"B:A.DIR\\PIC.Q0", "a.dir/pic.q0"}, // the drive is dropped
        {"A.DIR\\\\SUB/Deep.Fal", "a.dir/sub/deep.fal"},
        {"PIC.", "pic"},        // a trailing dot: no extension
        {"TWIN.Q0", "Twin.q0"}, // several matches: the first in byte order
        {"twin.q0", "twin.q0"}, // the name as typed comes first
        {"\x89\xe6\x91\x9c.Q0", "画像.q0"},
        {"\x95\x5c.Q0", "表.q0"}, // 0x5C as a second byte is no separator
        {"X.\x95\x5c\\IN.Q0", "x.表/in.q0"},
        {"MISSING.Q0", "MISSING.Q0"},
        {"A.DIR\\MISSING\\PIC.Q0", "a.dir/MISSING/PIC.Q0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc98::dos_host_path(c.dos.c_str()), c.host) << c.dos;
    }
    // Only the tail is typed in DOS style; the host's own slashes and the leading one must survive
    // once the drive is dropped.
    std::string absolute = "A:" + dir.path().string() + "\\A.DIR\\SUB\\DEEP.FAL";
    EXPECT_EQ(pc98::dos_host_path(absolute.c_str()), dir.path().string() + "/a.dir/sub/deep.fal");
}

TEST(DosNames, ShiftJisNamesUnconvertedOffUtf8Hosts) {
    ScratchDir dir;
    dir.write("\x95\x5c.q0", "x"); // a host that spells names in Shift-JIS
    ConsoleCapture raw_host(false, false, false);
    // The extension still matches without regard to case, while the bytes 95 5C are neither
    // converted nor split.
    EXPECT_EQ(pc98::dos_host_path("\x95\x5c.Q0"), "\x95\x5c.q0");
}

TEST(DosFiles, HandlesReadsAndTrace) {
    ScratchDir dir;
    dir.write("a.dir/pic.q0", "0123456789");
    dir.write("b.q0", "");
    // Opened before the first dos_open, since the expected trace starts with it.
    ASSERT_TRUE(pc98::trace_open((dir.path() / "trace").string()));

    int16_t a = dos_open("A.DIR\\PIC.Q0");
    int16_t b = dos_open("B.Q0");
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(dos_open("NONE.Q0"), -1);
    EXPECT_EQ(dos_open("A.DIR"), -1); // a directory is not a file

    char buffer[8] = {};
    EXPECT_EQ(dos_read(a, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Four of the ten bytes are gone, so a request for eight returns the six left; the next
    // returns 0, the end of the file, not an error.
    EXPECT_EQ(dos_read(a, buffer, 8), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(dos_read(a, buffer, 8), 0);
    EXPECT_EQ(dos_read(b, buffer, 8), 0);
    dos_close(a);
    EXPECT_EQ(dos_read(a, buffer, 8), -1);
    EXPECT_EQ(dos_read(3, buffer, 8), -1);
    EXPECT_EQ(dos_open("a.dir\\pic.q0"), 5); // the lowest free handle again
    dos_close(5);
    dos_close(b);
    // Closed before it is read back, so that no buffered line is missing.
    pc98::testing::machine().trace().close();

    // Names appear as typed, not as mapped, and failed opens are listed too; reads and closes
    // leave no line.
    EXPECT_EQ(read_all(dir.path() / "trace"), "dos open A.DIR\\PIC.Q0 -> 0005\n"
                                              "dos open B.Q0 -> 0006\n"
                                              "dos open NONE.Q0 -> fail\n"
                                              "dos open A.DIR -> fail\n"
                                              "dos open a.dir\\pic.q0 -> 0005\n");
}

TEST(DosFiles, TooManyOpenFiles) {
    ScratchDir dir;
    dir.write("f", "");
    std::vector<int16_t> handles;
    for (int16_t h; (h = dos_open("F")) >= 0;) handles.push_back(h);
    EXPECT_EQ(handles.size(), 15u); // handles 5 to 19
    // Streams draw on the same handles, so with all 15 taken this fails as well.
    EXPECT_EQ(dos_fopen("F"), nullptr);
    // Other tests expect 5 as the first free handle.
    for (int16_t h : handles) dos_close(h);
}

TEST(DosTextStreams, LinesAsDosTextModeReadsThem) {
    struct Case {
        const char* name;
        std::string content;
        // The size given to dos_fgets, terminator included; it must not exceed the 256-byte buffer
        // below.
        int n;
        std::vector<std::string> lines;
    };
    // With size 5, "abc\r\n" fits in one read because CR LF is folded to one byte before counting:
    // four bytes and the terminator.
    const Case cases[] = {
        {"CR LF and LF", "F_ALL\r\n800 600\n", 256, {"F_ALL\n", "800 600\n"}},
        {"last line without a break", "a\r\nb", 256, {"a\n", "b"}},
        {"a lone CR stays", "x\ry\r", 256, {"x\ry\r"}},
        {"CR CR LF", "x\r\r\n", 256, {"x\r\n"}},
        {"long lines come in pieces", "abcdefg\r\n", 4, {"abc", "def", "g\n"}},
        {"CR LF counts as one", "abc\r\nd", 5, {"abc\n", "d"}},
        {"empty file", "", 256, {}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        dir.write("t.fal", c.content);
        FILE* f = dos_fopen("T.FAL");
        ASSERT_NE(f, nullptr);
        std::vector<std::string> lines;
        char buffer[256];
        while (dos_fgets(buffer, c.n, f)) lines.push_back(buffer);
        dos_fclose(f);
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    EXPECT_EQ(dos_fopen("NONE.FAL"), nullptr);
    // The stream's handle is free again.
    EXPECT_EQ(dos_open("T.FAL"), 5);
    dos_close(5);
}

TEST(DosConsole, OutputCallsWriteTheBytes) {
    ConsoleCapture capture;
    // The count is in bytes: two for the Shift-JIS character and four for "(-5)".
    EXPECT_EQ(dos_printf("%s(%d)", "\x83\x70", -5), 6);
    dos_puts("\x95\x5c");
    dos_putch('\a');
    dos_write("\x00z", 2);
    // The explicit length of 12 keeps the zero byte from ending the expected string early. The
    // line feed after 95 5C comes from dos_puts.
    EXPECT_EQ(capture.take(), std::string("\x83\x70(-5)\x95\x5c\n\a\0z", 12));
    std::string long_text(3000, 'q');
    EXPECT_EQ(dos_printf("[%s]", long_text.c_str()), 3002);
    EXPECT_EQ(capture.take(), "[" + long_text + "]");
}

TEST(DosExit, HookGetsTheCodeAndFilesAreClosed) {
    ScratchDir dir;
    dir.write("f", "data");
    // Must be in place before dos_exit, which then throws ProgramExit instead of ending the test
    // process.
    ExitCatcher catcher;
    int16_t h = dos_open("F");
    ASSERT_GE(h, 5);
    try {
        dos_exit(4);
        FAIL() << "dos_exit returned";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 4);
    }
    char c;
    // The file's four bytes were never read, so a handle still open would return 1 here.
    EXPECT_EQ(dos_read(h, &c, 1), -1);
}

} // namespace
