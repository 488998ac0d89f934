// The machine's notes on standard error: a picture that is a host picture
// file, a directory named as the picture, a size header the program cannot
// read, a picture whose length is not its size, the program's messages in
// English. Each run is made twice, with PC98_NOTES on and off: the note is the
// only difference (the program's output, the trace and the exit status are
// the same), and a run that goes as meant has none.
#include "tests/e2e/rig.h"

namespace e2e {
namespace {

struct File {
    std::string name, bytes;
};

// The little-endian bytes of a 32-bit number.
std::string le32(uint32_t v) {
    std::string b;
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
    return b;
}

// A BMP file's headers and one row of pixels: 58 bytes.
std::string bmp() {
    std::string info = le32(40) + le32(1) + le32(1) + std::string("\x01\x00\x18\x00", 4) + le32(0) +
                       le32(4) + le32(2835) + le32(2835) + le32(0) + le32(0);
    std::string b = "BM" + le32(58) + le32(0) + le32(54) + info + std::string(4, '\0');
    return b;
}

const std::string kPixels = fixture_rows(640, 0, 16, 0);
const std::string kGoodHeader = "F_ALL\r\n640 16\r\n";

// PATH of the runs: a directory holding a q0conv, as where it is installed.
std::vector<Env> with_q0conv_on_path(const Rig& rig) {
    fs::create_directories(rig.dir() / "bin");
    rig.write("bin/q0conv", "#!/bin/sh\n");
    fs::permissions(rig.dir() / "bin/q0conv", fs::perms::owner_all);
    return {{"PATH", (rig.dir() / "bin").string()}};
}

struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> args;
    std::string note; // the whole of standard error with notes on; "" for none
};

TEST(Notes, SaidOnlyWhereTheRunWillNotDoWhatWasMeant) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "\0\0\0\rIHDR";
    const Case cases[] = {
        // Host picture files, each told by its first bytes.
        {"a PNG named as itself",
         {{"photo.png", png}},
         {"photo.png"},
         "miravu: photo.png is a PNG picture, not a .Q0; convert it with: q0conv photo.png "
         "photo.Q0"},
        {"a JPEG named as the .Q0",
         {{"PIC.Q0", "\xff\xd8\xff\xe0\x00\x10JFIF"}, {"PIC.FAL", kGoodHeader}},
         {"PIC"},
         "miravu: PIC.Q0 is a JPEG picture, not a .Q0; convert it with: mv PIC.Q0 PIC.jpg && "
         "q0conv PIC.jpg PIC.Q0"},
        {"a JPEG named as the .Q0, its own name taken",
         {{"pic.q0", "\xff\xd8\xff\xe1"}, {"pic.jpg", "other"}},
         {"PIC"},
         "miravu: pic.q0 is a JPEG picture, not a .Q0; convert it with: mv pic.q0 pic-1.jpg && "
         "q0conv pic-1.jpg pic.q0"},
        {"a GIF",
         {{"anim.gif", "GIF89a\x01\x00\x01\x00"}},
         {"anim.gif"},
         "miravu: anim.gif is a GIF picture, not a .Q0; convert it with: q0conv anim.gif "
         "anim.Q0"},
        {"a WebP",
         {{"web.webp", std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16)}},
         {"web.webp"},
         "miravu: web.webp is a WebP picture, not a .Q0; convert it with: q0conv web.webp "
         "web.Q0"},
        {"a TIFF, little-endian",
         {{"scan.tif", std::string("II*\0\x08\0\0\0", 8)}},
         {"scan.tif"},
         "miravu: scan.tif is a TIFF picture, not a .Q0; convert it with: q0conv scan.tif "
         "scan.Q0"},
        {"a TIFF, big-endian",
         {{"SCAN.TIFF", std::string("MM\0*\0\0\0\x08", 8)}},
         {"SCAN.TIFF"},
         "miravu: SCAN.TIFF is a TIFF picture, not a .Q0; convert it with: q0conv SCAN.TIFF "
         "SCAN.Q0"},
        {"a BMP",
         {{"paint.bmp", bmp()}},
         {"paint.bmp"},
         "miravu: paint.bmp is a BMP picture, not a .Q0; convert it with: q0conv paint.bmp "
         "paint.Q0"},
        {"a HEIF",
         {{"phone.heic", std::string("\0\0\0\x18"
                                     "ftypheic",
                                     12)}},
         {"phone.heic"},
         "miravu: phone.heic is a HEIF picture, not a .Q0; convert it with: q0conv phone.heic "
         "phone.Q0"},
        {"a PPM in a sub-directory",
         {{"a.dir/pic.ppm", "P6\n640 16\n255\n"}},
         {"A.DIR\\PIC.PPM"},
         "miravu: a.dir/pic.ppm is a PPM picture, not a .Q0; convert it with: q0conv "
         "a.dir/pic.ppm a.dir/pic.Q0"},
        {"names quoted for the shell",
         {{"my photo's.jpg", "\xff\xd8\xff\xdb"}},
         {"my photo's.jpg"},
         "miravu: my photo's.jpg is a JPEG picture, not a .Q0; convert it with: q0conv 'my "
         "photo'\\''s.jpg' 'my photo'\\''s.Q0'"},
        {"control bytes in a name escaped",
         {{"a\x1b[2Jb.png", png}},
         {"a\x1b[2Jb.png"},
         "miravu: a\\x1b[2Jb.png is a PNG picture, not a .Q0; convert it with: q0conv "
         "$'a\\x1b[2Jb.png' $'a\\x1b[2Jb.Q0'"},
        {"a name that looks like an option",
         {{"-/x.png", png}},
         {"-/x.png"},
         // an option to the program: no picture at all
         "miravu: \"The parameter (-/x.png) is given wrongly.\": -/x.png is not one of the "
         "options; they are -x -y -l -c -m -e -w, each with its number (miravu alone shows the "
         "usage)"},
        // A directory as the picture.
        {"a directory",
         {{"pics/A.Q0", kPixels}},
         {"pics"},
         "miravu: pics is a directory, not a picture; to show the pictures in it: for f in "
         "pics/*.Q0; do miravu \"$f\" || break; done\nmiravu: \"Cannot open the input "
         "file.\": it names a directory (the note above)"},
        {"a directory with an extension",
         {{"my pics.d/A.Q0", kPixels}},
         {"my pics.d"},
         "miravu: my pics.d is a directory, not a picture; to show the pictures in it: for f in "
         "'my pics.d'/*.Q0; do miravu \"$f\" || break; done\nmiravu: \"Cannot open the input "
         "file.\": it names a directory (the note above)"},
        // Size headers not in the F_ALL / W H form.
        {"a header without F_ALL",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "640 16\r\n"}},
         {"PIC"},
         "miravu: PIC.FAL is not a size header: its first line is '640 16', not F_ALL; the "
         "picture was read as 640 x 400"},
        {"F_ALL after a blank, the options taken",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", " F_ALL\r\n640 16\r\n"}},
         {"-x800", "-y600", "PIC"},
         "miravu: PIC.FAL is not a size header: its first line is ' F_ALL', not F_ALL; the "
         "picture was read as 800 x 600"},
        {"a byte-order mark",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "\xef\xbb\xbf" + kGoodHeader}},
         {"PIC"},
         "miravu: PIC.FAL is not a size header: its first line is '\xef\xbb\xbf"
         "F_ALL', not "
         "F_ALL; the picture was read as 640 x 400"},
        {"an empty header",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", ""}},
         {"PIC"},
         "miravu: PIC.FAL is empty, not a size header (F_ALL, then W H); the picture was read "
         "as 640 x 400"},
        {"no second line",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "F_ALL\r\n"}},
         {"-y16", "PIC"},
         "miravu: PIC.FAL has no second line with the width and the height (W H); the picture "
         "was read as 640 x 16"},
        {"the sizes on two lines",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "F_ALL\r\n640\r\n16\r\n"}},
         {"PIC"},
         "miravu: PIC.FAL: its second line '640' holds a width but no height (W H on one "
         "line); the picture was read as 640 x 400"},
        {"W x H",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "F_ALL\r\n640x16\r\n"}},
         {"PIC"},
         "miravu: PIC.FAL: its second line '640x16' holds a width but no height (W H on one "
         "line); the picture was read as 640 x 400"},
        {"no number",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "F_ALL\r\nwidth 640\r\n"}},
         {"PIC"},
         "miravu: PIC.FAL: its second line 'width 640' holds no width and height (W H); the "
         "picture was read as 640 x 400"},
        {"a size of 0",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", "F_ALL\r\n0 16\r\n"}},
         {"PIC"},
         "miravu: PIC.FAL gives the size 0 x 16, and a size of 0 or less is not taken; the "
         "picture was read as 640 x 16"},
        {"the header named as the picture",
         {{"PIC.Q0", kPixels}, {"PIC.FAL", kGoodHeader}},
         {"PIC.FAL"},
         "miravu: PIC.FAL is a size header, which the program reads as the picture too; name the "
         "picture itself (miravu PIC shows PIC.Q0)"},
        // Runs that go as meant.
        {"a picture and its header", {{"PIC.Q0", kPixels}, {"PIC.FAL", kGoodHeader}}, {"PIC"}, ""},
        {"a header in another case, with more after the sizes",
         {{"PIC.Q0", kPixels}, {"pic.fal", "f_All\n640 16 24\n"}},
         {"PIC"},
         ""},
        {"no header: the options", {{"PIC.Q0", kPixels}}, {"-y16", "PIC"}, ""},
        {"pixels that begin as a BMP's signature",
         {{"PIC.Q0", "BM" + kPixels.substr(2)}, {"PIC.FAL", kGoodHeader}},
         {"PIC"},
         ""},
        {"pixels that begin as a PPM's signature",
         {{"PIC.Q0", "P6\n\x80" + kPixels.substr(4)}, {"PIC.FAL", kGoodHeader}},
         {"PIC"},
         ""},
        {"no picture at all",
         {},
         {"PIC"},
         "miravu: \"Cannot open the input file.\": there is no PIC.Q0 (PIC means PIC.Q0, in any "
         "letter case)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const File& f : c.files) {
            fs::create_directories((rig.dir() / f.name).parent_path());
            rig.write(f.name, f.bytes);
        }
        // Each run on a fresh board, so that the two traces can be compared.
        const std::vector<Env> env = with_q0conv_on_path(rig);
        Outcome on = rig.run(c.args, "ESC", env);
        fs::remove(rig.board());
        Outcome off = rig.run(c.args, "ESC", {env[0], {"PC98_NOTES", "off"}});
        EXPECT_EQ(on.err, c.note.empty() ? "" : c.note + "\n");
        EXPECT_EQ(off.err, "");
        EXPECT_EQ(on.status, off.status);
        EXPECT_EQ(on.out, off.out);
        EXPECT_EQ(on.trace, off.trace);
        for (const File& f : c.files)
            EXPECT_TRUE(read_file(rig.dir() / f.name) == f.bytes) << f.name << " unchanged";
    }
}

