// The machine's own output files end to end: a write that fails (a full
// disk) is said on standard error, naming the file and the reason; and none
// of them is ever written over the board's state file.
#include "tests/e2e/rig.h"

#include <cerrno>

namespace e2e {
namespace {

const std::string kNoSpace = strerror(ENOSPC);

TEST(OwnFiles, WritesThatFailAreSaid) {
    Rig rig;
    rig.picture("PIC", 640, 16, 16);
    Outcome r = rig.run({"-m0", "PIC"}, "status:/dev/full snap:/dev/full ESC");
    EXPECT_EQ(r.status, 0) << "the program's own status: the script's files are not its";
    EXPECT_NE(r.err.find("status:/dev/full: /dev/full: " + kNoSpace), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("snap:/dev/full: /dev/full: "), std::string::npos) << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 2u) << r.err;

    r = rig.run({"-w0", "PIC"}, "", {{"PC98_TRACE", "/dev/full"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("PC98_TRACE: cannot write the trace: /dev/full: " + kNoSpace),
              std::string::npos)
        << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 1u) << "said once: " << r.err;
}

TEST(OwnFiles, TheBoardsStateFileIsNeverATrace) {
    Rig rig;
    rig.picture("PIC", 640, 16, 16);
    rig.fill_frame(5);
    std::string board = read_file(rig.board());
    fs::create_hard_link(rig.board(), rig.dir() / "other-name");
    for (const std::string& trace : {rig.board(), (rig.dir() / "other-name").string()}) {
        SCOPED_TRACE(trace);
        Outcome r = rig.run({"-w0", "PIC"}, "", {{"PC98_TRACE", trace}});
        EXPECT_EQ(r.status, 125);
        EXPECT_NE(r.err.find("PC98_TRACE"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the board's state file"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(rig.board()) == board) << "the board untouched";
    }
    // Nor is a key script's status or snapshot written over it.
    Outcome r = rig.run({"-m0", "PIC"}, "status:" + rig.board() + " snap:other-name ESC");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 2u) << r.err;
    EXPECT_EQ(rig.status()["mode"], "running") << "the board still whole";

    // With no board yet, a trace where the board would be is refused too,
    // and leaves nothing there.
    fs::remove(rig.board());
    fs::remove(rig.dir() / "other-name");
    r = rig.run({"-w0", "PIC"}, "", {{"PC98_TRACE", rig.board()}});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("PC98_TRACE"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(rig.board()));
}

} // namespace
} // namespace e2e
