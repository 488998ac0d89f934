// The veldra tool and the machine's status and snapshot calls: what they
// print and save for a board in each state, and their errors.
#include "board_rig.h"

#include "machine/testing.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <png.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the veldra program as a child process against the board file of the `Board` fixture, while
// the test process drives the same board through `brd_` calls. The two sides share state through
// the file that `VELDRA_BOARD` names. `veldra()` gathers exit status and output, `status_lines()`
// and `read_png()` turn the results into comparable values, and the tests hold these against
// expected values or the machine's own calls. Order matters in several tests: `install()` attaches
// the board, and `remove_board()` has to come before a `reset` that should succeed.
extern char** environ;

namespace {

using namespace pc98::veldra;
using rig::Board;
namespace fs = std::filesystem;

// `status` stays -1 when the child did not exit by itself, for example when a signal killed it, so
// it matches no expected exit code.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// A read error ends the loop just as the end of the file does, so a descriptor of -1 from a failed
// open gives an empty string.
std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

// The tool with these arguments and these VELDRA_* settings; its standard
// output into `stdout_path` when one is given.
ToolRun veldra(std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::string& stdout_path = "") {
    // Output goes to files in a scratch directory of this run. Unlike a pipe, a file cannot fill
    // up and block the child while the parent waits for it.
    fs::path out = rig::scratch_dir();
    pid_t pid = fork();
    if (pid == 0) {
        // Settings inherited from the shell that runs the tests are dropped first, so a case that
        // leaves one out really runs without it.
        for (const char* v : {"VELDRA_BOARD", "VELDRA_BASE", "VELDRA_TIMING", "VELDRA_FAULT"})
            unsetenv(v);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // `stdout_path` is opened without O_CREAT, so it must exist already, as /dev/full does. No
        // "out" file is made then, and `ToolRun::out` ends up empty.
        int o = stdout_path.empty() ? open((out / "out").c_str(), O_WRONLY | O_CREAT, 0600)
                                    : open(stdout_path.c_str(), O_WRONLY);
        int e = open((out / "err").c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // `args` was taken by value, so its strings are this function's own and stay alive until
        // execv. The list must end in a null pointer.
        std::vector<char*> argv{const_cast<char*>("veldra")};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(VELDRA_BIN, argv.data());
        // Reached only if execv failed. `_exit` skips the exit handlers and stream buffers copied
        // from the test process, which would otherwise run or print twice.
        _exit(127);
    }
    ToolRun r;
    int status = 0;
    // The files are read only after the child has ended, so their contents are complete.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    int o = open((out / "out").c_str(), O_RDONLY), e = open((out / "err").c_str(), O_RDONLY);
    r.out = slurp(o);
    r.err = slurp(e);
    close(o);
    close(e);
    fs::remove_all(out);
    return r;
}

// Splits at the first ": ", so a value may itself contain one. Lines without it are skipped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> status_lines(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return m;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// A failure at either step returns a 0 by 0 picture with no bytes, which the size checks of the
// callers then catch.
Picture read_png(const fs::path& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture pic;
    if (!png_image_begin_read_from_file(&image, p.c_str())) return pic;
    // The format must be set before PNG_IMAGE_SIZE is used, because the size follows from it: 640
    // by 400 in RGB takes 640 * 400 * 3 = 768000 bytes.
    image.format = PNG_FORMAT_RGB;
    pic.width = static_cast<int>(image.width);
    pic.height = static_cast<int>(image.height);
    pic.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pic.rgb.data(), 0, nullptr)) pic = Picture{};
    return pic;
}

using Tool = Board;