// A note that is known before the picture is shown comes at start, before
// what the machine says while the program waits for a key (the keyboard it
// does not have), and once however the run ends.
TEST(Notes, KnownBeforeThePictureIsShownComeAtStartOnce) {
    Rig rig;
    rig.write("PIC.Q0", kPixels);
    rig.write("PIC.FAL", "F_ALL\r\n640\r\n");
    const std::string note = "miravu: PIC.FAL: its second line '640' holds a width but no height "
                             "(W H on one line); the picture was read as 640 x 16\n";
    const std::string no_keyboard = "pc98: no keyboard (standard input is not a terminal): break\n";
    struct Run {
        const char* keys;
        int status;
        std::string after;
    } runs[] = {{"", 2, no_keyboard}, {"break", 2, ""}, {"SPACE", 0, ""}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.keys);
        Outcome r = rig.run({"-y16", "PIC"}, run.keys);
        EXPECT_EQ(r.status, run.status);
        EXPECT_EQ(r.err, note + run.after);
    }
}

// A .Q0 whose length is not that of the size it is read at shows another
// picture, or whatever the board held before where it falls short: said at
// start with the file's length, the size and where it came from, a size
// that fits its length, and what the rest of the screen shows.
TEST(Notes, APictureWhoseLengthIsNotItsSize) {
    struct Length {
        const char* what;
        std::string pixels, header; // header "": none
        std::vector<std::string> args;
        std::string note; // after "miravu: PIC.Q0 is "; "" for none
    } cases[] = {
        {"short of its header's rows",
         fixture_rows(640, 0, 100, 0),
         "F_ALL\r\n640 400\r\n",
         {"PIC"},
         "192,000 bytes, fewer than the 768,000 of the 640 x 400 it was read at, which PIC.FAL "
         "gives; it holds 100 of its 400 rows, and the rest of the screen shows what the board "
         "held before"},
        {"short, the frame cleared first",
         fixture_rows(640, 0, 100, 0) + "xy",
         "F_ALL\r\n640 400\r\n",
         {"-c2", "PIC"},
         "192,002 bytes, fewer than the 768,000 of the 640 x 400 it was read at, which PIC.FAL "
         "gives; it holds 100 of its 400 rows, and the rest of the screen is black (the frame "
         "was cleared first)"},
        {"longer than its header says",
         fixture_rows(800, 0, 600, 0),
         "F_ALL\r\n640 400\r\n",
         {"PIC"},
         "1,440,000 bytes, not the 768,000 of the 640 x 400 it was read at, which PIC.FAL "
         "gives; its length fits 800 x 600 (800 600 on the header's second line)"},
        {"no header, another size",
         fixture_rows(800, 0, 600, 0),
         "",
         {"PIC"},
         "1,440,000 bytes, not the 768,000 of the 640 x 400 it was read at: neither a size "
         "header (PIC.FAL) nor -x and -y gives its size; its length fits 800 x 600 (-x800 "
         "-y600)"},
        {"no header, the width given alone",
         fixture_rows(800, 0, 600, 0),
         "",
         {"-x800", "PIC"},
         "1,440,000 bytes, not the 960,000 of the 800 x 400 it was read at: -y does not give "
         "its height; its length fits 800 x 600 (-x800 -y600)"},
        {"no header, a tall picture of the width given",
         fixture_rows(640, 0, 2000, 0),
         "",
         {"-x640", "PIC"},
         "3,840,000 bytes, not the 768,000 of the 640 x 400 it was read at: -y does not give "
         "its height; its length fits 640 x 2000 (-x640 -y2000)"},
        {"short of the size -x and -y give",
         fixture_rows(640, 0, 10, 0),
         "",
         {"-x640", "-y20", "PIC"},
         "19,200 bytes, fewer than the 38,400 of the 640 x 20 it was read at, which -x and -y "
         "give; it holds 10 of its 20 rows, and the rest of the screen is black (the frame was "
         "cleared first)"},
        {"empty",
         "",
         "F_ALL\r\n640 16\r\n",
         {"-c0", "PIC"},
         "0 bytes, fewer than the 30,720 of the 640 x 16 it was read at, which PIC.FAL gives; it "
         "holds none of its 16 rows, and the rest of the screen shows what the board held "
         "before"},
        // As meant: the lengths of the sizes, and a longer file whose size is given.
        {"its header's size", kPixels, kGoodHeader, {"PIC"}, ""},
        {"640 x 400 without a header", fixture_rows(640, 0, 400, 0), "", {"PIC"}, ""},
        {"the top of a longer picture by -x and -y",
         fixture_rows(640, 0, 20, 0),
         "",
         {"-x640", "-y10", "PIC"},
         ""},
    };
    for (const Length& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.write("PIC.Q0", c.pixels);
        if (!c.header.empty()) rig.write("PIC.FAL", c.header);
        Outcome on = rig.run(c.args, "ESC");
        EXPECT_EQ(on.err, c.note.empty() ? "" : "miravu: PIC.Q0 is " + c.note + "\n");
        EXPECT_EQ(on.status, 0);
        fs::remove(rig.board());
        Outcome off = rig.run(c.args, "ESC", {{"PC98_NOTES", "off"}});
        EXPECT_EQ(off.err, "");
        EXPECT_EQ(on.out, off.out);
        EXPECT_EQ(on.trace, off.trace);
    }
}

