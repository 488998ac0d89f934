// q0conv's pictures: the formats it reads, by their content, and the .Q0
// with its .FAL header; loading within the memory budget, shrunk as it loads
// where the format can; what a .Q0 holds (8-bit sRGB); writing, through
// q0conv's own descriptor so that an output's failure is told from an
// input's. All of it on libvips.
#pragma once
#include "tools/q0conv_files.h"
#include "tools/q0conv_q0.h"
#include "tools/q0conv_layer.h"

#include <vips/vips8>

#include <cstdint>
#include <string>

namespace q0conv {

// A picture as loaded (its pixels read as they are written), and the size it
// takes in the box of --fit or --thumbnail.
struct Loaded {
    vips::VImage image;
    int width = 0, height = 0;
};

// A .Q0 input, or any other picture by its content; with for_viewer, one the
// viewer cannot take is refused by its size. A failure names the file.
// given_width, given_height: -x and -y, for a .Q0 whose .FAL gives no size.
Loaded load_q0(const fs::path& path, const Input& in, const LoadRequest& r, int given_width,
               int given_height, bool for_viewer);
Loaded load_picture(const fs::path& path, const Input& in, const LoadRequest& r, bool for_viewer);

// 8-bit sRGB, three bands, no transparency: what a .Q0 file holds.
// Transparent parts laid on the background (R, G, B).
vips::VImage to_rgb8(vips::VImage in, const double background[3]);

// Shrunk to w x h.
vips::VImage fit(vips::VImage in, int w, int h);

// The picture written as a .Q0 with its .FAL, or in the format the
// extension names (with the --save-options); a failure names the output when
// writing failed, else the input.
// A picture format q0conv does not write, refused by the output's
// extension (before any picture is read).
void refuse_unwritten(const fs::path& out, const std::string& extension);

void write_q0(vips::VImage image, const fs::path& out, const fs::path& input);
void write_picture(vips::VImage image, const fs::path& out, const std::string& extension,
                   const std::string& save_options, const fs::path& input);

// What libvips says went wrong, in one line; its error text is cleared.
std::string vips_reason();

// libvips's error text as it is, read under its lock: safe while its
// workers may add to it.
std::string vips_error_text();

// Starts libvips for q0conv: false, with libvips's reason, when it cannot.
bool start_libvips(std::string* reason);

// Sends the image's progress to the run while it is written, where the
// conversion asks for it (q0conv_vips.cpp).
void watch(vips::VImage& image);

// A warning about the picture being read, for the run to tell.
void warn(const std::string& text);

// Whether the input's decoder has said, as it read, that its data ended
// before its pixels did, where --pad does not take that; and a failure
// naming the input when it has (q0conv_vips.cpp). Writing stops there.
bool input_cut_short();
void refuse_cut_short(const fs::path& input);

} // namespace q0conv