TEST_F(Tool, StatusOfEachBoardState) {
    std::map<std::string, std::string> env{{"VELDRA_BOARD", path.string()}};
    // Nothing has been installed yet. That counts as a board that is off, not as an error, so the
    // exit status is 0.
    ToolRun off = veldra({"status"}, env);
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "power: off\n");

    install(4);
    auto compatible = status_lines(veldra({"status"}, env).out);
    EXPECT_EQ(compatible["power"], "on");
    EXPECT_EQ(compatible["mode"], "compatible");
    EXPECT_EQ(compatible["base"], "4");

    // Opening at 0x02D0 moves the board from base 4, given to `install`, to base 2. The status
    // below shows this as ports 02d0-02ef.
    ASSERT_EQ(brd_open(0x02D0), BRD_OK);
    // The frame height follows from the width: 1024 gives 504 rows here and 768 gives 672 in the
    // picture test, both 516096 pixels. The window is never set, and is expected to cover the
    // whole frame, 0,0 to 1023,503.
    ASSERT_EQ(brd_set_frame_width(1024), BRD_OK);
    ASSERT_EQ(brd_set_display(1), BRD_OK);
    ASSERT_EQ(brd_set_origin(10, 500), BRD_OK);
    ASSERT_EQ(brd_set_zoom(-4, 8), BRD_OK);
    ASSERT_EQ(brd_set_view(1, 2, 3, 4), BRD_OK);
    ASSERT_EQ(brd_set_cursor_pos(7, 8), BRD_OK);
    ASSERT_EQ(brd_set_cursor(0, 1), BRD_OK);
    ASSERT_EQ(brd_set_transfer_mode(1), BRD_OK);
    ToolRun running = veldra({"status"}, env);
    EXPECT_EQ(running.status, 0);
    auto s = status_lines(running.out);
    std::map<std::string, std::string> expected{
        {"power", "on"},    {"mode", "running"},   {"base", "2"},
        {"display", "1"},   {"frame", "1024x504"}, {"origin", "10,500"},
        {"zoom", "-4,8"},   {"view", "1,2,3,4"},   {"window", "0,0,1023,503"},
        {"cursor", "7,8"},  {"cursor-mode", "1"},  {"transfer-mode", "1"},
        {"records", "111"}, {"starts", "1"},       {"ports", "02d0-02ef"},
    };
    // Indexing a key the tool did not print yields an empty string, so a missing line fails the
    // comparison and is named by `k`.
    for (auto& [k, v] : expected) EXPECT_EQ(s[k], v) << k;
    // The machine's own status lines for the key script are the same.
    auto own = status_lines(pc98::veldra_status_text());
    for (auto& [k, v] : expected) EXPECT_EQ(own[k], v) << k;

    ASSERT_EQ(brd_reset_to_compatible(), BRD_OK);
    auto back = status_lines(veldra({"status"}, env).out);
    EXPECT_EQ(back["mode"], "compatible");
    EXPECT_EQ(back["base"], "4") << "back at its own base";
}

TEST_F(Tool, SnapshotAndFramePictures) {
    std::map<std::string, std::string> env{{"VELDRA_BOARD", path.string()}};
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    ASSERT_EQ(brd_set_frame_width(768), BRD_OK);
    // One full row of 2304 bytes counting up and wrapping at 256, so a shifted row or swapped
    // colour channels would show.
    std::vector<uint8_t> row(3 * 768);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(brd_write_rows(row.data(), 0, 671, 768, 1, BRD_FMT_3BYTE), BRD_OK);
    ASSERT_EQ(brd_set_display(1), BRD_OK);
    // Row 671 is the last of the 672. With the origin there it becomes the top line of the screen,
    // while in the frame picture it stays at the bottom.
    ASSERT_EQ(brd_set_origin(0, 671), BRD_OK);

    fs::path snap = dir / "snap.png", frame = dir / "frame.png";
    EXPECT_EQ(veldra({"snapshot", snap.string()}, env).status, 0);
    EXPECT_EQ(veldra({"frame", frame.string()}, env).status, 0);
    Picture sp = read_png(snap), fp = read_png(frame);
    // These must stop the test on a mismatch, since the comparisons below read from the pixel
    // buffers by fixed offsets.
    ASSERT_EQ(sp.width, 640);
    ASSERT_EQ(sp.height, 400);
    ASSERT_EQ(fp.width, 768);
    ASSERT_EQ(fp.height, 672);
    // The screen is 640 pixels wide, so only the first 640 * 3 = 1920 bytes of the row are
    // visible.
    EXPECT_TRUE(std::equal(row.begin(), row.begin() + 1920, sp.rgb.begin())) << "top line";
    EXPECT_TRUE(std::equal(row.begin(), row.end(), fp.rgb.begin() + 3 * 768 * 671));
    // Comparing with a rendering of the live state covers the lines below the top one as well,
    // which the row check does not reach.
    std::vector<uint8_t> rendered(kScreenBytes);
    render_screen(state(), rendered.data());
    EXPECT_TRUE(rendered == sp.rgb);

    // The machine's own snapshot call gives the same picture.
    fs::path own = dir / "own.png";
    std::string error;
    ASSERT_TRUE(pc98::veldra_write_snapshot(own.string(), &error)) << error;
    EXPECT_TRUE(read_png(own).rgb == sp.rgb);
    // And from the file when this machine does not hold the board.
    pc98::testing::remove_board();
    ASSERT_TRUE(pc98::veldra_write_snapshot(own.string(), &error)) << error;
    EXPECT_TRUE(read_png(own).rgb == sp.rgb);
    EXPECT_NE(pc98::veldra_status_text().find("mode: running"), std::string::npos);
}