// The command of a host picture's note runs the q0conv on PATH, else the
// build's own beside miravu, else says how to install it.
TEST(Notes, TheConverterWhereItIs) {
    Rig rig;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "\0\0\0\rIHDR";
    rig.write("photo.png", png);
    const std::string note = "miravu: photo.png is a PNG picture, not a .Q0; convert it with: ";
    Outcome r = rig.run({"photo.png"}, "ESC", with_q0conv_on_path(rig));
    EXPECT_EQ(r.err, note + "q0conv photo.png photo.Q0\n");

    const fs::path built = fs::path(MIRAVU_BUILD_DIR) / "tools/q0conv";
    if (fs::exists(built)) {
        r = rig.run({"photo.png"}, "ESC", {{"PATH", "/nonexistent"}});
        EXPECT_EQ(r.err, note + fs::canonical(built).string() + " photo.png photo.Q0\n");
    }
    // A miravu with no q0conv beside it.
    fs::create_directories(rig.dir() / "alone");
    fs::copy_file(MIRAVU_BIN, rig.dir() / "alone/miravu");
    std::string out;
    const std::string command = "cd " + rig.dir().string() +
                                " && PATH=/nonexistent VELDRA_BOARD=" + rig.board() +
                                " PC98_MONITOR=none PC98_KEYS=ESC XDG_CONFIG_HOME=/nonexistent "
                                "LC_ALL=C alone/miravu photo.png 2>&1 >/dev/null </dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, note + "q0conv photo.png photo.Q0 (q0conv is not installed: sudo apt install "
                          "q0conv)\n");
}

