// The board's screen saved for the user (Print Screen in the window or the
// terminal): a PNG of the 640 x 400 screen, the same pixels as `veldra
// snapshot`, under a name of its own in the current directory that never
// replaces a file.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace pc98 {

// Save rgb (the 640 x 400 screen) in dir as miravu-YYYYMMDD-HHMMSS.png at the
// local time `when`, or with -2, -3, ... added while that name is taken. The
// name written (dir/name), or nothing with *error saying why (a file begun
// and not finished is removed).
std::optional<std::string> screenshot_save(const uint8_t* rgb, const std::string& dir, time_t when,
                                           std::string* error);

} // namespace pc98
