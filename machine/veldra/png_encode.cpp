// The board's pictures encoded as 8-bit RGB PNG through libpng. Nothing
// else of PNG (palettes, alpha, text chunks) is written.
#include "machine/veldra/png_file.h"

#include <csetjmp>
#include <png.h>

namespace pc98::veldra {

namespace {

void png_error_exit(png_structp png, png_const_charp message) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text) *text = message;
    png_longjmp(png, 1);
}

void png_warning_ignore(png_structp, png_const_charp) {}

} // namespace

// Kept free of C++ objects with destructors because of libpng's longjmp on
// errors.
bool png_encode(FILE* f, int width, int height, const uint8_t* rgb, std::string* png_message) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, png_message, png_error_exit,
                                              png_warning_ignore);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb + 3 * static_cast<size_t>(y) * width));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace pc98::veldra