// After each of the program's own messages a note says in English what it
// means for this run and what to do; the program's output, its trace and
// its exit status are those of a run without notes.
TEST(Notes, EachOfTheProgramsMessagesIsToldInEnglish) {
    const std::vector<File> tall = {{"TALL.Q0", fixture_rows(640, 0, 2000, 0)},
                                    {"TALL.FAL", "F_ALL\r\n640 2000\r\n"}};
    const std::vector<File> picture = {{"PIC.Q0", kPixels}, {"PIC.FAL", kGoodHeader}};
    struct Message {
        const char* what;
        std::vector<std::string> args;
        std::vector<File> files;
        std::vector<Env> env;
        int status;
        std::string note; // the end of standard error
    } cases[] = {
        {"--help",
         {"--help"},
         {},
         {},
         2,
         "miravu: \"The parameter (--help) is given wrongly.\": MIRAVU is a DOS program and "
         "knows no --help; its usage, in English:\n  Usage: miravu [options] PICTURE"},
        {"-h after a picture",
         {"PIC", "-h"},
         {},
         {},
         2,
         "miravu: \"The parameter (-h) is given wrongly.\": MIRAVU is a DOS program and knows "
         "no -h; its usage, in English:\n  Usage: miravu [options] PICTURE"},
        {"no argument",
         {},
         {},
         {},
         1,
         "miravu: the usage above, in English:\n  Usage: miravu [options] PICTURE"},
        {"--version",
         {"--version"},
         {},
         {},
         2,
         "miravu: \"The parameter (--version) is given wrongly.\": MIRAVU has no --version; its "
         "version is in the banner above (Ver 1.02)"},
        {"-x 800 with a blank",
         {"-x", "800", "PIC"},
         {},
         {},
         2,
         "miravu: \"The parameter (-x) is given wrongly.\": the number goes in the same word as "
         "its letter: write -x800, not -x 800"},
        {"a letter without its number",
         {"PIC", "-w"},
         {},
         {},
         2,
         "miravu: \"The parameter (-w) is given wrongly.\": -w needs its number right after the "
         "letter, 0 to 1 (-w0)"},
        {"out of range",
         {"-l2000", "PIC"},
         {},
         {},
         2,
         "miravu: \"The parameter (-l2000) is given wrongly.\": -l takes 640 to 1280, not 2000"},
        {"an unknown letter",
         {"-q5", "PIC"},
         {},
         {},
         2,
         "miravu: \"The parameter (-q5) is given wrongly.\": -q5 is not one of the options; they "
         "are -x -y -l -c -m -e -w, each with its number (miravu alone shows the usage)"},
        {"a second picture",
         {"PIC", "-w0", "PIC"},
         {},
         {},
         2,
         "miravu: \"The parameter (PIC) is given wrongly.\": one picture a run, and PIC is named "
         "before PIC; to show many: for f in *.Q0; do miravu \"$f\" || break; done"},
        {"a name over 128 bytes",
         {std::string(130, 'a')},
         {},
         {},
         2,
         "miravu: \"The parameter (" + std::string(130, 'a') +
             ") is given wrongly.\": a name of 130 bytes is longer than a DOS command line "
             "carries (127 at most); change into the picture's directory and name it from "
             "there"},
        {"no file name",
         {"-w0"},
         {},
         {},
         2,
         "miravu: \"Please give a file name.\": only options were given; name the picture too "
         "(miravu -w0 PIC shows PIC.Q0)"},
        {"a missing file, names like it beside",
         {"photo"},
         {{"PHOTO.jpg", "\xff\xd8\xff\xe0"}, {"photo.fal", kGoodHeader}, {"photos.Q0", ""}},
         {},
         4,
         "miravu: \"Cannot open the input file.\": there is no photo.Q0 (photo means photo.Q0, "
         "in any letter case); beside it: PHOTO.jpg, photo.fal (a name with an extension is "
         "taken as it is; q0conv makes a .Q0 of a picture file)"},
        {"a missing file, its .Q0 beside",
         {"pic.jpg"},
         picture,
         {},
         4,
         "miravu: \"Cannot open the input file.\": there is no pic.jpg; beside it: PIC.FAL, "
         "PIC.Q0 (a name with an extension is taken as it is: miravu PIC shows PIC.Q0)"},
        {"a missing directory",
         {"A.DIR\\PIC"},
         {},
         {},
         4,
         "miravu: \"Cannot open the input file.\": there is no directory A.DIR"},
        {"no board",
         {"PIC"},
         picture,
         {{"VELDRA_BOARD", "none"}},
         4,
         "miravu: \"There is no VELDRA (board).\": VELDRA_BOARD=none takes it out of the machine "
         "(in the environment or the settings file): unset it"},
        {"a board that does not start",
         {"PIC"},
         picture,
         {{"VELDRA_FAULT", "busy"}},
         4,
         "miravu: \"A fault occurred while initialising the VELDRA.\": the board did not become "
         "ready or did not take its firmware; VELDRA_FAULT=busy makes it so: unset it"},
        {"no free EMS",
         {"TALL"},
         tall,
         {{"PC98_EMS_PAGES", "0"}},
         0,
         "miravu: \"All of the EMS is in use; scrolling through is not possible.\": the "
         "machine's expanded memory has no free page (PC98_EMS_PAGES=0): unset PC98_EMS_PAGES "
         "(2,048 pages) or give more, and the whole picture can be scrolled through"},
        {"EMS short",
         {"TALL"},
         tall,
         {{"PC98_EMS_PAGES", "100"}},
         0,
         "miravu: \"Not enough EMS: only 1661 lines can be scrolled through.\": the view reaches "
         "only the picture's last 1661 rows; give the machine more expanded memory (now "
         "PC98_EMS_PAGES=100, at most 32767 pages of 16 KiB; a row takes three bytes a pixel), "
         "or shrink the picture (q0conv --fit 1280x4000 ...)"},
        {"EMS mapping failed",
         {"TALL"},
         tall,
         {{"PC98_EMS_FAULT", "map-after:3"}},
         5,
         "miravu: \"Mapping the EMS failed.\": a page of expanded memory could not be mapped "
         "while the picture was loaded or scrolled, and the program stopped; PC98_EMS_FAULT "
         "makes it so: unset it"},
    };
    for (const Message& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const File& f : c.files) rig.write(f.name, f.bytes);
        std::vector<Env> env = c.env;
        env.insert(env.begin(), with_q0conv_on_path(rig)[0]);
        Outcome on = rig.run(c.args, "ESC", env);
        fs::remove(rig.board());
        env.push_back({"PC98_NOTES", "off"});
        Outcome off = rig.run(c.args, "ESC", env);
        EXPECT_EQ(on.status, c.status);
        EXPECT_EQ(on.status, off.status);
        EXPECT_EQ(on.out, off.out);
        EXPECT_EQ(on.trace, off.trace);
        EXPECT_EQ(off.err.find("miravu: "), std::string::npos) << off.err;
        // The note comes last, unless it begins the usage, which follows it.
        const size_t at = on.err.find(c.note);
        ASSERT_NE(at, std::string::npos) << on.err;
        if (c.note.find("Usage:") == std::string::npos)
            EXPECT_EQ(on.err.substr(at), c.note + "\n");
        else
            EXPECT_NE(on.err.find("  Esc ends and leaves the picture.", at), std::string::npos);
    }
}

