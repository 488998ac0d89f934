// The program's start: the usage text and messages as Shift-JIS bytes, the
// "%d" reading of numbers, the settings the options leave, and the ways out
// that the break and the hand-back of the board take.
#include "board/board.h"
#include "machine/ports.h"
#include "machine/testing.h"
#include "machine/trace.h"
#include "tests/machine/keys_rig.h"
#include "tests/support/capture.h"
#include "viewer/viewer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iconv.h>
#include <vector>

namespace {

using test_support::ConsoleCapture;
using test_support::ExitCatcher;
using test_support::ProgramExit;
using test_support::ScratchDir;
using test_support::strict_utf8;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text after the last line break";
    return lines;
}

// miravu_main on the arguments until it exits: the exit code and the output.
struct MainRun {
    int code;
    std::string output;
};
MainRun run_main(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "MIRAVU");
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ConsoleCapture capture;
    ExitCatcher catcher;
    try {
        miravu_main(static_cast<int>(arguments.size()), argv.data());
    } catch (const ProgramExit& e) {
        return {e.code, capture.take()};
    }
    ADD_FAILURE() << "miravu_main returned";
    return {-1, capture.take()};
}

const char* const usage_text[] = {
    "使用法 : MIRAVU [options] filename",
    "options:  -x数値 = ベタファイルのＸ軸方向のサイズ  {ＦＡＬなし必須} (640)",
    "(省略値)  -y数値 = ベタファイルのＹ軸方向のサイズ  {ＦＡＬなし必須} (400)",
    "          -l数値 = Ｘ軸方向のサイズの上限              [640 - 1280](1280)",
    "          -c数値 = 画面消去条件  [0:消去しない,1:部分画像時,2:必ず]   (1)",
    "          -m数値 = ＥＭＳ使用モード  [0:使用しない,1:自動判断,2:使用] (1)",
    "          -e数値 = 終了時モード [0:互換モードへ,1:拡張モードのまま]   (0)",
    "          -w数値 = 表示後のキー待ち               [0:しない,1:する]   (1)",
    "",
    "キー待ち時: カーソル／カーソル＋シフト／２／４／６／８でスクロール、",
    "　　　　　　ROLL UPで拡大表示、ROLL DOWNで縮小表示、HOMEで等倍表示、",
    "　　　　　　スペース／リターンで画面を消し終了、ESCで画面を残し終了",
};

TEST(Start, BannerAndUsageText) {
    ConsoleCapture capture;
    print_banner();
    std::vector<std::string> banner = split_lines(capture.take());
    ASSERT_EQ(banner.size(), 1u);
    std::string banner_text = strict_utf8(banner[0]);
    EXPECT_NE(banner_text.find("VELDRA"), std::string::npos) << banner_text;
    EXPECT_NE(banner_text.find("Ver 1.02"), std::string::npos) << banner_text;

    print_usage();
    std::vector<std::string> lines = split_lines(capture.take());
    ASSERT_EQ(lines.size(), std::size(usage_text));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(strict_utf8(lines[i]), usage_text[i]) << "line " << i + 1;
        if (i >= 1 && i <= 7) {
            EXPECT_EQ(lines[i].size(), 73u) << "line " << i + 1;
        }
    }
}

TEST(Start, NumbersReadAsPercentD) {
    struct Case {
        const char* text;
        int16_t read;
        int16_t value; // when read
        int consumed;
    };
    const Case cases[] = {
        {"800", 1, 800, 3},     {"  \t-5", 1, -5, 5},     {"+7", 1, 7, 2},
        {"800abc", 1, 800, 3},  {"0x10", 1, 0, 1},        {"007", 1, 7, 3},
        {"32767", 1, 32767, 5}, {"-32768", 1, -32768, 6}, {"32768", 0, 0, 0},
        {"-32769", 0, 0, 0},    {"99999999999", 0, 0, 0}, {"", 0, 0, 0},
        {"abc", 0, 0, 0},       {"-", 0, 0, 0},           {"+ 5", 0, 0, 0},
        {"\n\v\f\r9", 1, 9, 5},
    };
    for (const Case& c : cases) {
        int16_t value = 1234;
        const char* end = nullptr;
        EXPECT_EQ(scan_int16(c.text, &value, &end), c.read) << c.text;
        EXPECT_EQ(value, c.read ? c.value : 1234) << c.text;
        if (c.read) {
            EXPECT_EQ(end - c.text, c.consumed) << c.text;
        }
    }
}

