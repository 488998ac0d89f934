// Files that are not what they seem, named where the machine reads a file:
// a key script file that is a device, a FIFO or too large, and a FIFO named
// as the picture or its header. None of them blocks or eats memory; each ends
// as documented.
#include "tests/e2e/rig.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace e2e {
namespace {

// A key script file must be a regular file of at most 1 MiB; anything else
// is a bad setting (status 125, the message naming PC98_KEYS and the file).
TEST(HostileFiles, AKeyScriptFileThatIsNotASmallRegularFileIsABadSetting) {
    Rig rig;
    rig.picture("PIC", 640, 400, 400);
    ASSERT_EQ(mkfifo((rig.dir() / "fifo").c_str(), 0600), 0);
    std::string large(size_t{1} << 20, ' ');
    large.replace(0, 4, "ESC ");
    {
        std::ofstream((rig.dir() / "limit").string(), std::ios::binary) << large;
        std::ofstream((rig.dir() / "large").string(), std::ios::binary) << large << " ";
    }
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    } cases[] = {
        {"a device without end", "/dev/zero", "not a regular file"},
        {"a FIFO without a writer", (rig.dir() / "fifo").string(), "not a regular file"},
        {"a directory", rig.dir().string(), "not a regular file"},
        {"a file over 1 MiB", (rig.dir() / "large").string(), "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = rig.run({"PIC"}, "@" + c.file);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.err.find("PC98_KEYS"), 0u) << r.err;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_LT(r.peak_kib, 200 * 1024) << "kept within bounds";
    }
    // Exactly 1 MiB is still a script.
    EXPECT_EQ(rig.run({"PIC"}, "@" + (rig.dir() / "limit").string()).status, 0);
}

// A FIFO with no writer, named as the picture or as its header, is opened
// without waiting and reads as empty, as DOS reads an empty device: the run
// ends as with an empty file of that name.
TEST(HostileFiles, AFifoAsThePictureOrItsHeaderReadsAsAnEmptyFile) {
    for (const char* which : {"PIC.Q0", "PIC.FAL"}) {
        SCOPED_TRACE(which);
        Outcome with_empty_file, with_fifo;
        for (bool fifo : {false, true}) {
            Rig rig;
            rig.picture("PIC", 640, 400, 400);
            fs::path named = rig.dir() / which;
            fs::remove(named);
            if (fifo)
                ASSERT_EQ(mkfifo(named.c_str(), 0600), 0);
            else
                std::ofstream(named.string()).flush();
            Outcome r = rig.run({"PIC"}, "ESC"); // a run that waited would be ended, failed
            EXPECT_FALSE(r.lines("dos open PIC.Q0 -> 0").empty()) << r.err;
            (fifo ? with_fifo : with_empty_file) = r;
        }
        EXPECT_EQ(with_fifo.status, with_empty_file.status) << with_fifo.err;
        EXPECT_EQ(with_fifo.out, with_empty_file.out);
        EXPECT_EQ(with_fifo.lines("cmd "), with_empty_file.lines("cmd "));
    }
}

} // namespace
} // namespace e2e
