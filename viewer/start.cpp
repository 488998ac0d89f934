// MIRAVU's entry point and the ways out of it: the banner and the usage text,
// the command line into the settings, the fixed order in which the other
// modules are driven, and the routines every exit shares (restore_console,
// the break handler, the hand-back of the board to compatible mode).
#include "viewer/viewer.h"

#include "board/board.h"
#include "machine/dos.h"

#include <csignal>
#include <cstring>

namespace {

// The board's width and mode registers at the default I/O base, written on
// the way back to compatible mode whatever base the board was found at.
constexpr uint16_t DEFAULT_IO_BASE = 0x00D0;

// VELDRA フルカラーボード用 画像表示プログラム  MIRAVU Ver 1.02  (C) MIRAVU 開発チーム
const char banner[] =
    "VELDRA \x83\x74\x83\x8b\x83\x4a\x83\x89\x81\x5b\x83\x7b\x81\x5b\x83\x68"
    "\x97\x70 \x89\xe6\x91\x9c\x95\x5c\x8e\xa6\x83\x76\x83\x8d\x83\x4f\x83\x89"
    "\x83\x80  MIRAVU Ver 1.02  (C) MIRAVU \x8a\x4a\x94\xad\x83\x60\x81\x5b\x83\x80";

// The usage text, one line each; an empty line follows the eighth.
const char* const usage_lines[] = {
    // 使用法 : MIRAVU [options] filename
    "\x8e\x67\x97\x70\x96\x40 : MIRAVU [options] filename",
    // options:  -x数値 = ベタファイルのＸ軸方向のサイズ  {ＦＡＬなし必須} (640)
    "options:  -x\x90\x94\x92\x6c = "
    "\x83\x78\x83\x5e\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x82\x77\x8e\xb2\x95\xfb\x8c\xfc\x82"
    "\xcc\x83\x54\x83\x43\x83\x59  {\x82\x65\x82\x60\x82\x6b\x82\xc8\x82\xb5\x95\x4b\x90\x7b} "
    "(640)",
    // (省略値)  -y数値 = ベタファイルのＹ軸方向のサイズ  {ＦＡＬなし必須} (400)
    "(\x8f\xc8\x97\xaa\x92\x6c)  -y\x90\x94\x92\x6c = "
    "\x83\x78\x83\x5e\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x82\x78\x8e\xb2\x95\xfb\x8c\xfc\x82"
    "\xcc\x83\x54\x83\x43\x83\x59  {\x82\x65\x82\x60\x82\x6b\x82\xc8\x82\xb5\x95\x4b\x90\x7b} "
    "(400)",
    //           -l数値 = Ｘ軸方向のサイズの上限              [640 - 1280](1280)
    "          -l\x90\x94\x92\x6c = "
    "\x82\x77\x8e\xb2\x95\xfb\x8c\xfc\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xcc\x8f\xe3\x8c\xc0      "
    "        [640 - 1280](1280)",
    //           -c数値 = 画面消去条件  [0:消去しない,1:部分画像時,2:必ず]   (1)
    "          -c\x90\x94\x92\x6c = \x89\xe6\x96\xca\x8f\xc1\x8b\x8e\x8f\xf0\x8c\x8f  "
    "[0:\x8f\xc1\x8b\x8e\x82\xb5\x82\xc8\x82\xa2,1:\x95\x94\x95\xaa\x89\xe6\x91\x9c\x8e\x9e,2:"
    "\x95\x4b\x82\xb8]   (1)",
    //           -m数値 = ＥＭＳ使用モード  [0:使用しない,1:自動判断,2:使用] (1)
    "          -m\x90\x94\x92\x6c = "
    "\x82\x64\x82\x6c\x82\x72\x8e\x67\x97\x70\x83\x82\x81\x5b\x83\x68  "
    "[0:\x8e\x67\x97\x70\x82\xb5\x82\xc8\x82\xa2,1:\x8e\xa9\x93\xae\x94\xbb\x92\x66,2:"
    "\x8e\x67\x97\x70] (1)",
    //           -e数値 = 終了時モード [0:互換モードへ,1:拡張モードのまま]   (0)
    "          -e\x90\x94\x92\x6c = \x8f\x49\x97\xb9\x8e\x9e\x83\x82\x81\x5b\x83\x68 "
    "[0:\x8c\xdd\x8a\xb7\x83\x82\x81\x5b\x83\x68\x82\xd6,1:"
    "\x8a\x67\x92\xa3\x83\x82\x81\x5b\x83\x68\x82\xcc\x82\xdc\x82\xdc]   (0)",
    //           -w数値 = 表示後のキー待ち               [0:しない,1:する]   (1)
    "          -w\x90\x94\x92\x6c = "
    "\x95\x5c\x8e\xa6\x8c\xe3\x82\xcc\x83\x4c\x81\x5b\x91\xd2\x82\xbf               "
    "[0:\x82\xb5\x82\xc8\x82\xa2,1:\x82\xb7\x82\xe9]   (1)",
    // キー待ち時: カーソル／カーソル＋シフト／２／４／６／８でスクロール、
    "\x83\x4c\x81\x5b\x91\xd2\x82\xbf\x8e\x9e: "
    "\x83\x4a\x81\x5b\x83\x5c\x83\x8b\x81\x5e\x83\x4a\x81\x5b\x83\x5c\x83\x8b\x81\x7b\x83\x56\x83"
    "\x74\x83\x67\x81\x5e\x82\x51\x81\x5e\x82\x53\x81\x5e\x82\x55\x81\x5e\x82\x57\x82\xc5\x83\x58"
    "\x83\x4e\x83\x8d\x81\x5b\x83\x8b\x81\x41",
    // 　　　　　　ROLL UPで拡大表示、ROLL DOWNで縮小表示、HOMEで等倍表示、
    "\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40ROLL "
    "UP\x82\xc5\x8a\x67\x91\xe5\x95\x5c\x8e\xa6\x81\x41ROLL "
    "DOWN\x82\xc5\x8f\x6b\x8f\xac\x95\x5c\x8e\xa6\x81\x41HOME\x82\xc5\x93\x99\x94\x7b\x95\x5c\x8e"
    "\xa6\x81\x41",
    // 　　　　　　スペース／リターンで画面を消し終了、ESCで画面を残し終了
    "\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x83\x58\x83\x79\x81\x5b\x83\x58\x81\x5e\x83"
    "\x8a\x83\x5e\x81\x5b\x83\x93\x82\xc5\x89\xe6\x96\xca\x82\xf0\x8f\xc1\x82\xb5\x8f\x49\x97\xb9"
    "\x81\x41"
    "ESC\x82\xc5\x89\xe6\x96\xca\x82\xf0\x8e\x63\x82\xb5\x8f\x49\x97\xb9",
};
constexpr int USAGE_GAP_AFTER = 8;

// パラメタ（%s）の指定が間違っています．
const char parameter_error[] = "\x83\x70\x83\x89\x83\x81\x83\x5e\x81\x69%s\x81\x6a\x82\xcc\x8e\x77"
                               "\x92\xe8\x82\xaa\x8a\xd4\x88\xe1\x82\xc1\x82\xc4\x82\xa2\x82\xdc"
                               "\x82\xb7\x81\x44\n";
// ファイル名を指定して下さい。
const char no_file_name[] = "\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc\x82\xf0\x8e\x77\x92\xe8\x82"
                            "\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\x81\x42";

// The options: letter, setting, accepted range (inclusive).
struct option_entry {
    char letter;
    int16_t* setting;
    int16_t low, high;
};
const option_entry options[] = {
    {'x', &image_width, 1, 32767}, {'y', &image_height, 1, 32767}, {'l', &width_limit, 640, 1280},
    {'c', &clear_mode, 0, 2},      {'m', &ems_mode, 0, 2},         {'e', &exit_mode, 0, 1},
    {'w', &wait_for_keys, 0, 1},
};

[[noreturn]] void parameter_fault(const char* argument) {
    dos_printf(parameter_error, argument);
    dos_exit(2);
}

// An option argument: its letter selects the setting, the number follows it
// directly. 0 when the letter, the number or its range is wrong.
int16_t take_option(const char* argument) {
    char letter = argument[1];
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter + ('a' - 'A'));
    for (const option_entry& o : options) {
        if (letter != o.letter) continue;
        const char* end;
        if (scan_int16(argument + 2, o.setting, &end) != 1) return 0;
        return *o.setting >= o.low && *o.setting <= o.high;
    }
    return 0;
}

