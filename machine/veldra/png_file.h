// Pictures of the VELDRA board written as PNG files (libpng; in the page a
// plain encoder of its own).
#pragma once
#include "machine/output_file.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace pc98::veldra {

// Write width x height RGB pixels (3 bytes each, rows top to bottom), never
// over the files kept. False with a message in *error when the file cannot
// be written.
bool write_png(const std::string& path, const KeptFiles& kept, int width, int height,
               const uint8_t* rgb, std::string* error);
// The same into f, a file opened for writing at path (named in messages),
// which is closed.
bool write_png(FILE* f, const std::string& path, int width, int height, const uint8_t* rgb,
               std::string* error);

// The encoder under both: the picture written to f (not closed). False with
// the encoder's words in *message.
bool png_encode(FILE* f, int width, int height, const uint8_t* rgb, std::string* message);

} // namespace pc98::veldra
