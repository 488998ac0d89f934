// The interactive views end to end: zoom, pan, HOME, the digit-key scroll,
// SHIFT and the beeps, seen through the board's origin, zoom and view; and
// with the EMS row store, the board's window of rows following the view,
// checked through the frame's contents after scrolling through the store
// and back.
#include "tests/e2e/rig.h"

namespace e2e {
namespace {

// One step of a walk: keys, then the board's origin, zoom and view after
// them (nullptr: not checked).
struct Step {
    const char* keys;
    const char* origin;
    const char* zoom = nullptr;
    const char* view = nullptr;
};

// Runs the steps as one key script with a status after each, ended by ESC.
// A digit-key scroll needs a key after it (INS, which only beeps): a status
// alone would be taken at the scroll's first test for a key.
Outcome walk(const Rig& rig, const std::vector<std::string>& args, const std::vector<Step>& steps,
             const std::vector<Env>& env = {}) {
    std::string script;
    for (size_t i = 0; i < steps.size(); ++i)
        script += std::string(steps[i].keys) +
                  " status:" + (rig.dir() / ("step" + std::to_string(i))).string() + " ";
    script += "ESC";
    Outcome r = rig.run(args, script, env);
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("after step " + std::to_string(i) + ": \"" + steps[i].keys + "\"");
        auto st = Rig::parse_status(read_file(rig.dir() / ("step" + std::to_string(i))));
        EXPECT_EQ(st["origin"], steps[i].origin);
        if (steps[i].zoom) {
            EXPECT_EQ(st["zoom"], steps[i].zoom);
        }
        if (steps[i].view) {
            EXPECT_EQ(st["view"], steps[i].view);
        }
    }
    return r;
}

const char* FULL = "0,0,639,399";

// A 640 x 1000 image without EMS in a 640 x 808 frame: the board holds rows
// 192 to 999, the view starts at row 600.
TEST(ViewLoop, ZoomAndPanWalkThroughAnImageTallerThanTheFrame) {
    Rig rig;
    rig.picture("PIC", 640, 1000, 1000);
    Outcome r = walk(rig, {"-m0", "PIC"},
                     {
                         {"", "0,600", "1,1", FULL},
                         {"ROLLUP", "160,700", "2,2", FULL},
                         {"ROLLDOWN", "0,600", "1,1", FULL},
                         {"UP*207", "0,393"},
                         {"ROLLDOWN", "0,194", "-2,-2", "0,0,319,399"},
                         {"ROLLUP", "0,393", "1,1", FULL},
                         {"UP*143", "0,250"},
                         {"ROLLDOWN", "0,192", "-2,-2", "0,0,319,399"},
                         {"ROLLDOWN", "0,192", "-4,-4", "0,0,159,201"},
                         {"ROLLDOWN", "0,192", "-4,-4", "0,0,159,201"},
                         {"ROLLUP", "0,200", "-2,-2", "0,0,319,399"},
                         {"ROLLUP", "0,400", "1,1", FULL},
                         {"ROLLUP", "160,500", "2,2", FULL},
                         {"ROLLUP", "240,550", "4,4", FULL},
                         {"ROLLUP", "280,575", "8,8", FULL},
                         {"ROLLUP", "280,575", "8,8", FULL},
                         {"RIGHT*5", "285,575"},
                         {"LEFT*300", "0,575"},
                         {"HOME", "0,192", "1,1", FULL},
                         {"DOWN*1000", "0,600"},
                         {"8 INS", "0,192"},
                         {"2 ~10 SPACE", "0,202"},
                         {"6 ~5 q", "0,202"},
                         {"4 INS", "0,202"},
                     });
    // The entry, the two INS and the q beep; the zoom keys past either end,
    // the SPACE that stopped the scroll and the scrolls at a bound do not.
    EXPECT_EQ(r.beeps(), 4u);
}

TEST(ViewLoop, HomeAlwaysSendsItsThreeCommands) {
    Rig rig;
    rig.picture("PIC", 640, 1000, 1000);
    Outcome r = rig.run({"-m0", "PIC"}, "HOME HOME ESC");
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> cmds = r.commands();
    ASSERT_GE(cmds.size(), 6u);
    std::vector<std::string> home{"0205 0002 0002", "0204 0000 00c0", "0406 0000 0000 027f 018f"};
    std::vector<std::string> last(cmds.end() - 6, cmds.end());
    EXPECT_EQ(last,
              (std::vector<std::string>{home[0], home[1], home[2], home[0], home[1], home[2]}));
}

// The board commands each key sends, in order, as the board acted on them:
// everything after the loader's last row transfer. The table runs in one
// rig, in order: exit mode 1 takes over the board an earlier case left
// running, and the case that hands it back to compatible mode comes last.
TEST(ViewLoop, EachKeySendsItsBoardCommandsInOrder) {
    struct Case {
        const char* picture;
        std::vector<std::string> options;
        const char* keys;
        std::vector<std::string> commands;
    };
    const std::string zoom_half = "0205 0001 0001", zoom_1 = "0205 0002 0002",
                      zoom_2 = "0205 0003 0003";
    const std::string full = "0406 0000 0000 027f 018f";
    const Case cases[] = {
        // 640 x 1000 in a 640 x 808 frame: rows 192-999 held, view at 600.
        {"PIC", {"-m0"}, "ESC", {}},
        {"PIC", {"-m0"}, "ROLLUP ESC", {zoom_2, "0204 00a0 02bc"}},
        {"PIC", {"-m0"}, "ROLLDOWN ESC", {zoom_half, "0204 0000 00c8", "0406 0000 0000 013f 018f"}},
        {"PIC",
         {"-m0"},
         "ROLLDOWN ROLLDOWN ROLLDOWN ESC",
         {zoom_half, "0204 0000 00c8", "0406 0000 0000 013f 018f", "0205 0000 0000",
          "0204 0000 00c0", "0406 0000 0000 009f 00c9"}},
        {"PIC",
         {"-m0"},
         "ROLLUP ROLLUP ROLLUP ROLLUP ESC",
         {zoom_2, "0204 00a0 02bc", "0205 0004 0004", "0204 00f0 02ee", "0205 0005 0005",
          "0204 0118 0307"}},
        {"PIC",
         {"-m0"},
         "ROLLUP ROLLDOWN ESC",
         {zoom_2, "0204 00a0 02bc", zoom_1, "0204 0000 0258", full}},
        {"PIC", {"-m0"}, "HOME ESC", {zoom_1, "0204 0000 00c0", full}},
        {"PIC", {"-m0"}, "UP ESC", {"0204 0000 0257"}},
        {"PIC",
         {"-m0"},
         "UP*3 SHIFT+UP*3 ESC",
         {"0204 0000 0257", "0204 0000 0256", "0204 0000 0255", "0204 0000 0254"}},
        {"PIC", {"-m0"}, "8 ~2 q ESC", {"0204 0000 0257", "0204 0000 0256"}},
        {"PIC", {"-m0"}, "DOWN*3 2 INS q DEL F1 3 ESC", {}},
        // The EMS view, its window at row 192: zoom steps put the view at the
        // window's top or within its top 400 rows, and the origin row is
        // rounded in the shrinking states, for pans too.
        {"PIC", {"-m2"}, "ROLLDOWN ESC", {zoom_half, "0204 0000 00c0", "0406 0000 0000 013f 018f"}},
        {"PIC",
         {"-m2"},
         "ROLLDOWN DOWN ESC",
         {zoom_half, "0204 0000 00c0", "0406 0000 0000 013f 018f", "0204 0000 00c2"}},
        {"PIC", {"-m2"}, "ROLLUP ESC", {zoom_2, "0204 00a0 0188"}},
        {"PIC", {"-m2"}, "UP HOME ESC", {"0204 0000 0257", zoom_1, "0204 0000 00c0", full}},
        // 640 x 400: the shrunk view covers a quarter of the screen.
        {"SMALL",
         {"-m0"},
         "ROLLDOWN ESC",
         {zoom_half, "0204 0000 0000", "0406 0000 0000 013f 00c7"}},
        // 640 x 250: zooming in keeps the view inside the image, in both views.
        {"LOW", {"-m0"}, "ROLLUP ESC", {zoom_2, "0204 00a0 0032"}},
        {"LOW", {"-m2"}, "ROLLUP ESC", {zoom_2, "0204 00a0 0032"}},
        // 3 x 3: shrunk to a quarter the view would cover no screen pixel;
        // the board refuses that rectangle and keeps the one before.
        {"TINY",
         {"-m0"},
         "ROLLDOWN ROLLDOWN ROLLUP ESC",
         {zoom_half, "0204 0000 0000", "0406 0000 0000 0000 0000", "0205 0000 0000",
          "0204 0000 0000", zoom_half, "0204 0000 0000", "0406 0000 0000 0000 0000"}},
        // The exit action: the picture off, and with exit mode 0 the board
        // back in compatible mode.
        {"PIC", {"-m0", "-e1"}, "RETURN", {"0103 0000"}},
        {"PIC", {"-m0", "-e1"}, "ESC", {}},
        {"PIC", {"-m0", "-e0"}, "SPACE", {"0103 0000", "00fc"}},
    };
    Rig rig;
    rig.picture("PIC", 640, 1000, 1000);
    rig.picture("SMALL", 640, 400, 400);
    rig.picture("LOW", 640, 250, 250);
    rig.picture("TINY", 3, 3, 3);
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(c.picture);
        SCOPED_TRACE(std::string(c.picture) + " " + args[0] + " " + c.keys);
        Outcome r = rig.run(args, c.keys);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> cmds = r.commands();
        auto last_transfer = std::find_if(cmds.rbegin(), cmds.rend(), [](const std::string& s) {
            return s.rfind("010f ", 0) == 0;
        });
        ASSERT_NE(last_transfer, cmds.rend());
        EXPECT_EQ(std::vector<std::string>(last_transfer.base(), cmds.end()), c.commands);
    }
}

