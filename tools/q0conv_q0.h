// The .Q0 picture and its .FAL header: the .FAL beside a .Q0, found and
// read as the viewer finds and reads it, and written as it reads it.
#pragma once
#include "tools/q0conv_files.h"

#include <optional>
#include <string>

namespace q0conv {

bool is_q0(const fs::path& p);

// The header a .Q0 is shown with: the name the viewer builds (the .Q0's name
// up to its extension's dot, then .FAL) as it finds it on the disk: as
// spelled, else the first in byte order of the names that differ from it
// only in the letter case of a to z. nullopt when there is none.
std::optional<fs::path> header_found(const fs::path& q0);

// The header written with a .Q0: the one it would be shown with, so that it
// is replaced whatever its letter case; else a new one, .FAL in the case of
// the picture's own extension (PIC.Q0 -> PIC.FAL, pic.q0 -> pic.fal).
fs::path header_written(const fs::path& q0);

// The size of a .Q0 as the viewer takes it: -x and -y (0: not given), then
// the header's numbers where it gives them, then 640 x 400 for whatever is
// 0 or less. The header: line 1 begins with F_ALL (a to z in either case),
// line 2 holds the width and then the height as "%d %d" reads them into
// 16-bit numbers; a number that does not fit is not read, nor the height
// after a width that is not. Lines of at most 255 characters, CR LF or LF.
struct Size {
    int width = 0, height = 0;
    bool width_from_header = false, height_from_header = false;
    // What of the header the viewer passes over, for a message: a number
    // beyond 16 bits.
    std::string passed_over;
};
Size size_as_viewer(const std::optional<fs::path>& header, int width, int height);

// The text of a .FAL header for a picture of width x height.
std::string fal_text(int width, int height);

} // namespace q0conv
