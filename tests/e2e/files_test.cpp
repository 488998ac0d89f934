// The machine's own output files end to end: a write that fails (a full
// disk) is said on standard error, naming the file and the reason; none of
// them is ever written over the board's state file or the picture and header
// the program is given; and none waits for a reader.
#include "tests/e2e/rig.h"

#include <cerrno>
#include <sys/stat.h>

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

// The picture and its header as the program's DOS file service finds them
// (PIC is pic.q0 and Pic.Fal here, whatever the letter case; A.DIR\PIC is
// a.dir/pic.q0) are never a trace, a snapshot or a status file, under any
// name: the trace is refused before the program starts (125), a script's
// action is a script error and the run goes on.
TEST(OwnFiles, ThePicturesFilesAreNeverWrittenOver) {
    Rig rig;
    fs::create_directory(rig.dir() / "a.dir");
    std::string picture = fixture_rows(640, 0, 16, 0), header = "F_ALL\r\n640 16\r\n";
    for (const char* dir : {"", "a.dir/"}) {
        rig.write(std::string(dir) + "pic.q0", picture);
        rig.write(std::string(dir) + "Pic.Fal", header);
    }
    fs::create_hard_link(rig.dir() / "pic.q0", rig.dir() / "linked");
    struct Case {
        const char* argument;
        std::string output;
    } cases[] = {
        {"PIC", "pic.q0"},
        {"PIC", "Pic.Fal"},
        {"PIC", "PIC.Q0"},
        {"PIC", "linked"},
        {"pic.q0", "pic.q0"},
        {"Pic.Fal", "PIC.FAL"},
        {"A.DIR\\PIC", "a.dir/pic.q0"},
        {"A.DIR\\PIC", "a.dir/PIC.FAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + " with " + c.output);
        Outcome r = rig.run({"-w0", c.argument}, "", {{"PC98_TRACE", c.output}});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.err.find("PC98_TRACE: "), 0u) << r.err;
        EXPECT_NE(r.err.find("the program's"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "the program did not start";
        // (Without the machine's notes: Pic.Fal as the picture has one.)
        r = rig.run({c.argument}, "snap:" + c.output + " status:" + c.output + " ESC",
                    {{"PC98_NOTES", "off"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(split_lines(r.err).size(), 2u) << r.err;
        EXPECT_EQ(r.err.find("PC98_KEYS: snap:" + c.output + ": "), 0u) << r.err;
        for (const char* dir : {"", "a.dir/"}) {
            EXPECT_TRUE(read_file(rig.dir() / (std::string(dir) + "pic.q0")) == picture);
            EXPECT_EQ(read_file(rig.dir() / (std::string(dir) + "Pic.Fal")), header);
        }
    }
    // A name that the program's lookup would find in place of the picture,
    // made by the trace, is refused too and left not made.
    fs::remove(rig.dir() / "linked");
    for (const char* name : {"pic.q0", "Pic.Fal"}) fs::remove(rig.dir() / name);
    Outcome r = rig.run({"-w0", "PIC"}, "", {{"PC98_TRACE", "pic.Q0"}});
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_FALSE(fs::exists(rig.dir() / "pic.Q0"));
    // Files beside them are outputs as ever.
    rig.write("pic.q0", picture);
    rig.write("Pic.Fal", header);
    r = rig.run({"PIC"}, "snap:PIC.png status:PIC.txt ESC", {{"PC98_TRACE", "PIC.trace"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* name : {"PIC.png", "PIC.txt", "PIC.trace"})
        EXPECT_GT(fs::file_size(rig.dir() / name), 0u) << name;
}

// A FIFO that no one reads is not waited for: a trace there is a bad
// setting (125) and a script's file there a script error, each said.
TEST(OwnFiles, AFifoWithoutAReaderIsRefusedNotWaitedFor) {
    Rig rig;
    rig.picture("PIC", 640, 16, 16);
    ASSERT_EQ(mkfifo((rig.dir() / "fifo").c_str(), 0600), 0);
    Outcome r = rig.run({"-w0", "PIC"}, "", {{"PC98_TRACE", (rig.dir() / "fifo").string()}});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err.find("PC98_TRACE: "), 0u) << r.err;
    EXPECT_NE(r.err.find("no reader"), std::string::npos) << r.err;
    r = rig.run({"-m0", "PIC"}, "status:fifo snap:fifo ESC");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 2u) << r.err;
    EXPECT_NE(r.err.find("status:fifo: "), std::string::npos) << r.err;
}

// A file name with a terminal's control sequences in it comes out escaped
// in the machine's messages about it.
TEST(OwnFiles, ControlCharactersOfNamesAreEscapedInMessages) {
    Rig rig;
    rig.picture("PIC", 640, 16, 16);
    const std::string hostile = "a\x1b]0;owned\x07\xc2\x9b"
                                "2J";
    const std::string shown = "a\\x1b]0;owned\\x07\\xc2\\x9b2J";
    Outcome r = rig.run({"-w0", "PIC"}, "", {{"PC98_TRACE", hostile + "/trace"}});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("PC98_TRACE: cannot write the trace file: " + shown), std::string::npos)
        << r.err;
    r = rig.run({"-m0", "PIC"}, "snap:" + hostile + "/s.png status:" + hostile + "/s ESC");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.err).size(), 2u) << r.err;
    EXPECT_NE(r.err.find("snap:" + shown + "/s.png: " + shown + "/s.png: "), std::string::npos)
        << r.err;
    r = rig.run({"-w0", "PIC"}, "", {{"VELDRA_BOARD", (rig.dir() / hostile).string() + "/"}});
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    for (const Outcome* o : {&r})
        EXPECT_EQ(o->err.find_first_of("\x1b\x07\x9b"), std::string::npos) << o->err;
}

} // namespace
} // namespace e2e
