// The machine's notes on standard error: a picture that is a host picture
// file, a directory named as the picture, a size header the program cannot
// read. Each run is made twice, with PC98_NOTES on and off: the note is the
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
         ""}, // an option to the program: no picture at all
        // A directory as the picture.
        {"a directory",
         {{"pics/A.Q0", kPixels}},
         {"pics"},
         "miravu: pics is a directory, not a picture; to show the pictures in it: for f in "
         "pics/*.Q0; do miravu \"$f\" || break; done"},
        {"a directory with an extension",
         {{"my pics.d/A.Q0", kPixels}},
         {"my pics.d"},
         "miravu: my pics.d is a directory, not a picture; to show the pictures in it: for f in "
         "'my pics.d'/*.Q0; do miravu \"$f\" || break; done"},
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
        // Runs that go as meant.
        {"a picture and its header", {{"PIC.Q0", kPixels}, {"PIC.FAL", kGoodHeader}}, {"PIC"}, ""},
        {"a header in another case, with more after the sizes",
         {{"PIC.Q0", kPixels}, {"pic.fal", "f_All\n640 16 24\n"}},
         {"PIC"},
         ""},
        {"no header: the options", {{"PIC.Q0", kPixels}}, {"-y16", "PIC"}, ""},
        {"pixels that begin as a BMP's signature",
         {{"PIC.Q0", "BM" + kPixels}, {"PIC.FAL", kGoodHeader}},
         {"PIC"},
         ""},
        {"pixels that begin as a PPM's signature",
         {{"PIC.Q0", "P6\n\x80" + kPixels}, {"PIC.FAL", kGoodHeader}},
         {"PIC"},
         ""},
        {"no picture at all", {}, {"PIC"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (const File& f : c.files) {
            fs::create_directories((rig.dir() / f.name).parent_path());
            rig.write(f.name, f.bytes);
        }
        // Each run on a fresh board, so that the two traces can be compared.
        Outcome on = rig.run(c.args, "ESC");
        fs::remove(rig.board());
        Outcome off = rig.run(c.args, "ESC", {{"PC98_NOTES", "off"}});
        EXPECT_EQ(on.err, c.note.empty() ? "" : c.note + "\n");
        EXPECT_EQ(off.err, "");
        EXPECT_EQ(on.status, off.status);
        EXPECT_EQ(on.out, off.out);
        EXPECT_EQ(on.trace, off.trace);
        for (const File& f : c.files)
            EXPECT_TRUE(read_file(rig.dir() / f.name) == f.bytes) << f.name << " unchanged";
    }
}

// The notes come after the terminal is given back: on a picture shown to
// the end with -w0, and after the break.
TEST(Notes, ComeAfterTheProgramHasEndedHoweverItEnds) {
    Rig rig;
    rig.write("PIC.Q0", kPixels);
    rig.write("PIC.FAL", "F_ALL\r\n640\r\n");
    for (const char* keys : {"", "break", "SPACE"}) {
        SCOPED_TRACE(keys);
        Outcome r = rig.run({"-y16", "PIC"}, keys);
        EXPECT_EQ(r.status, keys == std::string("SPACE") ? 0 : 2);
        EXPECT_EQ(r.err.substr(r.err.find("miravu: ")),
                  "miravu: PIC.FAL: its second line '640' holds a width but no height (W H on "
                  "one line); the picture was read as 640 x 16\n");
    }
}

} // namespace
} // namespace e2e
