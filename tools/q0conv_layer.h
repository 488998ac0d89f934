// The line between q0conv's run (the command line, its jobs, its files and
// what it says) and its picture layer on libvips (decoding, colour, saving).
// The command loads the picture layer, a module of its own that links
// libvips (q0conv-vips.so), when a picture first needs it: libvips and the
// hundred libraries it brings take longer to load than a small picture
// takes to convert, and a plain PNG or JPEG to .Q0 needs none of them
// (q0conv_plain.cpp). Callers in the same process (the fuzz targets, the
// tests) link the layer in instead.
#pragma once
#include "tools/q0conv_files.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace q0conv {

// What the viewer takes, what the board shows, what libvips takes, and the
// memory q0conv allows itself unless told otherwise.
constexpr int kMaxWidth = 10240; // the viewer's 30,720-byte line buffer
constexpr int kMaxHeight = 32767;
constexpr int kBoardWidth = 1280;
constexpr int64_t kMaxSide = 10000000; // the largest side libvips takes (VIPS_MAX_COORD)
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kDefaultBudget = 512 * kMiB;

// The box a picture is shrunk to fit, 0 x 0 for none.
struct Box {
    int width = 0, height = 0;
};

// The size a picture of w x h takes in the box: shrunk, never enlarged, the
// aspect kept.
inline std::pair<int, int> fitted(int w, int h, Box box) {
    if (box.width <= 0 || (w <= box.width && h <= box.height)) return {w, h};
    double scale = std::min(double(box.width) / w, double(box.height) / h);
    return {std::clamp(int(w * scale + 0.5), 1, box.width),
            std::clamp(int(h * scale + 0.5), 1, box.height)};
}

// How a picture is to be loaded: the box it is shrunk to fit (--fit,
// --thumbnail; a thumbnail of a tall .Q0 reads only some of its rows), a
// picture cut short converted as far as it goes (--pad), the memory it may
// take (--max-memory), and the most pixels it may hold as stored (the
// caller's bound, Limits).
struct LoadRequest {
    Box box;
    bool thumbnail = false;
    bool pad = false;
    uint64_t budget = kDefaultBudget;
    uint64_t bound = UINT64_MAX;
};

// One conversion, its files opened and checked by the run.
struct Conversion {
    fs::path input, output;
    const Input* in = nullptr;
    std::string extension; // the output's format, by its extension (".png")
    bool to_q0 = false;    // a .Q0 with its .FAL, for the viewer
    LoadRequest load;
    int width = 0, height = 0; // -x, -y: a .Q0 input's size where its .FAL gives none
    double background[3] = {0, 0, 0};
    std::string save_options;
    bool progress = false; // its progress told as it is written
};

// What the picture layer tells the run, as it happens: a conversion's
// progress in percent, and a library's warning (serious: an error or a
// critical one, told even with -q).
struct Reports {
    std::function<void(int percent)> progress;
    std::function<void(const std::string& text, bool serious)> warning;
};

// The picture layer, as a table of its entry points.
struct PictureLayer {
    // Starts libvips: false, with its reason, when it cannot.
    bool (*start)(std::string* reason, const Reports* reports);
    // A format q0conv does not write, refused by the output's extension.
    void (*refuse_unwritten)(const fs::path& out, const std::string& extension);
    // The conversion; a failure names the file. Returns the width written.
    int (*convert)(const Conversion& c);
    // What libvips holds of the last conversion's errors, let go.
    void (*forget)();
    // libvips's end.
    void (*finish)();
};

} // namespace q0conv

// The layer linked into the process, where it is (else it is loaded).
extern "C" const q0conv::PictureLayer* q0conv_picture_layer();