TEST(Start, SettingsFromTheOptions) {
    struct Case {
        std::vector<std::string> arguments; // then a missing image: exit 4
        int16_t width, height, limit, clear, ems, exit, wait;
    };
    const Case cases[] = {
        {{}, 0, 0, 1280, 1, 1, 0, 1}, // the defaults
        {{"-x800abc"}, 800, 0, 1280, 1, 1, 0, 1},
        {{"/X800", "/y300"}, 800, 300, 1280, 1, 1, 0, 1},
        {{"-x100", "-x200"}, 200, 0, 1280, 1, 1, 0, 1}, // the last value wins
        {{"-x 5"}, 5, 0, 1280, 1, 1, 0, 1},             // blanks before the number
        {{"-l640", "-c2", "-m0", "-e1", "-w0"}, 0, 0, 640, 2, 0, 1, 0},
        {{"-L1280", "-C0", "-M2", "-E0", "-W1", "-y32767"}, 0, 32767, 1280, 0, 2, 0, 1},
    };
    for (bool name_first : {false, true}) {
        for (const Case& c : cases) {
            std::vector<std::string> arguments = c.arguments;
            arguments.insert(name_first ? arguments.begin() : arguments.end(), "NOFILE");
            ScratchDir dir;
            MainRun r = run_main(arguments);
            std::string label = arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "");
            EXPECT_EQ(r.code, 4) << label;
            EXPECT_EQ(strcmp(image_path, "NOFILE"), 0) << label;
            EXPECT_EQ(image_width, c.width) << label;
            EXPECT_EQ(image_height, c.height) << label;
            EXPECT_EQ(width_limit, c.limit) << label;
            EXPECT_EQ(clear_mode, c.clear) << label;
            EXPECT_EQ(ems_mode, c.ems) << label;
            EXPECT_EQ(exit_mode, c.exit) << label;
            EXPECT_EQ(wait_for_keys, c.wait) << label;
        }
    }
}

TEST(Start, MessagesInShiftJis) {
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string message; // after the banner
    };
    const std::string long_name(128, 'n');
    const Case cases[] = {
        {{"-q5"}, 2, "パラメタ（-q5）の指定が間違っています．\n"},
        {{"PIC", "\x95\x5c"}, 2, "パラメタ（表）の指定が間違っています．\n"},
        {{"-x800"}, 2, "ファイル名を指定して下さい。\n"},
        {{long_name}, 2, "パラメタ（" + long_name + "）の指定が間違っています．\n"},
        {{long_name.substr(1)}, 4, "入力ファイルをオープンできません。\n"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        MainRun r = run_main(c.arguments);
        EXPECT_EQ(r.code, c.code) << c.arguments[0];
        size_t banner_end = r.output.find('\n') + 1;
        EXPECT_EQ(strict_utf8(r.output.substr(banner_end)), c.message) << c.arguments[0];
    }
}

// A device at the board's default ports that records the byte writes and
// puts every write in the machine trace, between the console's calls.
struct PortRecorder : pc98::IoDevice {
    std::vector<std::pair<uint16_t, uint8_t>> writes8;
    uint8_t in8(uint16_t) override { return 0; }
    uint16_t in16(uint16_t) override { return 0; }
    void out8(uint16_t port, uint8_t value) override {
        writes8.emplace_back(port, value);
        pc98::trace_line("port %04x <- %02x", port, value);
    }
    void out16(uint16_t port, uint16_t value) override {
        pc98::trace_line("port %04x <- %04x", port, value);
    }
};

TEST(Start, BreakAppliesTheExitActionAndEndsWithTheSignal) {
    for (int16_t mode : {0, 1}) {
        keys_rig::power_on();
        PortRecorder board;
        pc98::testing::machine().bus().attach(0x00D0, 0x20, &board);
        exit_mode = mode;
        int code = -1;
        std::string output;
        std::vector<std::string> trace;
        {
            keys_rig::Trace t;
            ConsoleCapture capture;
            ExitCatcher catcher;
            try {
                break_handler(2);
            } catch (const ProgramExit& e) {
                code = e.code;
            }
            output = capture.take();
            trace = t.lines();
        }
        pc98::testing::machine().bus().detach(&board);
        keys_rig::power_off();
        EXPECT_EQ(code, 2);
        EXPECT_EQ(output, "\x1b[>5l\x1b[>1l") << "cursor and function-key line shown";
        // The console first: nine definitions put back and the text display
        // on; only then the board.
        ASSERT_GE(trace.size(), 11u);
        for (int i = 0; i < KEY_TABLE_SIZE; ++i) {
            EXPECT_EQ(trace[i].substr(0, 12), "intdc cl=0d ") << i;
        }
        EXPECT_EQ(trace[9], "int18 ah=0c");
        for (size_t i = 10; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].substr(0, 5), "port ") << trace[i];
        }
        // Back to compatible mode ends with the width and mode registers of
        // the default base cleared; leaving extended mode writes neither.
        std::vector<std::pair<uint16_t, uint8_t>> last;
        if (board.writes8.size() >= 2) last.assign(board.writes8.end() - 2, board.writes8.end());
        if (mode == 0) {
            EXPECT_EQ(last, (std::vector<std::pair<uint16_t, uint8_t>>{{0x00D0, 0}, {0x00EE, 0}}));
        } else {
            for (auto [port, value] : board.writes8) {
                EXPECT_NE(port, 0x00D0);
                EXPECT_NE(port, 0x00EE);
            }
        }
    }
}

} // namespace