// Keys at a bound move nothing and send nothing; SHIFT makes a cursor key
// move one pixel however long it is held.
TEST(ViewLoop, PanningStopsAtTheBoundsAndShiftStepsOnePixel) {
    struct Case {
        int width, rows;
        const char* keys;
        const char* origin;
        int origin_commands; // sent by the view
    };
    const Case cases[] = {
        {640, 400, "UP*5 DOWN*5 LEFT*5 RIGHT*5 2 INS 4 INS 6 INS 8 INS", "0,0", 0},
        {300, 400, "RIGHT*5 6 INS", "0,0", 0},
        {1280, 400, "RIGHT*5", "5,0", 5},
        {1280, 400, "SHIFT+RIGHT", "1,0", 1},
        {1280, 400, "SHIFT+RIGHT*5", "1,0", 1},
        {1280, 400, "SHIFT+RIGHT SHIFT+RIGHT SHIFT+LEFT", "1,0", 3},
        {1280, 400, "RIGHT*700", "640,0", 640},
        {1280, 400, "6 ~1000 INS", "640,0", 640},
        {1280, 400, "6 ~10 q", "10,0", 10},
        {640, 1000, "DOWN*3", "0,600", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.rows) + " " + c.keys);
        Rig rig;
        rig.picture("PIC", c.width, c.rows, c.rows);
        Outcome base = rig.run({"-m0", "PIC"}, "ESC");
        Outcome r = rig.run({"-m0", "PIC"}, std::string(c.keys) + " ESC");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rig.status()["origin"], c.origin);
        EXPECT_EQ(r.count("cmd 0204") - base.count("cmd 0204"), size_t(c.origin_commands));
    }
}

