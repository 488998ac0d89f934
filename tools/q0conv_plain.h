// A plain picture to .Q0 without libvips: a PNG of 8-bit RGB, or a JPEG of
// YCbCr, as they are most often, decoded by libpng or libjpeg (the libraries
// libvips decodes them with, to the same pixels) straight into the .Q0.
#pragma once
#include "tools/q0conv_layer.h"

namespace q0conv {

// Converts c where it is such a picture and nothing in it asks for more: a
// .Q0 for the viewer, no box; no colour profile, orientation, transparency,
// interlacing or more than one scan; within the viewer's size, the budget and
// the bound. Then true, with the width written (its progress told to the
// reports as it goes, where c asks for it). Else false, nothing written,
// and the picture layer converts it: every other picture, and every one
// whose decoder has anything to say, a warning or an error (the picture
// layer tells it as it does). A JPEG of too many scans is refused here as
// there.
bool convert_plain(const Conversion& c, const Reports& reports, int* width);

} // namespace q0conv
