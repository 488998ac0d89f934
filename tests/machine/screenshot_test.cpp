// Print Screen's files: named by the local time, never replacing a file, the
// board's screen as a 640 x 400 PNG; and the picture's name made fit for the
// window's title.
#include "machine/host/screen.h"
#include "machine/host/text.h"
#include "machine/screenshot.h"

#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "screenshot-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// The pixels of an 8-bit RGB PNG, with its size.
std::vector<uint8_t> read_rgb(const std::string& path, int* w, int* h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> rgb;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return rgb;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
    *w = static_cast<int>(image.width);
    *h = static_cast<int>(image.height);
    return rgb;
}

} // namespace

TEST(Screenshot, NamedByTheTimeAndNeverReplacingAFile) {
    TempDir dir;
    std::vector<uint8_t> screen(pc98::host::kScreenBytes);
    for (size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<uint8_t>(i * 7);
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t when = 1797851730; // 2026-12-21 11:15:30 UTC
    const std::string base = (dir.path / "miravu-20261221-111530").string();
    // A file of the first name is there already, and stays as it was.
    { std::ofstream(base + ".png") << "mine"; }
    std::string error;
    for (const char* want : {"-2.png", "-3.png", "-4.png"}) {
        auto saved = pc98::screenshot_save(screen.data(), dir.path.string(), when, &error);
        ASSERT_TRUE(saved) << error;
        EXPECT_EQ(*saved, base + want);
    }
    std::ifstream mine(base + ".png");
    std::string kept;
    mine >> kept;
    EXPECT_EQ(kept, "mine");
    int w = 0, h = 0;
    EXPECT_EQ(read_rgb(base + "-2.png", &w, &h), screen);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
}

TEST(Screenshot, AFailureSaysWhyAndLeavesNothing) {
    TempDir dir;
    std::vector<uint8_t> screen(pc98::host::kScreenBytes);
    std::string error;
    const std::string gone = (dir.path / "gone").string();
    EXPECT_FALSE(pc98::screenshot_save(screen.data(), gone, time(nullptr), &error));
    EXPECT_NE(error.find(gone + "/miravu-"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // A full disk: the file begun is removed.
    if (access("/dev/full", W_OK) == 0) {
        fs::create_symlink("/dev/full", dir.path / "full");
        error.clear();
        // /dev/full is no directory: nothing can be made under it.
        EXPECT_FALSE(pc98::screenshot_save(screen.data(), (dir.path / "full").string(),
                                           time(nullptr), &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
              access("/dev/full", W_OK) == 0 ? 1 : 0);
}

TEST(TextForDisplay, UTF8AsItIsShiftJISConvertedTheRestReplaced) {
    const struct {
        const char* name;
        std::string bytes, shown;
    } cases[] = {
        {"ASCII path", "build/samples/TALL", "build/samples/TALL"},
        {"UTF-8", "\xe7\x94\xbb\xe5\x83\x8f.Q0", "\xe7\x94\xbb\xe5\x83\x8f.Q0"},
        {"Shift-JIS", "\x89\xe6\x91\x9c.Q0", "\xe7\x94\xbb\xe5\x83\x8f.Q0"},
        {"control bytes", "A\x1b[2JB\x7f", "A\xef\xbf\xbd[2JB\xef\xbf\xbd"},
        {"a C1 control in UTF-8",
         "A\xc2\x9b"
         "2JB",
         "A\xef\xbf\xbd"
         "2JB"},
        {"neither", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"no UTF-8 (an overlong form): Shift-JIS", "\xc0\xaf", "\xef\xbe\x80\xef\xbd\xaf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pc98::host::text_for_display(c.bytes), c.shown);
    }
}