TEST(ViewLoop, EveryKeyWithoutAnActionBeepsAndTypeAheadIsThrownAway) {
    struct Case {
        const char* keys;
        size_t beeps;
    };
    const Case cases[] = {
        {"ESC", 1},
        {"INS DEL F1 q TAB BS 3 ESC", 8},
        {"ROLLUP ROLLUP ROLLUP ROLLUP ESC", 1},
        {"ROLLDOWN ROLLDOWN ROLLDOWN ESC", 1},
        {"~0 q ESC", 1},   // typed ahead: dropped at the view's entry
        {"8 ~3 q ESC", 1}, // the q stops the scroll
    };
    Rig rig;
    rig.picture("PIC", 640, 1000, 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Outcome r = rig.run({"-m0", "PIC"}, c.keys);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.beeps(), c.beeps);
    }
}

// The same keys on an image that fits the frame, in the plain view and in
// the EMS view without a store: the EMS view rounds every origin row in the
// shrinking states and puts the view at the window's top on zooming out.
TEST(ViewLoop, TheEmsViewRoundsOriginRowsAndZoomsOutToTheWindowTop) {
    struct Case {
        const char* ems;
        const char* keys;
        const char* origin;
        const char* picture = "PIC"; // 640 x 808; WIDE is 1280 x 400
    };
    const Case cases[] = {
        {"-m0", "ROLLDOWN", "0,8"},
        {"-m2", "ROLLDOWN", "0,0"},
        {"-m0", "ROLLDOWN UP*3", "0,5"},
        {"-m2", "ROLLDOWN DOWN*3", "0,4"},
        {"-m0", "ROLLDOWN UP*5", "0,3"},
        {"-m2", "ROLLDOWN DOWN*5 UP*2", "0,4"},
        {"-m0", "ROLLDOWN ROLLDOWN", "0,0"},
        {"-m2", "ROLLDOWN ROLLDOWN DOWN*1", "0,0"},
        {"-m0", "ROLLUP", "160,508"},
        {"-m2", "ROLLUP", "160,200"},
        {"-m0", "ROLLUP ROLLDOWN", "0,408"},
        {"-m2", "ROLLUP ROLLDOWN", "0,0"},
        // Both views cut the moved view at the image's right and bottom
        // edges after either zoom key.
        {"-m0", "ROLLDOWN ROLLDOWN ROLLUP", "0,8"},
        {"-m2", "ROLLDOWN ROLLDOWN ROLLUP", "0,0"},
        {"-m0", "ROLLDOWN ROLLDOWN ROLLUP", "0,0", "WIDE"},
        {"-m0", "RIGHT*640 ROLLDOWN", "0,0", "WIDE"},
        {"-m2", "RIGHT*640 ROLLDOWN", "0,0", "WIDE"},
        {"-m0", "RIGHT*640 ROLLUP", "800,100", "WIDE"},
        {"-m2", "RIGHT*640 ROLLUP", "800,100", "WIDE"},
    };
    Rig rig;
    rig.picture("PIC", 640, 808, 808);
    rig.picture("WIDE", 1280, 400, 400);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + " " + c.ems + " " + c.keys);
        Outcome r = rig.run({c.ems, c.picture}, std::string(c.keys) + " ESC");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rig.status()["origin"], c.origin);
    }
}

