// The miravu binary from the command line to its exit: the banner and usage
// text, every parameter error, the missing image, and the bytes of standard
// output under the C locale in a pipe (Shift-JIS), under a UTF-8 locale and
// on a terminal (UTF-8); the image size as the header, the options and the
// defaults give it, seen on the board.
#include "tests/e2e/rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string sjis(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    std::string out(utf8.size() * 2 + 1, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* dst = out.data();
    size_t out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1)) << utf8;
    out.resize(out.size() - out_left);
    return out;
}

const std::string banner =
    "VELDRA フルカラーボード用 画像表示プログラム  MIRAVU Ver 1.02  (C) MIRAVU 開発チーム\n";
const std::string usage =
    "使用法 : MIRAVU [options] filename\n"
    "options:  -x数値 = ベタファイルのＸ軸方向のサイズ  {ＦＡＬなし必須} (640)\n"
    "(省略値)  -y数値 = ベタファイルのＹ軸方向のサイズ  {ＦＡＬなし必須} (400)\n"
    "          -l数値 = Ｘ軸方向のサイズの上限              [640 - 1280](1280)\n"
    "          -c数値 = 画面消去条件  [0:消去しない,1:部分画像時,2:必ず]   (1)\n"
    "          -m数値 = ＥＭＳ使用モード  [0:使用しない,1:自動判断,2:使用] (1)\n"
    "          -e数値 = 終了時モード [0:互換モードへ,1:拡張モードのまま]   (0)\n"
    "          -w数値 = 表示後のキー待ち               [0:しない,1:する]   (1)\n"
    "\n"
    "キー待ち時: カーソル／カーソル＋シフト／２／４／６／８でスクロール、\n"
    "　　　　　　ROLL UPで拡大表示、ROLL DOWNで縮小表示、HOMEで等倍表示、\n"
    "　　　　　　スペース／リターンで画面を消し終了、ESCで画面を残し終了\n";
std::string parameter(const std::string& argument) {
    return "パラメタ（" + argument + "）の指定が間違っています．\n";
}
const std::string no_file_name = "ファイル名を指定して下さい。\n";
const std::string cannot_open = "入力ファイルをオープンできません。\n";

struct Result {
    int code;
    std::string out;
};

