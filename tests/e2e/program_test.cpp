// The program end to end on the emulated machine: the frame layout chosen
// for each image, what the frame holds after loading, clearing, and every
// way out (end keys, -w0, the break, no board, a board that stays busy, a
// failing expanded memory), each with the console given back.
#include "machine/veldra/board_state.h"
#include "tests/e2e/rig.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <sys/mman.h>

namespace e2e {
namespace {

std::string join(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// ---------------------------------------------------------------------------
// Frame layout and bring-up.

struct LayoutCase {
    int width;
    std::vector<std::string> options;
    const char* frame;
};

TEST(FrameLayout, WidthAndLimitChooseTheFrameAndTheViewStartsAtOneToOne) {
    const LayoutCase cases[] = {{640, {}, "640x808"},          {300, {}, "640x808"},
                                {641, {}, "768x672"},          {1024, {"-l896"}, "896x576"},
                                {1280, {"-l900"}, "1024x504"}, {1152, {}, "1152x448"},
                                {2000, {}, "1280x400"},        {700, {"-l640"}, "640x808"},
                                {1281, {"-l1280"}, "1280x400"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " " + join(c.options));
        Rig rig;
        rig.picture("PIC", c.width, 8, 8);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-w0", "PIC"});
        Outcome r = rig.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto st = rig.status();
        EXPECT_EQ(st["frame"], c.frame);
        EXPECT_EQ(st["mode"], "running");
        EXPECT_EQ(st["display"], "1");
        EXPECT_EQ(st["origin"], "0,0");
        EXPECT_EQ(st["zoom"], "1,1");
        EXPECT_EQ(st["view"], "0,0,639,399");
        EXPECT_EQ(st["cursor-slot"], "0");
        EXPECT_EQ(st["cursor-mode"], "0");
        // Only the first frame-width pixels of each row are sent; rows
        // below the picture were cleared (it is lower than 400 rows).
        int frame_width = std::stoi(st["frame"]);
        int shown = std::min(c.width, frame_width);
        Picture frame = rig.frame();
        std::string rows = std::to_string(frame.height - 1);
        EXPECT_EQ(frame_rows_map(frame, shown, 0), "0-7:0-7 8-" + rows + ":black");
        if (c.width < frame_width) {
            const uint8_t* beside = frame.at(c.width, 0);
            EXPECT_TRUE(beside[0] == 0 && beside[1] == 0 && beside[2] == 0);
        }
    }
}

TEST(FrameLayout, TheDisplaysOfThePc98AreSwitchedOffAroundTheBringUp) {
    Rig rig;
    rig.picture("PIC", 640, 8, 8);
    Outcome r = rig.run({"-w0", "PIC"});
    ASSERT_EQ(r.status, 0);
    auto graphics_off = std::find(r.trace.begin(), r.trace.end(), "int18 ah=41");
    auto text_off = std::find(r.trace.begin(), r.trace.end(), "int18 ah=0d");
    ASSERT_NE(graphics_off, r.trace.end());
    ASSERT_NE(text_off, r.trace.end());
    auto first_cmd = std::find_if(r.trace.begin(), r.trace.end(),
                                  [](const std::string& l) { return l.rfind("cmd ", 0) == 0; });
    auto view_cmd = std::find_if(r.trace.begin(), r.trace.end(),
                                 [](const std::string& l) { return l.rfind("cmd 0209", 0) == 0; });
    EXPECT_LT(graphics_off, first_cmd);
    EXPECT_GT(text_off, view_cmd) << "text display goes off after the cursor is set";
    // The configuration after the board is up, in its order.
    std::vector<std::string> cmds = r.commands();
    auto frame = std::find(cmds.begin(), cmds.end(), "0202 0003 ffff");
    ASSERT_NE(frame, cmds.end());
    std::vector<std::string> expected{
        "0202 0003 ffff", "0411 0000 0000 027f 0327", "0202 0003 0328", "0411 0000 0000 027f 0327",
        "0103 0001",      "0204 0000 0000",           "0205 0002 0002", "0406 0000 0000 027f 018f"};
    ASSERT_GE(size_t(cmds.end() - frame), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(frame, frame + long(expected.size())), expected);
    EXPECT_EQ(frame[long(expected.size())].substr(0, 9), "0209 0000");
}

// Whether the row store is opened: only for an image taller than the frame,
// with EMS allowed and the view going to run. When it cannot be opened the
// program goes on with the plain view of the rows the board holds.
TEST(FrameLayout, TheRowStoreIsOpenedOnlyWhenTheViewNeedsIt) {
    struct Case {
        int rows;
        std::vector<std::string> options;
        std::vector<Env> machine;
        bool probed, allocated;
        const char* top_after_up; // origin after panning to the top
    };
    const Case cases[] = {{808, {}, {}, false, false, "0,0"},
                          {809, {}, {}, true, true, "0,0"},
                          {809, {"-m0"}, {}, false, false, "0,1"},
                          {400, {"-m2"}, {}, false, false, "0,0"},
                          {1000, {"-m2"}, {}, true, true, "0,0"},
                          {1000, {"-m0"}, {}, false, false, "0,192"},
                          {809, {}, {{"PC98_EMS", "none"}}, true, false, "0,1"},
                          {809, {}, {{"PC98_EMS", "3.2"}}, true, false, "0,1"},
                          {1000, {"-m2"}, {{"PC98_EMS_PAGES", "0"}}, true, false, "0,192"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows " + join(c.options) +
                     (c.machine.empty() ? "" : " " + c.machine[0].name + "=" + c.machine[0].value));
        Rig rig;
        rig.picture("PIC", 640, c.rows, c.rows);
        std::vector<std::string> args = c.options;
        args.push_back("PIC");
        Outcome r = rig.run(args, "UP*1200 ESC", c.machine);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.count("int21 ah=35 al=67") > 0, c.probed);
        EXPECT_EQ(r.count("int67 ah=43") > 0, c.allocated);
        EXPECT_EQ(r.count("int67 ah=45"), r.count("int67 ah=43")) << "store released at exit";
        EXPECT_EQ(rig.status()["origin"], c.top_after_up);

        // Without the key wait the store is never opened.
        Outcome w0 = rig.run({"-w0", "PIC"}, "", c.machine);
        ASSERT_EQ(w0.status, 0);
        EXPECT_EQ(w0.count("int21 ah=35"), 0u);
    }
}

// ---------------------------------------------------------------------------
// Loading: which image row sits in which frame row, and where the origin is.

struct LoadCase {
    const char* what;
    int width, rows_in_file, stated_rows, partial_bytes;
    std::vector<std::string> options;
    const char* rows; // frame_rows_map of the frame afterwards
    const char* origin;
};

TEST(Loading, ImageRowsGoToFrameRowsModuloTheRingAndTheOriginFollowsTheNewest400) {
    const LoadCase cases[] = {
        {"fits", 640, 400, 400, 0, {}, "0-399:0-399 400-807:black", "0,0"},
        {"one row more than the screen", 640, 401, 401, 0, {}, "0-400:0-400 401-807:black", "0,1"},
        {"exactly the frame", 640, 808, 808, 0, {}, "0-807:0-807", "0,408"},
        {"wraps", 640, 1000, 1000, 0, {"-m0"}, "0-191:808-999 192-807:192-807", "0,600"},
        {"wraps, EMS without a store",
         640,
         1000,
         1000,
         0,
         {},
         "0-191:808-999 192-807:192-807",
         "0,600"},
        {"wide frame wraps", 1280, 600, 600, 0, {}, "0-199:400-599 200-399:200-399", "0,200"},
        {"wider than the frame", 2000, 10, 10, 0, {}, "0-9:0-9 10-399:black", "0,0"},
        {"shorter than stated, ends mid-row",
         640,
         300,
         500,
         1000,
         {},
         "0-299:0-299 300-807:black",
         "0,0"},
        {"shorter than stated, after wrapping",
         640,
         900,
         1000,
         7,
         {"-m0"},
         "0-91:808-899 92-807:92-807",
         "0,500"},
        {"longer than stated", 640, 450, 400, 0, {}, "0-399:0-399 400-807:black", "0,0"},
        {"rows as wide as the buffer", 10240, 3, 3, 0, {}, "0-2:0-2 3-399:black", "0,0"},
        {"rows wider than the buffer", 10241, 3, 3, 0, {}, "0-399:black", "0,0"},
        {"row size that wraps in 16 bits", 21846, 2, 2, 0, {}, "0-399:black", "0,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", c.width, c.rows_in_file, c.stated_rows, 0, c.partial_bytes);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-w0", "-c2", "PIC"});
        Outcome r = rig.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\a'), std::string::npos) << "no beep without the view";
        auto st = rig.status();
        EXPECT_EQ(st["origin"], c.origin);
        Picture frame = rig.frame();
        EXPECT_EQ(frame_rows_map(frame, std::min(c.width, frame.width), 0), c.rows);
        if (c.width > 10240) {
            EXPECT_EQ(r.count("cmd 010f"), 0u) << "no transfer at all";
        }
    }
}

TEST(Loading, EveryRowIsOneTransferAndTheOriginMovesBeforeEachRowPastTheScreen) {
    Rig rig;
    rig.picture("PIC", 640, 403, 403);
    Outcome r = rig.run({"-w0", "PIC"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> cmds = r.commands();
    // Loading starts with the origin at (0, 0), after the bring-up.
    auto first_row = std::find(cmds.begin(), cmds.end(), "010f 0001");
    ASSERT_NE(first_row, cmds.end());
    auto start = std::find(std::make_reverse_iterator(first_row), cmds.rend(), "0204 0000 0000");
    ASSERT_NE(start, cmds.rend());
    ASSERT_EQ(start[1].substr(0, 4), "0209") << "the bring-up ends with the cursor";
    std::vector<std::string> tail;
    for (auto it = start.base() - 1; it != cmds.end(); ++it)
        if (it->rfind("0204", 0) == 0 || *it == "010f 0001") tail.push_back(*it);
    std::vector<std::string> expected{"0204 0000 0000"};
    for (int row = 0; row < 403; ++row) {
        if (row >= 400) {
            char origin[32];
            snprintf(origin, sizeof origin, "0204 0000 %04x", row - 399);
            expected.push_back(origin);
        }
        expected.push_back("010f 0001");
    }
    EXPECT_EQ(tail, expected);
}

// Clearing: -c0 never, -c1 for a picture narrower than 640 or lower than
// 400, -c2 always. What is not cleared keeps the frame's earlier picture.
TEST(Loading, ClearModeDecidesWhetherTheFrameIsBlankedFirst) {
    struct Case {
        int width, rows;
        const char* option;
        const char* rows_map;          // over the picture's width
        bool right_of_picture_cleared; // top right pixel, beside a narrow picture
    };
    const Case cases[] = {
        {640, 200, "-c1", "0-199:0-199 200-807:black", false},
        {640, 200, "-c0", "0-199:0-199 200-807:old 200-807", false},
        {640, 400, "-c1", "0-399:0-399 400-807:old 400-807", false},
        {640, 400, "-c2", "0-399:0-399 400-807:black", false},
        {320, 400, "-c1", "0-399:0-399 400-807:black", true},
        {320, 400, "-c0", "0-399:0-399 400-807:old 400-807", false},
    };
    const int old_seed = 0x5A;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.rows) + " " + c.option);
        Rig rig;
        rig.fill_frame(old_seed);
        rig.picture("PIC", c.width, c.rows, c.rows);
        Outcome r = rig.run({"-w0", "-e1", c.option, "PIC"});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture frame = rig.frame();
        EXPECT_EQ(frame_rows_map(frame, c.width, 0, old_seed), c.rows_map);
        const uint8_t* right = frame.at(639, 0);
        if (c.right_of_picture_cleared) {
            EXPECT_TRUE(right[0] == 0 && right[1] == 0 && right[2] == 0);
        } else {
            EXPECT_EQ(fixture_decode(right, c.width < 640 ? old_seed : 0).column, 639);
        }
    }
}

TEST(Loading, TheSamplePicturesLoadAsTheirFilesHoldThem) {
    for (const char* name : {"TESTCARD", "PANORAMA"}) {
        SCOPED_TRACE(name);
        Rig rig;
        fs::path sample = fs::path(MIRAVU_BUILD_DIR) / "samples" / name;
        Outcome r = rig.run({"-w0", sample.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture frame = rig.frame();
        std::string file = read_file(sample.string() + ".Q0");
        ASSERT_EQ(file.size(), size_t(frame.width) * 400 * 3);
        EXPECT_EQ(0, memcmp(frame.rgb.data(), file.data(), file.size()));
    }
}

// ---------------------------------------------------------------------------
// The ways out.

struct ExitCase {
    const char* keys;
    std::vector<std::string> options;
    int status;
    const char* mode;
    const char* display;
};

TEST(Exits, EndKeysBreakAndNoWaitLeaveTheBoardByExitModeAndGiveTheConsoleBack) {
    const ExitCase cases[] = {
        {"SPACE", {"-e0"}, 0, "compatible", nullptr},
        {"RETURN", {"-e0"}, 0, "compatible", nullptr},
        {"ESC", {"-e0"}, 0, "running", "1"},
        {"SPACE", {"-e1"}, 0, "running", "0"},
        {"RETURN", {"-e1"}, 0, "running", "0"},
        {"ESC", {"-e1"}, 0, "running", "1"},
        {"", {"-w0", "-e0"}, 0, "running", "1"},
        {"", {"-w0", "-e1"}, 0, "running", "1"},
        {"UP break", {"-e0"}, 2, "compatible", nullptr},
        {"ROLLUP break", {"-e1"}, 2, "running", "0"},
        {"ESC", {"-e0", "-m2"}, 0, "running", "1"},
        {"SPACE", {"-e1", "-m2"}, 0, "running", "0"},
        {"break", {"-e0", "-m2"}, 2, "compatible", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " " + join(c.options));
        Rig rig;
        rig.picture("PIC", 640, 1000, 1000);
        // A board already running, as an earlier run leaves it: exit mode 1
        // then takes it as it is (on a board in compatible mode its probe
        // would wait seconds for an answer).
        ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
        std::vector<std::string> args = c.options;
        args.push_back("PIC");
        Outcome r = rig.run(args, c.keys);
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_console_restored(r);
        auto st = rig.status();
        EXPECT_EQ(st["mode"], c.mode);
        if (c.display) {
            EXPECT_EQ(st["display"], c.display);
        }
        if (std::string(c.keys) == "ESC") {
            // ESC takes no exit action: the last board command is the
            // loader's last transfer.
            ASSERT_FALSE(r.commands().empty());
            EXPECT_EQ(r.commands().back(), "010f 00ff");
        }
        EXPECT_EQ(r.count("int67 ah=45"), r.count("int67 ah=43"));
    }
}

TEST(Exits, ABoardLeftRunningIsReusedWithExitModeOneWithoutLoadingItsFirmwareAgain) {
    Rig rig;
    rig.picture("NARROW", 640, 400, 400);
    rig.picture("WIDE", 1280, 400, 400, 0x33);

    // A fresh board is in compatible mode: exit mode 1 loads the firmware.
    ASSERT_EQ(rig.run({"-w0", "-e1", "NARROW"}).status, 0);
    auto first = rig.status();
    EXPECT_EQ(first["starts"], "1");

    // Still running: taken as it is, but re-shaped and reset all the same.
    Outcome again = rig.run({"-e1", "WIDE"}, "ROLLUP SPACE");
    ASSERT_EQ(again.status, 0) << again.err;
    auto reused = rig.status();
    EXPECT_EQ(reused["starts"], first["starts"]);
    EXPECT_EQ(reused["records"], first["records"]);
    EXPECT_EQ(reused["frame"], "1280x400");
    EXPECT_EQ(reused["display"], "0");
    EXPECT_EQ(frame_rows_map(rig.frame(), 1280, 0x33), "0-399:0-399");
    EXPECT_EQ(again.commands().front(), "0103 0000") << "the probe comes first";

    // Extended mode with the picture off is still "running": reused too.
    ASSERT_EQ(rig.run({"-w0", "-e1", "NARROW"}).status, 0);
    EXPECT_EQ(rig.status()["starts"], first["starts"]);

    // Exit mode 0 always loads the firmware.
    ASSERT_EQ(rig.run({"-w0", "-e0", "NARROW"}).status, 0);
    EXPECT_EQ(rig.status()["starts"], std::to_string(std::stoi(first["starts"]) + 1));
}

TEST(Exits, TheBreakWhileLoadingRestoresTheConsoleAndTakesTheExitAction) {
    for (const char* mode : {"-e0", "-e1"}) {
        SCOPED_TRACE(mode);
        Rig rig;
        rig.picture("PIC", 640, 1000, 1000);
        ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
        // Display changes wait for the board's retrace here, so loading takes
        // seconds; the break comes once the first rows are on the board.
        Outcome r =
            rig.run({mode, "-m0", "PIC"}, "ESC", {{"VELDRA_TIMING", "retrace"}},
                    [](pid_t pid, const fs::path& trace) {
                        for (int i = 0; i < 20000; ++i) {
                            if (read_file(trace).find("cmd 0204 0000 0005") != std::string::npos)
                                break;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        kill(pid, SIGINT);
                    });
        EXPECT_EQ(r.status, 2) << r.err;
        expect_console_restored(r);
        EXPECT_LT(r.count("cmd 010f 0001"), 1000u) << "loading was cut short";
        EXPECT_EQ(r.beeps(), 0u) << "the view never started";
        auto st = rig.status();
        if (std::string(mode) == "-e0")
            EXPECT_EQ(st["mode"], "compatible");
        else
            EXPECT_EQ(st["display"], "0");
    }
}

TEST(Exits, NoBoardEndsWithItsMessageAndReleasesTheStore) {
    Rig rig;
    rig.picture("PIC", 640, 1000, 1000);
    Outcome r = rig.run({"PIC"}, "ESC", {{"VELDRA_BOARD", "none"}});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find(NO_BOARD + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find(BOARD_FAILED), std::string::npos);
    expect_console_restored(r);
    EXPECT_EQ(r.count("int67 ah=43"), 1u) << "the store is opened before the board is sought";
    EXPECT_EQ(r.count("int67 ah=45"), 1u);
    EXPECT_EQ(r.count("int18 ah=0d"), 0u) << "text display left on";

    // With exit mode 1 the probe fails and the search finds nothing too.
    Outcome e1 = rig.run({"-e1", "-w0", "PIC"}, "", {{"VELDRA_BOARD", "none"}});
    EXPECT_EQ(e1.status, 4);
    EXPECT_NE(e1.out.find(NO_BOARD), std::string::npos);
}

// The driver's waits take seconds each on a board that never gets ready:
// this is the one test that uses it.
TEST(Exits, ABoardThatStaysBusyEndsWithTheInitialisationMessage) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    Outcome r = rig.run({"PIC"}, "ESC", {{"VELDRA_FAULT", "busy"}});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find(BOARD_FAILED + "\n"), std::string::npos);
    expect_console_restored(r);
}

// "ＥＭＳの割り当てに失敗しました。"
const std::string EMS_FAILED = "\x82\x64\x82\x6c\x82\x72\x82\xcc\x8a\x84\x82\xe8\x93\x96\x82\xc4"
                               "\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42";

TEST(Exits, AFailingEmsMapEndsWithCodeFiveWhileLoadingAndWhileScrolling) {
    Rig rig;
    rig.picture("PIC", 640, 2000, 2000);
    Outcome normal = rig.run({"PIC"}, "ESC");
    ASSERT_EQ(normal.status, 0) << normal.err;
    size_t load_maps = normal.count("int67 ah=44");
    ASSERT_GT(load_maps, 1192u - 1);

    struct Case {
        const char* what;
        size_t after;
        const char* keys;
    };
    const Case cases[] = {{"while loading", 10, "ESC"},
                          {"while scrolling", load_maps + 3, "UP*1000 ESC"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r =
            rig.run({"PIC"}, c.keys, {{"PC98_EMS_FAULT", "map-after:" + std::to_string(c.after)}});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.out.find(EMS_FAILED + "\n"), std::string::npos);
        EXPECT_EQ(r.count("int67 ah=45"), 1u);
        // The text display comes on before the message, then the keys go
        // back; the board keeps its picture.
        size_t on = 0, last_key = 0;
        for (size_t i = 0; i < r.trace.size(); ++i) {
            if (r.trace[i] == "int18 ah=0c") on = i;
            if (r.trace[i].rfind("intdc cl=0d", 0) == 0) last_key = i;
        }
        EXPECT_LT(on, last_key);
        EXPECT_EQ(r.count("intdc cl=0d"), 18u);
        EXPECT_EQ(rig.status()["display"], "1");
    }
}

// CTRL+C typed on the PC-98's keyboard (the key script's CTRL+c) is a key:
// at the main wait it has no action and beeps (after the beep that opens the
// view); in a scroll, whose test for a key checks for the break, it is the
// break.
TEST(Exits, ATypedCtrlCBeepsAtTheMainWaitAndIsTheBreakInAScroll) {
    Rig rig;
    rig.picture("PIC", 8, 4, 4);
    Outcome r = rig.run({"PIC"}, "CTRL+c ESC");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.beeps(), 2u);
    EXPECT_EQ(rig.status()["display"], "1");

    r = rig.run({"PIC"}, "6 ~0 CTRL+c ESC");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.beeps(), 1u);
    expect_console_restored(r);
    EXPECT_EQ(rig.status()["mode"], "compatible");
}