TEST_F(Tool, ResetPowersTheBoardOffAndOn) {
    std::map<std::string, std::string> env{{"VELDRA_BOARD", path.string()}};
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    // The board is still held by this process, so the tool must refuse and leave it running, as
    // the successful write below confirms.
    ToolRun busy = veldra({"reset"}, env);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("in use"), std::string::npos) << busy.err;
    // A nonzero pixel is stored first, so that reading 0 after the reset shows the memory was
    // cleared.
    uint8_t px[3] = {1, 2, 3};
    ASSERT_EQ(brd_write_rows(px, 0, 0, 1, 1, BRD_FMT_3BYTE), BRD_OK);
    pc98::testing::remove_board();
    EXPECT_EQ(veldra({"reset"}, env).status, 0);
    install();
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(pixel(0, 0)[0], 0);
}

TEST_F(Tool, UsageAndErrors) {
    std::string board = path.string();
    // The exit codes fall into groups: 2 for a wrong command line, 125 for a bad `VELDRA_BASE`, 1
    // for a command that could not be carried out. The snapshot case needs the board file to be
    // absent, so the table runs before `install()`.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* says; // on stderr, or on stdout for --help
    } cases[] = {
        {{}, {}, 2, "usage"},
        {{"--help"}, {}, 0, "snapshot FILE.png"},
        {{"frob"}, {}, 2, "unknown command 'frob'"},
        {{"snapshot"}, {{"VELDRA_BOARD", board}}, 2, "one file name"},
        {{"status", "x"}, {{"VELDRA_BOARD", board}}, 2, "takes no arguments"},
        {{"monitor", "--bogus"}, {{"VELDRA_BOARD", board}}, 2, "unknown option"},
        {{"status"}, {{"VELDRA_BASE", "16"}}, 125, "VELDRA_BASE"},
        {{"status"}, {{"VELDRA_BOARD", "none"}}, 1, "no board"},
        {{"snapshot", (dir / "s.png").string()}, {{"VELDRA_BOARD", board}}, 1, "no board there"},
        {{"status"}, {{"VELDRA_BOARD", (dir / "x" / "y").string()}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ToolRun r = veldra(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // A picture that cannot be written.
    install();
    // The board file remains after removal, so the tool has a board to draw and the failure comes
    // from the missing output directory.
    pc98::testing::remove_board();
    ToolRun r =
        veldra({"frame", (dir / "no" / "such" / "f.png").string()}, {{"VELDRA_BOARD", board}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("f.png"), std::string::npos) << r.err;
}

TEST_F(Tool, ResetAndStatusLeaveFilesThatAreNotBoardsAlone) {
    std::map<std::string, std::string> env{{"VELDRA_BOARD", path.string()}};
    // The ASSERT inside returns from the lambda only, so a failure here does not stop the test
    // that called it.
    auto made_board = [&] {
        std::string message;
        ASSERT_EQ(board_file_reset(path.string(), 0, &message), FileProblem::None) << message;
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
    } cases[] = {
        {"a thesis", [&] { std::ofstream(path) << "Chapter 1\n"
                                               << std::string(3 << 20, 'x'); },
         "not a VELDRA board"},
        {"a board of another layout",
         [&] {
             made_board();
             // Opening for both input and output keeps the existing contents, so only the version
             // field changes. The stream's destructor flushes it before the tool runs.
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             uint32_t version = 7;
             f.seekp(offsetof(Header, version));
             f.write(reinterpret_cast<const char*>(&version), sizeof version);
         },
         "layout version 7"},
        {"a board cut short",
         [&] {
             made_board();
             fs::resize_file(path, kStateSize / 2);
         },
         "another size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // The bytes are taken before the tool runs and compared after both commands, so a refusal
        // that still altered the file would be caught.
        std::ifstream in(path, std::ios::binary);
        std::string before(std::istreambuf_iterator<char>(in), {});
        for (const char* command : {"reset", "status"}) {
            ToolRun r = veldra({command}, env);
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_NE(r.err.find(path.string() + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        std::ifstream again(path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(again), {}) == before)
            << "the file as it was";
        // Clears the path so that the next case builds its file from nothing.
        fs::remove(path);
    }
    // A board's file whose registers make no sense is still a board's.
    made_board();
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offsetof(BoardState, regs) + offsetof(Registers, power));
    uint16_t power = 40;
    f.write(reinterpret_cast<const char*>(&power), sizeof power);
    // The write may still sit in the stream's buffer, so the file is closed before the child
    // process reads it.
    f.close();
    EXPECT_EQ(veldra({"reset"}, env).status, 0);
    EXPECT_EQ(status_lines(veldra({"status"}, env).out)["mode"], "compatible");
}

TEST_F(Tool, OutputsThatCannotBeWrittenAreSaid) {
    std::map<std::string, std::string> env{{"VELDRA_BOARD", path.string()}};
    install();
    pc98::testing::remove_board();
    // Writes to /dev/full fail with ENOSPC, and the expected text comes from `strerror` so that it
    // is not tied to one wording.
    const std::string no_space = strerror(ENOSPC);
    for (const char* command : {"status", "--help"}) {
        ToolRun r = veldra({command}, env, "/dev/full");
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("standard output: " + no_space), std::string::npos) << r.err;
    }
    ToolRun r = veldra({"snapshot", "/dev/full"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/full: cannot write the picture: " + no_space), std::string::npos)
        << r.err;

    // The board's own file, under its name or another, is no picture's.
    std::ifstream in(path, std::ios::binary);
    std::string before(std::istreambuf_iterator<char>(in), {});
    // A hard link gives the same file a second name, so comparing path strings alone would not
    // recognise it as the board's.
    fs::create_hard_link(path, dir / "picture.png");
    for (const fs::path& target : {path, dir / "picture.png"}) {
        for (const char* command : {"snapshot", "frame"}) {
            r = veldra({command, target.string()}, env);
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_NE(r.err.find("the board's state file"), std::string::npos) << r.err;
        }
    }
    std::ifstream again(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(again), {}) == before);
}

// Names with a terminal's control sequences in them (a board's path, a
// picture's, a command) come out escaped: the terminal reading the
// messages is never driven by them.
TEST_F(Tool, ControlCharactersOfNamesAreEscapedInMessages) {
    // The literal is split because a hex escape takes in all hex digits that follow: "\x9b2J" in
    // one piece would be read as \x9b2. The bytes c2 9b are the UTF-8 form of the control
    // character U+009B.
    const std::string hostile = "a\x1b]0;owned\x07\xc2\x9b"
                                "2J";
    // Escaping works byte by byte, so the two-byte character appears as \xc2\x9b, while printable
    // characters such as "]0;owned" pass unchanged.
    const std::string shown = "a\\x1b]0;owned\\x07\\xc2\\x9b2J";
    install();
    pc98::testing::remove_board();
    // The name reaches the messages by different ways: the board's path, the picture's path and
    // the command itself. The slash in the status case matters, since a board path in a missing
    // directory otherwise counts as a board that is off and exits with 0.
    struct Case {
        std::vector<std::string> args;
        std::string board;
    } cases[] = {
        {{"snapshot", (dir / "s.png").string()}, (dir / hostile / "board").string()},
        {{"status"}, (dir / hostile).string() + "/"},
        {{"frame", (dir / hostile / "f.png").string()}, path.string()},
        {{hostile}, path.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolRun r = veldra(c.args, {{"VELDRA_BOARD", c.board}});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
        // Checking for the raw bytes too catches a message that prints the name twice, once
        // escaped and once not.
        EXPECT_EQ(r.err.find_first_of("\x1b\x07\x9b"), std::string::npos) << r.err;
    }
}

} // namespace