// Run miravu with the arguments, its standard output a pipe, or a terminal
// with on_terminal, in a machine without a board.
Result run(const std::vector<std::string>& arguments, const std::string& locale,
           bool on_terminal = false, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"LC_ALL=" + locale, "VELDRA_BOARD=none", "PC98_MONITOR=none",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = {MIRAVU_BIN};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int read_fd, write_fd;
    if (on_terminal) {
        read_fd = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(read_fd, 0);
        grantpt(read_fd);
        unlockpt(read_fd);
        write_fd = open(ptsname(read_fd), O_RDWR | O_NOCTTY);
        termios t;
        tcgetattr(write_fd, &t);
        cfmakeraw(&t); // no line discipline: the bytes as written
        tcsetattr(write_fd, TCSANOW, &t);
    } else {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_fd = fds[0];
        write_fd = fds[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
    posix_spawn_file_actions_addclose(&actions, read_fd);
    pid_t pid;
    int spawned = posix_spawn(&pid, MIRAVU_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);

    // Read until the program's end closes its side (a terminal then reads EIO).
    close(write_fd);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(read_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    close(read_fd);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Options, ExitCodesAndMessages) {
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string after_banner; // UTF-8; compared as Shift-JIS
    };
    const std::string name128(128, 'n');
    const Case cases[] = {
        {{}, 1, usage},
        {{"-x"}, 2, parameter("-x")},
        {{"-x", "800", "PIC"}, 2, parameter("-x")}, // the number must follow the letter
        {{"-x0", "PIC"}, 2, parameter("-x0")},
        {{"-y-5", "PIC"}, 2, parameter("-y-5")},
        {{"-l639"}, 2, parameter("-l639")},
        {{"-l1281"}, 2, parameter("-l1281")},
        {{"-c3"}, 2, parameter("-c3")},
        {{"-w2"}, 2, parameter("-w2")},
        {{"-e2"}, 2, parameter("-e2")},
        {{"-m3"}, 2, parameter("-m3")},
        {{"-m-1"}, 2, parameter("-m-1")},
        {{"-"}, 2, parameter("-")},
        {{"/"}, 2, parameter("/")},
        {{"-q5"}, 2, parameter("-q5")},
        {{"-x40000"}, 2, parameter("-x40000")}, // beyond 16 bits
        {{"-x65636"}, 2, parameter("-x65636")}, // would wrap to 100 in 16 bits
        {{"-xabc"}, 2, parameter("-xabc")},
        {{"-q5", "-x0"}, 2, parameter("-q5")}, // the first fault is named
        {{"PIC", "SECOND", "-q5"}, 2, parameter("SECOND")},
        {{name128}, 2, parameter(name128)}, // does not fit the 128-byte name
        {{"-x800"}, 2, no_file_name},
        {{"/x800", "-l640", "-l1280", "-c2", "-X800abc"}, 2, no_file_name},
        {{"NOFILE"}, 4, cannot_open},
        {{"-x800", "NOFILE", "-y600"}, 4, cannot_open},
        {{name128.substr(1)}, 4, cannot_open},
        {{"/no/such/dir/pic"}, 4, cannot_open}, // a host path, not an option
    };
    for (const Case& c : cases) {
        Result r = run(c.arguments, "C");
        std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(r.code, c.code) << label;
        EXPECT_EQ(r.out, sjis(banner + c.after_banner)) << label;
    }
}

TEST(Options, OutputEncodingByLocaleAndTerminal) {
    // The argument arrives in Shift-JIS under a UTF-8 locale and goes out in
    // UTF-8; under the C locale its bytes pass through both ways unchanged.
    Result utf8 = run({"-q日本"}, "C.UTF-8");
    EXPECT_EQ(utf8.code, 2);
    EXPECT_EQ(utf8.out, banner + parameter("-q日本"));

    Result c_pipe = run({"-q日本"}, "C");
    EXPECT_EQ(c_pipe.code, 2);
    EXPECT_EQ(c_pipe.out,
              sjis(banner + "パラメタ（-q") + "日本" + sjis("）の指定が間違っています．\n"));

    Result c_terminal = run({}, "C", true);
    EXPECT_EQ(c_terminal.code, 1);
    EXPECT_EQ(c_terminal.out, banner + usage);
}

TEST(Options, TraceNamesTheFilesAsGiven) {
    std::string trace = testing::TempDir() + "miravu-options-trace";
    Result r = run({"A.DIR\\NOFILE"}, "C", false, {"PC98_TRACE=" + trace});
    EXPECT_EQ(r.code, 4);
    FILE* f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    unlink(trace.c_str());
    EXPECT_STREQ(line, "dos open A.DIR\\NOFILE.Q0 -> fail\n");
}

// The size header is read after the options and the defaults come last. The
// run shows the size used: the frame's layout follows the width, the origin
// after loading and the rows sent follow the height (the newest 400 rows stay
// on screen), and the frame is cleared first for an image below 640 x 400.
TEST(Options, SizeFromTheHeaderOverTheOptionsThenTheDefaults) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* header; // nullptr: no header file
        int width, rows;    // the picture's file holds just these
        const char *frame, *origin;
        bool cleared;
    };
    const Case cases[] = {
        {"header over both options",
         {"-x800", "-y600"},
         "F_ALL\r\n1024 440\r\n",
         1024,
         440,
         "1024x504",
         "0,40",
         false},
        {"small header over large options",
         {"-x800", "-y600"},
         "F_ALL\r\n300 200\r\n",
         300,
         200,
         "640x808",
         "0,0",
         true},
        {"header width, -y height",
         {"-y600"},
         "F_ALL\r\n1024\r\n",
         1024,
         600,
         "1024x504",
         "0,200",
         false},
        {"header width, default height",
         {},
         "F_ALL\r\n1024\r\n",
         1024,
         400,
         "1024x504",
         "0,0",
         false},
        {"header zeros: defaults, not the options",
         {"-x800", "-y600"},
         "F_ALL\r\n0 -3\r\n",
         640,
         400,
         "640x808",
         "0,0",
         false},
        {"no header: -x alone", {"-x800"}, nullptr, 800, 400, "896x576", "0,0", false},
        {"not a header: the options",
         {"-x800", "-y600"},
         "F_AL\r\n1024 440\r\n",
         800,
         600,
         "896x576",
         "0,200",
         false},
        {"height on line 3 is not read",
         {},
         "F_ALL\n800\n600\n",
         800,
         400,
         "896x576",
         "0,0",
         false},
        {"no header, no options", {}, nullptr, 640, 400, "640x808", "0,0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Rig rig;
        rig.picture("PIC", c.width, c.rows, 0);
        if (c.header) rig.write("PIC.FAL", c.header);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-w0", "PIC"});
        e2e::Outcome r = rig.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto st = rig.status();
        EXPECT_EQ(st["frame"], c.frame);
        EXPECT_EQ(st["origin"], c.origin);
        EXPECT_EQ(r.count("cmd 010f 0001"), size_t(c.rows)) << "one transfer per row";
        EXPECT_EQ(r.count("cmd 0734 "), c.cleared ? 1u : 0u) << "the frame cleared";
    }
}

} // namespace
