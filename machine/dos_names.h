// DOS names as the host finds them: the mapping DOS's files, the machine's
// notes and its output files share (machine/dos_names.cpp).
#pragma once
#include <string>

namespace pc98 {

// Map a DOS name (Shift-JIS, '\' or '/' separators, drive prefix) to a host
// path, finding each component without regard to letter case when it does
// not exist as typed. Shift-JIS bytes become UTF-8 when the host's names are
// (utf8).
std::string host_path_of_dos_name(const char* dos_name, bool utf8);

} // namespace pc98