// ---------------------------------------------------------------------------
// The EMS row store: a 640 x 2000 image, 640 x 808 frame, the window of board
// rows starting at 1192 and the view at 1600. Origins are frame rows: the
// image row modulo 808.

TEST(EmsView, ZoomKeysKeepTheViewInsideTheWindow) {
    Rig rig;
    rig.picture("PIC", 640, 2000, 2000);
    walk(rig, {"PIC"},
         {
             {"", "0,792", "1,1", FULL},
             {"ROLLUP", "160,584", "2,2", FULL},            // row 1392 = window top + 200
             {"ROLLDOWN", "0,384", "1,1", FULL},            // the window's top, 1192
             {"ROLLDOWN", "0,384", "-2,-2", "0,0,319,399"}, // 1192
             {"ROLLDOWN", "0,384", "-4,-4", "0,0,159,201"}, // 808 rows shown
             {"ROLLUP", "0,384", "-2,-2", "0,0,319,399"},
             {"DOWN*3", "0,388", "-2,-2"}, // row 1195, shown from 1196
             {"ROLLUP", "0,384", "1,1", FULL},
             {"UP*100", "0,284"},                  // row 1092: window moved up
             {"ROLLUP", "160,384", "2,2", FULL},   // 1192
             {"ROLLUP", "240,434", "4,4", FULL},   // 1242
             {"DOWN*200", "240,634", "4,4"},       // 1442
             {"ROLLUP", "280,634", "8,8", FULL},   // 1467 cut to 1442 = 1092 + 350
             {"ROLLDOWN", "240,584", "4,4", FULL}, // 1417 cut to 1392 = 1092 + 300
             {"DOWN*408", "240,184", "4,4"},       // 1800, bottom at 1900
             {"ROLLDOWN", "160,484", "2,2", FULL}, // 1292 = 1092 + 200
             {"HOME", "0,284", "1,1", FULL},       // 1092
             {"UP*592", "0,500"},                  // row 500
             {"HOME", "0,500", "1,1", FULL},
         });
}

