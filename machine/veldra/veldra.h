// The emulated VELDRA board as the rest of the machine sees it.
#pragma once
#include <string>

namespace pc98 {

// Save the board's 640 x 400 screen as it shows it (PNG). False with a
// message in *error when it cannot.
bool veldra_write_snapshot(const std::string& png_path, std::string* error);

// What `veldra status` prints: one "name: value" line each.
std::string veldra_status_text();

} // namespace pc98
