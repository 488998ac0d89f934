// Pictures of the VELDRA board written as PNG files: the file, its errors and
// its close; the encoder is libpng's (png_encode.cpp), or in the page, which
// has no libpng, a plain one (png_encode_stored.cpp).
#include "machine/veldra/png_file.h"

#include "machine/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pc98::veldra {

bool write_png(const std::string& path, const KeptFiles& kept, int width, int height,
               const uint8_t* rgb, std::string* error) {
    std::string why;
    FILE* f = output_open(path, kept, &why);
    if (!f) {
        if (error) *error = why;
        return false;
    }
    return write_png(f, path, width, height, rgb, error);
}

bool write_png(FILE* f, const std::string& path, int width, int height, const uint8_t* rgb,
               std::string* error) {
    std::string why;
    std::string png_message;
    errno = 0;
    bool ok = png_encode(f, width, height, rgb, &png_message);
    if (!ok && errno) png_message += std::string(": ") + strerror(errno);
    if (!output_close(f, path, &why) && ok) {
        ok = false;
        png_message = why.substr(path.size() + 2);
    }
    if (!ok && error) *error = path + ": cannot write the picture: " + png_message;
    return ok;
}

} // namespace pc98::veldra