TEST(EmsView, TheWindowMovesOnlyWhenTheViewWouldLeaveIt) {
    Rig rig;
    rig.picture("PIC", 640, 2000, 2000);
    auto maps = [&](const std::string& keys) {
        Outcome r = rig.run({"PIC"}, keys + " ESC");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.count("int67 ah=44");
    };
    size_t loading = maps("");
    EXPECT_EQ(maps("UP*408"), loading) << "408 rows up inside the window";
    size_t one_up = maps("UP*409");
    EXPECT_GT(one_up, loading) << "the 409th step moves the window";
    EXPECT_EQ(maps("UP*409 DOWN*408"), one_up) << "down again inside the window";
    EXPECT_GT(maps("UP*409 DOWN*409"), one_up) << "the view's bottom passes the window's";

    // The row is exchanged before the origin moves onto it: the last step's
    // store mapping and row transfers lie between the last two origins.
    for (const char* keys : {"UP*409", "UP*409 DOWN*409"}) {
        SCOPED_TRACE(keys);
        Outcome r = rig.run({"PIC"}, std::string(keys) + " ESC");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<size_t> origins, maps_at, transfers;
        for (size_t i = 0; i < r.trace.size(); ++i) {
            const std::string& l = r.trace[i];
            if (l.rfind("cmd 0204 ", 0) == 0) origins.push_back(i);
            if (l.rfind("int67 ah=44", 0) == 0) maps_at.push_back(i);
            if (l.rfind("cmd 010f ", 0) == 0) transfers.push_back(i);
        }
        ASSERT_GE(origins.size(), 2u);
        ASSERT_FALSE(maps_at.empty());
        ASSERT_FALSE(transfers.empty());
        size_t before = origins[origins.size() - 2], last = origins.back();
        EXPECT_GT(maps_at.back(), before);
        EXPECT_GT(transfers.back(), maps_at.back());
        EXPECT_LT(transfers.back(), last);
    }
}