// A board that another program drives: the machine says so at start, and
// after the program's "no board" what to do.
TEST(Notes, ABoardInUseSaysWhatToDo) {
    Rig holder, rig;
    holder.picture("PIC", 640, 16, 16);
    rig.picture("PIC", 640, 16, 16);
    Outcome second;
    Outcome first =
        holder.run({"PIC"}, "wait:20000 ESC", {}, [&](pid_t pid, const fs::path& trace) {
            for (int i = 0; i < 20000 && read_file(trace).find("cmd ") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            second = rig.run({"PIC"}, "ESC", {{"VELDRA_BOARD", holder.board()}});
            kill(pid, SIGTERM);
        });
    EXPECT_EQ(first.status, 2) << "the break";
    EXPECT_EQ(second.status, 4);
    EXPECT_EQ(second.err,
              "veldra: " + holder.board() +
                  ": the board is in use by another program; the machine runs without a board\n"
                  "miravu: \"There is no VELDRA (board).\": another program drives the board: "
                  "end it, or give this one a board of its own: "
                  "VELDRA_BOARD=/tmp/second-board\n");
}

// A board's state file the machine will not use: its own line says why, and
// the note after the program's "no board" what to do for that reason; the
// program's output, trace and status are those of a run without notes.
TEST(Notes, ABoardFileNotUsedSaysWhatToDoForItsReason) {
    struct Case {
        const char* what;
        std::function<void(const Rig&)> make; // what stands at the board's path
        std::string machine;                  // the machine's line, after "veldra: PATH"
        std::string note;                     // after "There is no VELDRA (board).": "
        bool as_root = false;                 // needs another user's file
        // The board's path (in the rig's directory) and the run's
        // environment, where not the rig's own board.
        std::string at = "board";
        std::vector<Env> env = {};
    };
    auto board_of_layout = [](const Rig& rig, uint32_t version) {
        // A board the machine makes, its header's layout version changed.
        rig.run({"PIC"}, "ESC");
        std::fstream f(rig.board(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8);
        f.write(reinterpret_cast<const char*>(&version), sizeof version);
    };
    const std::string remove_or_another = "veldra reset does not touch it: remove it";
    const Case cases[] = {
        {"not a board's file", [](const Rig& rig) { rig.write("board", std::string(4096, 'x')); },
         ": not a VELDRA board's state file; not used",
         "the file named above is not a board's state file, and " + remove_or_another +
             " (a new board is made in its place), or choose another VELDRA_BOARD"},
        {"another layout", [&](const Rig& rig) { board_of_layout(rig, 99); },
         ": a board state of layout version 99",
         "the board's state file is of another layout (another version of the machine), and "
         "veldra reset does not touch it: remove it for a new board, or choose another "
         "VELDRA_BOARD"},
        {"a link",
         [](const Rig& rig) {
             rig.write("elsewhere", "");
             fs::create_symlink(rig.dir() / "elsewhere", rig.board());
         },
         ": a symbolic link; not used",
         "VELDRA_BOARD names a symbolic link or something else than a regular file (links are "
         "not followed), and " +
             remove_or_another + ", or choose another VELDRA_BOARD"},
        {"a directory", [](const Rig& rig) { fs::create_directory(rig.board()); },
         ": not a regular file; not used", "VELDRA_BOARD names a symbolic link or something else"},
        {"another user's",
         [](const Rig& rig) {
             rig.write("board", std::string(4096, 'x'));
             if (chown(rig.board().c_str(), 65534, 65534) != 0) abort();
         },
         ": belongs to another user; not used",
         "the board's state file belongs to another user, and veldra reset does not touch it: "
         "give this one a board of your own: VELDRA_BOARD=/tmp/second-board",
         true},
        {"the default directory open to others",
         [](const Rig& rig) {
             fs::create_directories(rig.dir() / "run" / "veldra");
             chmod((rig.dir() / "run" / "veldra").c_str(), 0755);
         },
         ": the board's directory is of mode 0755, not 0700; not used",
         "the board's directory named above is not the user's own of mode 0700 (a link, "
         "another user's, open to others), and veldra reset does not touch it: chmod 700 it when "
         "it is yours, or choose another VELDRA_BOARD",
         false,
         "run/veldra",
         {{"XDG_RUNTIME_DIR", "run"}, {"VELDRA_BOARD", "run/veldra/board"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_root && geteuid() != 0) continue; // no file of another user to be made
        Rig rig;
        rig.picture("PIC", 640, 16, 16);
        c.make(rig);
        std::vector<Env> env = c.env;
        for (Env& e : env) e.value = (rig.dir() / e.value).string();
        Outcome on = rig.run({"PIC"}, "ESC", env);
        env.push_back({"PC98_NOTES", "off"});
        Outcome off = rig.run({"PIC"}, "ESC", env);
        EXPECT_EQ(on.status, 4);
        EXPECT_EQ(on.status, off.status);
        EXPECT_EQ(on.out, off.out);
        EXPECT_EQ(on.trace, off.trace);
        EXPECT_NE(on.err.find("veldra: " + (rig.dir() / c.at).string() + c.machine),
                  std::string::npos)
            << on.err;
        EXPECT_EQ(off.err.find("miravu: "), std::string::npos) << off.err;
        EXPECT_NE(on.err.find("miravu: \"There is no VELDRA (board).\": " + c.note),
                  std::string::npos)
            << on.err;
    }
}

} // namespace
} // namespace e2e
