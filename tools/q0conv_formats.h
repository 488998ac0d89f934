// q0conv's lists of the formats it reads and writes, as its usage and its
// refusals say them, made from the host's picture formats (picture_formats.h).
#pragma once
#include "tools/picture_formats.h"

#include <string>
#include <vector>

namespace q0conv {

// "A, B and C".
std::string listed(const std::vector<std::string>& items);

// What q0conv reads, by their content: "PNG", "JPEG", ... "PPM/PNM".
std::vector<std::string> formats_read();

// What q0conv writes, by the output's extension: "PNG (.png)", "JPEG (.jpg,
// .jpeg)", ...
std::vector<std::string> formats_written();

// The text paragraph of the usage on the formats: wrapped to lines of at most 79 columns,
// never inside a format's name.
std::string formats_paragraph();

} // namespace q0conv
