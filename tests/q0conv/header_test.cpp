// The .FAL header as q0conv finds and reads it beside the viewer's own
// reading: for every header text the same size, and among names that differ
// only in letter case the same file.
#include "machine/dos.h"
#include "tests/support/capture.h"
#include "tools/q0conv_files.h"
#include "tools/q0conv_q0.h"
#include "viewer/viewer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using test_support::ScratchDir;

// The size the viewer shows the picture at: open_image on the argument,
// with -x and -y given as w and h (0: not given), and then main's 640 x 400
// for what is 0 or less.
std::pair<int, int> viewer_size(const std::string& argument, int16_t w, int16_t h) {
    image_width = w;
    image_height = h;
    strcpy(image_path, argument.c_str());
    open_image();
    dos_close(image_file);
    return {image_width <= 0 ? 640 : image_width, image_height <= 0 ? 400 : image_height};
}

std::pair<int, int> q0conv_size(const std::string& q0, int w, int h) {
    q0conv::Size s = q0conv::size_as_viewer(q0conv::header_found(q0), w, h);
    return {s.width, s.height};
}

TEST(Q0convHeader, EveryHeaderGivesTheSizeTheViewerTakes) {
    const std::string x250(250, 'x');
    struct Case {
        const char* name;
        std::string text; // empty: no header
    };
    const Case cases[] = {
        {"CR LF lines", "F_ALL\r\n800 600\r\n"},
        {"LF lines, lower case", "f_all\n800 600\n"},
        {"more after the keyword", "F_ALLX comment\n800 600\n"},
        {"keyword cut short", "F_AL\n800 600\n"},
        {"keyword after a blank", " F_ALL\n800 600\n"},
        {"a zero byte in the keyword", std::string("F_A\0LL\n800 600\n", 15)},
        {"width only", "F_ALL\n800\n"},
        {"more after the height", "F_ALL\n800 600 24\n"},
        {"sizes on two lines", "F_ALL\n800\n600\n"},
        {"blanks, signs, junk", "F_ALL\n \t-5 +7junk\n"},
        {"tabs and leading zeros", "F_ALL\n\t00800\t0600\n"},
        {"zero sizes", "F_ALL\n0 0\n"},
        {"negative zero", "F_ALL\n-0 -0\n"},
        {"no number", "F_ALL\nabc 600\n"},
        {"a sign alone", "F_ALL\n- 600\n"},
        {"comma between", "F_ALL\n800,600\n"},
        {"minus between", "F_ALL\n800-600\n"},
        {"16-bit bounds", "F_ALL\n-32768 32767\n"},
        {"width beyond 16 bits", "F_ALL\n32768 600\n"},
        {"height beyond 16 bits", "F_ALL\n800 -32769\n"},
        {"digits beyond any number", "F_ALL\n800 99999999999999999999999\n"},
        {"a zero byte in line 2", std::string("F_ALL\n80\0 600\n", 14)},
        {"no line break at the end", "F_ALL\n800 600"},
        {"an empty line 2", "F_ALL\n\n800 600\n"},
        {"CR alone ends no line", "F_ALL\r800 600\r"},
        {"CR CR LF", "F_ALL\r\r\n800 600\r\r\n"},
        {"no second line", "F_ALL"},
        {"empty header", "\n"},
        {"no header", ""},
        // A first line longer than 255 characters: its rest is read as line 2.
        {"first line too long", "F_ALL" + std::string(300, 'x') + "\n800 600\n"},
        {"first line 255 characters, its line feed read as line 2", "F_ALL" + x250 + "\n800 600\n"},
        {"first line 254 characters and CR LF", "F_ALL" + x250.substr(1) + "\r\n800 600\n"},
        {"first line 255 characters and CR LF", "F_ALL" + x250 + "\r\n800 600\n"},
        {"the rest of line 1 holds numbers", "F_ALL" + x250 + " 320 200\n800 600\n"},
        {"line 2 cut at 255 characters", "F_ALL\n" + std::string(250, ' ') + "800 600\n"},
    };
    const std::pair<int16_t, int16_t> given[] = {{0, 0}, {111, 222}};
    for (const Case& c : cases)
        for (auto [w, h] : given) {
            SCOPED_TRACE(testing::Message() << c.name << ", -x " << w << " -y " << h);
            ScratchDir dir;
            dir.write("pic.q0", "");
            if (!c.text.empty()) dir.write("pic.fal", c.text);
            EXPECT_EQ(q0conv_size("pic.q0", w, h), viewer_size("PIC", w, h));
        }
}

TEST(Q0convHeader, TheHeaderFoundIsTheOneTheViewerReads) {
    struct Case {
        std::string q0;               // the picture, named as the viewer is given it
        std::vector<std::string> fal; // the headers beside it
    };
    const Case cases[] = {
        {"pic.q0", {"pic.FAL"}},
        {"pic.q0", {"pic.fal"}},
        {"pic.q0", {"pic.fal", "pic.FAL"}}, // as the viewer spells it, first
        {"pic.q0", {"pic.fal", "PIC.FAL"}}, // else the first in byte order
        {"pic.q0", {"pIC.FAL", "PIC.fal", "pic.fal"}},
        {"PIC.Q0", {"Pic.Fal"}},
        {"pic.Q0", {"pic.fal", "PIC.fal"}},
        {"a.b.q0", {"a.b.fal", "a.fal"}},
        {"pic.q0", {"pic.fal.FAL", "pic.fa"}}, // none is its header
        {"pic.q0", {"@PIC.FAL", "pic.fal"}},   // a link to no file first
        {"pic.q0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fal));
        ScratchDir dir;
        dir.write(c.q0, "");
        // Each header its own width, to tell which one was read.
        for (size_t i = 0; i < c.fal.size(); ++i) {
            const std::string& name = c.fal[i];
            if (name[0] == '@')
                std::filesystem::create_symlink("nowhere", dir.path() / name.substr(1));
            else
                dir.write(name, "F_ALL\n" + std::to_string(i + 1) + " 1\n");
        }
        EXPECT_EQ(q0conv_size(c.q0, 0, 0), viewer_size(c.q0, 0, 0)) << c.q0;
    }
}

} // namespace
