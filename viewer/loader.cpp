// Image loading: stream the pixel rows of the open image file into the
// board's frame ring, top row first, keeping the newest 400 rows on screen so
// that the picture scrolls in from the bottom. The EMS variant saves each
// board row into the row store just before the ring overwrites it.
#include "board/board.h"
#include "machine/dos.h"
#include "viewer/viewer.h"

namespace {

// Bytes of one file row. Rows wider than the line buffer (image_width above
// 10,240) give 0: such an image is not read at all. The size is worked out
// wide, so that a width whose 16-bit product would wrap (21,846 x 3 is 2 in
// 16 bits) cannot pass for a small row.
uint16_t file_row_bytes() {
    int32_t bytes = int32_t(image_width) * 3;
    if (bytes <= 0 || bytes > LINE_BUFFER_SIZE) return 0;
    return uint16_t(bytes);
}

void load_rows(bool save_to_store) {
    uint16_t row_bytes = file_row_bytes();
    uint16_t rows_per_read = row_bytes == 0 ? 0 : uint16_t(LINE_BUFFER_SIZE / row_bytes);
    uint16_t bytes_per_read = uint16_t(rows_per_read * row_bytes);

    int16_t row = 0;
    brd_set_origin(0, 0);
    while (rows_per_read > 0 && row < image_height) {
        int n = dos_read(image_file, line_buffer, bytes_per_read);
        // A failed read ends the loading as the end of the file does.
        uint16_t whole_rows = n > 0 ? uint16_t(uint16_t(n) / row_bytes) : 0;
        if (whole_rows == 0) break;
        for (uint16_t j = 0; j < whole_rows && row < image_height; ++j) {
            if (save_to_store && row >= frame_rows) ems_save_row(int16_t(row - frame_rows));
            if (row >= 400) brd_set_origin(0, int16_t(row - 399));
            brd_write_rows(line_buffer + size_t(j) * row_bytes, 0, int16_t(row % frame_rows),
                           shown_width, 1, BRD_FMT_3BYTE);
            ++row;
        }
    }
    dos_close(image_file);
}

} // namespace

void load_image() {
    load_rows(false);
}

void load_image_ems() {
    load_rows(true);
}
