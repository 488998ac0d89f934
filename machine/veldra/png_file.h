// Pictures of the VELDRA board written as PNG files (libpng).
#pragma once
#include <cstdint>
#include <string>

namespace pc98::veldra {

// Write width x height RGB pixels (3 bytes each, rows top to bottom). False
// with a message in *error when the file cannot be written.
bool write_png(const std::string& path, int width, int height, const uint8_t* rgb,
               std::string* error);

} // namespace pc98::veldra