// The host's break ends the program at once in every loop: a cursor key
// held for as long as the script says (the pan makes no DOS call), with and
// without the row store, a digit-key scroll and loading paced by the
// board's retrace. The bound is loose so that it holds on a loaded machine.
TEST(Exits, TheHostsBreakEndsEveryLoopAtOnce) {
    struct Case {
        const char* what;
        int width, height;
        std::vector<std::string> args;
        const char* keys;
        const char* timing;
        const char* ready; // the trace line after which the loop runs
        int sig;
    };
    const Case cases[] = {
        {"held key",
         16,
         1000,
         {"-m0"},
         "UP*999999999 ESC",
         "instant",
         "cmd 0204 0000 00c0",
         SIGTERM},
        {"held key, hangup",
         16,
         1000,
         {"-m0"},
         "UP*999999999 ESC",
         "instant",
         "cmd 0204 0000 00c0",
         SIGHUP},
        {"held key, row store",
         16,
         1000,
         {},
         "HOME UP*999999999 ESC",
         "instant",
         "cmd 0204 0000 0000",
         SIGINT},
        {"digit scroll",
         700,
         400,
         {},
         "ROLLUP ROLLUP ROLLUP 2 ESC",
         "retrace",
         "cmd 0204 0118 00b4",
         SIGTERM},
        {"loading", 640, 1000, {"-m0"}, "ESC", "retrace", "cmd 0204 0000 0005", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", c.width, c.height, c.height);
        std::vector<std::string> args = c.args;
        args.push_back("PIC");
        std::chrono::steady_clock::time_point signalled;
        Outcome r = rig.run(args, c.keys, {{"VELDRA_TIMING", c.timing}},
                            [&](pid_t pid, const fs::path& trace) {
                                for (int i = 0; i < 20000; ++i) {
                                    if (read_file(trace).find(c.ready) != std::string::npos) break;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                }
                                signalled = std::chrono::steady_clock::now();
                                kill(pid, c.sig);
                            });
        auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_LT(took, std::chrono::seconds(2));
        expect_console_restored(r);
        EXPECT_EQ(r.count("int67 ah=45"), r.count("int67 ah=43"));
    }
}

// From the break to the program's end when the driver's waits on a board
// with no answer run out their counts before the DOS call that takes it (up
// to a hundred million status reads while loading): a generous bound, ten
// times as long as they take in the release build, and five seconds in the
// debug build under the sanitizers, where they take eight times as long.
// Waited out in host time, they would take 3 seconds each.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kBreakToEnd = std::chrono::seconds(5);
#else
constexpr auto kBreakToEnd = std::chrono::seconds(1);
#endif

// Another process scribbling over the board's registers in its state file
// makes the board look busy for ever (an unknown power state, a busy time
// far ahead): the driver's waits each run out their full rounds, while
// loading and in the break's exit action. The break still ends the program
// at once, wherever it comes (at the view's key wait, or while loading): the
// waits' reads take no time then, though the board answers them as it would.
TEST(Exits, TheBreakEndsAtOnceWhileAnotherProcessScribblesOverTheBoardsRegisters) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* keys;
        const char* timing;
        const char* ready;
    };
    const Case cases[] = {
        {"key wait, exit mode 0", {"-e0"}, "wait:60000 ESC", "instant", "int18 ah=0d"},
        {"key wait, exit mode 1", {"-e1"}, "wait:60000 ESC", "instant", "int18 ah=0d"},
        {"loading", {"-m0"}, "ESC", "retrace", "cmd 0204 0000 0005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", 640, 1000, 1000);
        ASSERT_EQ(rig.run({"-w0", "PIC"}).status, 0);
        std::vector<std::string> args = c.args;
        args.push_back("PIC");
        std::chrono::steady_clock::time_point signalled;
        std::atomic<bool> scribbling{true};
        std::thread scribbler;
        Outcome r = rig.run(
            args, c.keys, {{"VELDRA_TIMING", c.timing}}, [&](pid_t pid, const fs::path& trace) {
                for (int i = 0; i < 20000; ++i) {
                    if (read_file(trace).find(c.ready) != std::string::npos) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                scribbler = std::thread([&] {
                    using pc98::veldra::BoardState;
                    int fd = open(rig.board().c_str(), O_RDWR);
                    void* map = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE,
                                     MAP_SHARED, fd, 0);
                    ASSERT_NE(map, MAP_FAILED);
                    auto* regs = reinterpret_cast<uint8_t*>(&static_cast<BoardState*>(map)->regs);
                    std::mt19937 random(7);
                    while (scribbling) {
                        for (size_t i = 0; i < sizeof(pc98::veldra::Registers); ++i)
                            regs[i] = static_cast<uint8_t>(random());
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                    munmap(map, sizeof(BoardState));
                    close(fd);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                signalled = std::chrono::steady_clock::now();
                kill(pid, SIGINT);
            });
        auto took = std::chrono::steady_clock::now() - signalled;
        scribbling = false;
        if (scribbler.joinable()) scribbler.join();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_LT(took, kBreakToEnd);
        expect_console_restored(r);
    }
}

// The break while the driver waits for a board that gives no answer: with
// -e1 the driver first asks the board whether it is running, and a board in
// compatible mode keeps it waiting its full count of reads; a board that
// never gets ready keeps the firmware's first record waiting. The break
// changes no answer of the board: the wait runs out (at once, its reads
// taking no time), the driver goes on as it would, and the break is taken at
// the next DOS call. So the probe fails and the firmware is loaded (never a
// frame query answered by a board that is not running), and no record is
// sent to a board that never became ready.
struct BoardWait {
    const char* what;
    std::vector<std::string> args;
    std::vector<Env> env;
};
const BoardWait board_waits[] = {
    {"-e1 probe of a compatible board", {"-e1", "PIC"}, {}},
    {"a board that never gets ready", {"PIC"}, {{"VELDRA_FAULT", "busy"}}},
};

// The break, once the program is at the board's bring-up and in the wait.
void break_in_the_board_wait(pid_t pid, const fs::path& trace,
                             std::chrono::steady_clock::time_point* signalled) {
    for (int i = 0; i < 20000; ++i) {
        if (read_file(trace).find("int18 ah=41") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (signalled) *signalled = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
}

TEST(Exits, TheBreakWhileTheDriverWaitsForABoardNotRunningEndsAtOnce) {
    for (const BoardWait& c : board_waits) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", 640, 400, 400);
        std::chrono::steady_clock::time_point signalled;
        Outcome r = rig.run(c.args, "ESC", c.env, [&](pid_t pid, const fs::path& trace) {
            break_in_the_board_wait(pid, trace, &signalled);
        });
        auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_LT(took, kBreakToEnd);
        expect_console_restored(r);
        EXPECT_EQ(r.count("cmd 0411 0000 fffd"), 0u) << "a window of no rows";
        if (c.env.empty()) {
            EXPECT_EQ(r.count("cmd 02ff"), 111u) << "the firmware loaded";
            EXPECT_EQ(r.count("cmd 00fe"), 1u);
            auto st = rig.status();
            EXPECT_EQ(st["mode"], "running");
            EXPECT_EQ(st["display"], "0") << "the exit action of -e1";
        } else {
            EXPECT_EQ(r.count("cmd 02ff"), 0u) << "a record sent to a board never ready";
            EXPECT_EQ(r.out.find(BOARD_FAILED), std::string::npos)
                << "the break is taken at the message's DOS call";
        }
    }
}

// Port for port: with the break raised during the board's wait, every
// access, command and call up to the next DOS call is the one of the same
// run without the break; there the break is taken.
TEST(Exits, TheBreakDuringTheBoardsWaitChangesNoAccessBeforeTheDosCallThatTakesIt) {
    for (const BoardWait& c : board_waits) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.picture("PIC", 16, 16, 16);
        std::vector<Env> env = c.env;
        env.push_back({"PC98_TRACE_DETAIL", "all"});
        const Outcome plain = rig.run(c.args, "ESC", env);
        ASSERT_EQ(plain.status, c.env.empty() ? 0 : 4) << plain.err;
        rig.veldra({"reset"});
        const Outcome broken = rig.run(c.args, "ESC", env, [&](pid_t pid, const fs::path& trace) {
            break_in_the_board_wait(pid, trace, nullptr);
        });
        EXPECT_EQ(broken.status, 2) << broken.err;
        const auto taken = std::find(broken.trace.begin(), broken.trace.end(), "dos break");
        ASSERT_NE(taken, broken.trace.end());
        const std::vector<std::string> before(broken.trace.begin(), taken);
        ASSERT_LE(before.size(), plain.trace.size());
        EXPECT_EQ(before, std::vector<std::string>(plain.trace.begin(),
                                                   plain.trace.begin() + before.size()));
        // The wait ran its full count of reads: 3,000,000 of them.
        const std::string wait = "port in16 00d6 -> ffff x2dc6c0";
        const auto full = std::find(before.begin(), before.end(), wait);
        EXPECT_NE(full, before.end()) << "no full wait before the break was taken";
        if (c.env.empty()) {
            EXPECT_NE(std::find(full, before.end(), "cmd 00fe"), before.end())
                << "the firmware started before the break was taken";
        }
    }
}

} // namespace
} // namespace e2e