TEST(EmsView, ScrollingThroughTheStoreAndBackKeepsEveryRow) {
    struct Case {
        const char* keys;
        const char* frame; // frame_rows_map afterwards
        const char* origin;
    };
    const Case cases[] = {
        {"", "0-383:1616-1999 384-807:1192-1615", "0,792"},
        {"UP*1000", "0-599:808-1407 600-807:600-807", "0,600"},
        {"UP*1600", "0-807:0-807", "0,0"},
        {"UP*1600 DOWN*1600", "0-383:1616-1999 384-807:1192-1615", "0,792"},
        {"UP*1600 DOWN*700 UP*50 DOWN*300", "0-541:808-1349 542-807:542-807", "0,142"},
        {"8 INS", "0-807:0-807", "0,0"},
        {"8 ~900 INS 2 ~600 INS", "0-83:1616-1699 84-807:892-1615", "0,492"},
    };
    Rig rig;
    rig.picture("PIC", 640, 2000, 2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Outcome r = rig.run({"PIC"}, std::string(c.keys) + " ESC");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(frame_rows_map(rig.frame(), 640, 0), c.frame);
        EXPECT_EQ(rig.status()["origin"], c.origin);
    }
}

TEST(EmsView, TheScreenShowsTheImageRowsTheViewIsOn) {
    Rig rig;
    rig.picture("PIC", 640, 2000, 2000);
    fs::path top = rig.dir() / "top.png", middle = rig.dir() / "middle.png";
    Outcome r = rig.run({"PIC"}, "UP*1600 snap:" + top.string() +
                                     " DOWN*750 snap:" + middle.string() + " ESC");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frame_rows_map(read_png(top), 640, 0), "0-399:0-399");
    EXPECT_EQ(frame_rows_map(read_png(middle), 640, 0), "0-399:750-1149");
}

// 100 free pages hold 853 rows: with the board's 808, the view reaches the
// last 1661 rows, from row 339.
TEST(EmsView, WithTooLittleExpandedMemoryTheViewStopsAtTheFirstReachableRow) {
    Rig rig;
    rig.picture("PIC", 640, 2000, 2000);
    Outcome r = rig.run({"PIC"}, "UP*2000 ESC", {{"PC98_EMS_PAGES", "100"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1661"), std::string::npos);
    EXPECT_EQ(rig.status()["origin"], "0,339");
    EXPECT_EQ(frame_rows_map(rig.frame(), 640, 0), "0-338:808-1146 339-807:339-807");

    Outcome digits = rig.run({"PIC"}, "8 INS ESC", {{"PC98_EMS_PAGES", "100"}});
    ASSERT_EQ(digits.status, 0);
    EXPECT_EQ(rig.status()["origin"], "0,339");
}

// The tallest image, 32,767 rows (of 8 pixels): the view and the window at
// the end of the image, and the window moved through the store there. The
// frame is 640 x 808, so the window starts at row 31959 (frame row 447) and
// the view at 32367 (frame row 47).
TEST(EmsView, TheTallestImagesScrollAtTheirEnd) {
    Rig rig;
    const int rows = 32767;
    rig.picture("PIC", 8, rows, rows);
    walk(rig, {"PIC"},
         {
             {"", "0,47"},
             {"ROLLDOWN", "0,448", "-2,-2"},           // 31959 shown from 31960
             {"ROLLDOWN", "0,448", "-4,-4"},           // likewise
             {"DOWN*10", "0,448", "-4,-4"},            // at the bottom already
             {"ROLLUP ROLLUP", "0,447", "1,1"},        // the window's top
             {"ROLLUP ROLLUP ROLLUP", "0,622", "8,8"}, // 32134
             {"DOWN*1000", "0,397", "8,8"},            // 32717, the last 50 rows
             {"HOME", "0,447", "1,1"},
         });

    // The fixture's pixels carry row numbers modulo 4096: rows 31367 to
    // 32174 read as 2695 to 3502.
    Outcome up = rig.run({"PIC"}, "UP*1000 ESC");
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(rig.status()["origin"], "0,663");
    EXPECT_EQ(frame_rows_map(rig.frame(), 8, 0), "0-662:2840-3502 663-807:2695-2839");
    Outcome back = rig.run({"PIC"}, "UP*1000 DOWN*1000 ESC");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(frame_rows_map(rig.frame(), 8, 0), "0-446:3648-4094 447-807:3287-3647");
}

} // namespace
} // namespace e2e