// An argument is an option when it begins with '-' or '/', except that on
// this host a '/' followed by a further '/' begins a path.
int16_t is_option(const char* argument) {
    if (argument[0] == '-') return 1;
    return argument[0] == '/' && strchr(argument + 1, '/') == nullptr;
}

} // namespace

int16_t scan_int16(const char* text, int16_t* value, const char** end) {
    const char* p = text;
    *end = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    int16_t negative = 0;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    int32_t magnitude = 0;
    int16_t too_large = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > 32768) {
            too_large = 1;
            magnitude = 32768;
        }
    }
    *end = p;
    int32_t number = negative ? -magnitude : magnitude;
    if (too_large || number > 32767) return 0;
    *value = static_cast<int16_t>(number);
    return 1;
}

void print_banner() {
    dos_printf("%s\n", banner);
}

void print_usage() {
    for (int i = 0; i < static_cast<int>(sizeof usage_lines / sizeof usage_lines[0]); ++i) {
        dos_printf("%s\n", usage_lines[i]);
        if (i + 1 == USAGE_GAP_AFTER) dos_printf("\n");
    }
}

void restore_console() {
    console_leave();
    ems_close();
    text_display_on();
}

void leave_board_mode() {
    brd_set_display(0);
    brd_reset_to_compatible();
    brd_out8(DEFAULT_IO_BASE + BRD_PORT_WIDTH, 0);
    brd_out8(DEFAULT_IO_BASE + BRD_PORT_MODE, 0);
}

void break_handler(int sig) {
    restore_console();
    if (exit_mode == 0)
        leave_board_mode();
    else
        brd_set_display(0);
    dos_exit(sig);
}

int miravu_main(int argc, char** argv) {
    clear_globals();
    wait_for_keys = 1;
    clear_mode = 1;
    ems_mode = 1;
    width_limit = 1280;

    print_banner();
    if (argc < 2) {
        print_usage();
        dos_exit(1);
    }

    int16_t have_name = 0;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (is_option(argument)) {
            if (!take_option(argument)) parameter_fault(argument);
        } else {
            // A DOS command line cannot carry a name longer than image_path.
            if (have_name || strlen(argument) >= sizeof image_path) parameter_fault(argument);
            strcpy(image_path, argument);
            have_name = 1;
        }
    }
    if (!have_name) {
        dos_printf("%s\n", no_file_name);
        dos_exit(2);
    }

    open_image();
    if (image_width <= 0) image_width = 640;
    if (image_height <= 0) image_height = 400;

    save_key_table();
    dos_signal(SIGINT, break_handler);
    setup_board();
    console_enter();
    if (clear_mode == 2 || (clear_mode == 1 && (image_width < 640 || image_height < 400)))
        clear_frame();
    if (ems_mode < 1)
        load_image();
    else
        load_image_ems();
    if (wait_for_keys != 0) {
        if (ems_mode < 1)
            view_loop();
        else
            view_loop_ems();
    }
    restore_console();
    dos_exit(0);
}
