// Whole runs at the finest trace detail (PC98_TRACE_DETAIL=all), compared
// byte for byte with the traces recorded in tests/golden: every port access,
// key poll, console read and output write of the program, in order, for a
// load and each way out, a zoom and pan walk, a walk through the row store
// across both edges of the board's window, a failing page map, and the
// break while viewing. A recorded trace changes only on purpose: run the
// tests with MIRAVU_UPDATE_GOLDEN=1 to record them anew, and say why in the
// commit.
#include "tests/e2e/rig.h"
#include "tests/support/gzip_file.h"

namespace e2e {
namespace {

using test_support::read_gzip;
using test_support::write_gzip;

const fs::path GOLDEN_DIR = fs::path(MIRAVU_SOURCE_DIR) / "tests" / "golden";

// Where two traces part: the line number and a few lines of each from there.
std::string first_difference(const std::string& want, const std::string& got) {
    std::vector<std::string> a = split_lines(want), b = split_lines(got);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::string out = "first difference at line " + std::to_string(i + 1) + "\nrecorded:\n";
    for (size_t k = i; k < a.size() && k < i + 5; ++k) out += "  " + a[k] + "\n";
    out += "this run:\n";
    for (size_t k = i; k < b.size() && k < i + 5; ++k) out += "  " + b[k] + "\n";
    return out;
}

struct Picture {
    const char* name;
    int width, height;
};

struct GoldenCase {
    const char* name;
    Picture picture;
    bool board_running; // an earlier run left the board running (no firmware load)
    std::vector<std::string> args;
    const char* keys;
    std::vector<Env> env;
    int status;
};

TEST(GoldenTraces, EachRunMakesTheRecordedTraceByteForByte) {
    const Picture small{"PIC", 8, 4}, walk{"WALK", 84, 54}, tall{"TALL", 2, 830};
    const GoldenCase cases[] = {
        {"load-space-e0", small, false, {"-e0", "PIC"}, "SPACE", {}, 0},
        {"load-esc-e1", small, true, {"-e1", "PIC"}, "ESC", {}, 0},
        {"load-ctrl-c-return-e1", small, true, {"-e1", "PIC"}, "CTRL+c RETURN", {}, 0},
        {"load-no-wait-e1", small, true, {"-e1", "-w0", "PIC"}, "", {}, 0},
        {"no-file", small, true, {"NONE"}, "", {}, 4},
        {"no-board", small, false, {"PIC"}, "ESC", {{"VELDRA_BOARD", "none"}}, 4},
        {"zoom-pan-walk",
         walk,
         true,
         {"-e1", "WALK"},
         "ROLLUP ROLLUP ROLLUP LEFT*3 UP*2 SHIFT+RIGHT 2 4 ~1 8 INS HOME ROLLDOWN ROLLDOWN "
         "ROLLUP ESC",
         {},
         0},
        {"ems-walk", tall, true, {"-e1", "TALL"}, "HOME ROLLDOWN ROLLDOWN UP*3 DOWN*4 ESC", {}, 0},
        {"ems-map-failure",
         tall,
         true,
         {"-e1", "TALL"},
         "HOME ROLLDOWN ROLLDOWN UP*3 DOWN*4 ESC",
         {{"PC98_EMS_FAULT", "map-after:26"}},
         5},
        {"break-while-viewing",
         walk,
         true,
         {"-e1", "WALK"},
         "ROLLUP ROLLUP ROLLUP LEFT*2 break",
         {},
         2},
    };
    const bool update = getenv("MIRAVU_UPDATE_GOLDEN") != nullptr;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.picture(c.picture.name, c.picture.width, c.picture.height, c.picture.height);
        if (c.board_running) {
            rig.picture("FIRST", 8, 4, 4, 1);
            ASSERT_EQ(rig.run({"-w0", "FIRST"}).status, 0);
        }
        std::vector<Env> env = c.env;
        env.push_back({"PC98_TRACE_DETAIL", "all"});
        Outcome r = rig.run(c.args, c.keys, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string trace = read_file(rig.dir() / "trace");
        const fs::path golden = GOLDEN_DIR / (std::string(c.name) + ".trace.gz");
        if (update) {
            EXPECT_TRUE(write_gzip(golden, trace)) << golden;
            continue;
        }
        ASSERT_TRUE(fs::exists(golden)) << golden << " (record it with MIRAVU_UPDATE_GOLDEN=1)";
        const std::string recorded = read_gzip(golden);
        EXPECT_TRUE(trace == recorded) << first_difference(recorded, trace);
    }
}

} // namespace
} // namespace e2e
