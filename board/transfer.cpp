// Pixel rows between the computer's memory and the board's frame, in the
// three pixel formats, each transfer bracketed by a begin and an end control.
// The data goes straight between the caller's block and the data ports; the
// board is polled once per row.
#include "board/board.h"
#include "board/driver.h"

namespace {

uint16_t port(uint16_t offset) {
    return static_cast<uint16_t>(brd_io_base + offset);
}

// Start position and row width, sent once per call; the board moves from
// row to row by itself.
int16_t set_up_registers(int16_t x, int16_t y, int16_t width) {
    brd_out16(port(BRD_PORT_X), static_cast<uint16_t>(x));
    brd_out16(port(BRD_PORT_Y), static_cast<uint16_t>(y));
    brd_out16(port(BRD_PORT_WIDTH), static_cast<uint16_t>(width));
    return brd_wait_ready(BRD_WAIT_ROUNDS);
}

int16_t start_data() {
    brd_out16(port(BRD_PORT_START), 1);
    return brd_wait_ready(BRD_WAIT_ROUNDS);
}

// The opening of a transfer whose data flows in one stream: the begin
// control, the registers, the start of the data.
int16_t open_stream(uint16_t control, int16_t x, int16_t y, int16_t width) {
    int16_t r = brd_transfer_control(control);
    if (r != BRD_OK) return r;
    if (set_up_registers(x, y, width) != BRD_OK) return BRD_ERR_TIMEOUT;
    if (start_data() != BRD_OK) return BRD_ERR_TIMEOUT;
    return BRD_OK;
}

// Format 0: bytes 0 and 1 as one word, byte 2 as a byte, on the same port.
void write_row_3byte(uint16_t data_port, const uint8_t* p, int16_t width) {
    for (int16_t i = 0; i < width; ++i, p += 3) {
        brd_out16(data_port, static_cast<uint16_t>(p[0] | p[1] << 8));
        brd_out8(data_port, p[2]);
    }
}

void read_row_3byte(uint16_t data_port, uint8_t* p, int16_t width) {
    for (int16_t i = 0; i < width; ++i, p += 3) {
        const uint16_t w = brd_in16(data_port);
        p[0] = static_cast<uint8_t>(w & 0xFF);
        p[1] = static_cast<uint8_t>(w >> 8);
        p[2] = brd_in8(data_port);
    }
}

int16_t write_words(const uint8_t* pixels, int16_t x, int16_t y, int16_t width, int16_t rows,
                    int16_t format) {
    int16_t r = open_stream(BRD_XFER_WRITE, x, y, width);
    if (r != BRD_OK) return r;
    const uint16_t data_port = port(BRD_PORT_DATA);
    const uint16_t u = static_cast<uint16_t>(width);
    const uint32_t stride = format == BRD_FMT_3BYTE ? 3u * u : 4u * u;
    for (int16_t row = 0; row < rows; ++row, pixels += stride) {
        if (format == BRD_FMT_3BYTE)
            write_row_3byte(data_port, pixels, width);
        else
            brd_out16_block(data_port, pixels, static_cast<uint16_t>(2 * u));
        if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    }
    return brd_transfer_control(BRD_XFER_END);
}

// Format 2 is written in transfer mode 2; the remembered mode is put back
// afterwards.
int16_t write_bytes(const uint8_t* pixels, int16_t x, int16_t y, int16_t width, int16_t rows) {
    int16_t r = brd_send_transfer_mode(2);
    if (r != BRD_OK) return r;
    r = open_stream(BRD_XFER_WRITE8, x, y, width);
    if (r != BRD_OK) return r;
    const uint16_t data_port = port(BRD_PORT_DATA8);
    const uint16_t u = static_cast<uint16_t>(width);
    for (int16_t row = 0; row < rows; ++row, pixels += u) {
        brd_out8_block(data_port, pixels, u);
        if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    }
    r = brd_transfer_control(BRD_XFER_END);
    if (r != BRD_OK) return r;
    return brd_send_transfer_mode(brd_transfer_mode);
}

int16_t read_words(uint8_t* pixels, int16_t x, int16_t y, int16_t width, int16_t rows,
                   int16_t format) {
    int16_t r = open_stream(BRD_XFER_READ, x, y, width);
    if (r != BRD_OK) return r;
    const uint16_t data_port = port(BRD_PORT_DATA);
    const uint16_t u = static_cast<uint16_t>(width);
    const uint32_t stride = format == BRD_FMT_3BYTE ? 3u * u : 4u * u;
    for (int16_t row = 0; row < rows; ++row, pixels += stride) {
        if (format == BRD_FMT_3BYTE)
            read_row_3byte(data_port, pixels, width);
        else
            brd_in16_block(data_port, pixels, static_cast<uint16_t>(2 * u));
        if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    }
    return brd_transfer_control(BRD_XFER_END);
}

// Format 2 is read row by row: each row has its own start and ends when the
// board's status reads 6.
int16_t read_bytes(uint8_t* pixels, int16_t x, int16_t y, int16_t width, int16_t rows) {
    int16_t r = brd_transfer_control(BRD_XFER_READ8);
    if (r != BRD_OK) return r;
    if (set_up_registers(x, y, width) != BRD_OK) return BRD_ERR_TIMEOUT;
    const uint16_t data_port = port(BRD_PORT_DATA8);
    const uint16_t u = static_cast<uint16_t>(width);
    for (int16_t row = 0; row < rows; ++row, pixels += u) {
        if (start_data() != BRD_OK) return BRD_ERR_TIMEOUT;
        brd_in8_block(data_port, pixels, u);
        if (brd_wait_row_done(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    }
    return brd_transfer_control(BRD_XFER_END);
}

} // namespace

int16_t brd_transfer_control(uint16_t value) {
    const uint16_t p[1] = {value};
    const int16_t r = brd_command(BRD_CMD_TRANSFER, p);
    if (r != BRD_OK) return r;
    return brd_wait_ready(BRD_WAIT_ROUNDS);
}

int16_t brd_write_rows(const void* pixels, int16_t x, int16_t y, int16_t width, int16_t rows,
                       int16_t format) {
    const uint8_t* p = static_cast<const uint8_t*>(pixels);
    switch (format) {
    case BRD_FMT_3BYTE:
    case BRD_FMT_4BYTE:
        return write_words(p, x, y, width, rows, format);
    case BRD_FMT_1BYTE:
        return write_bytes(p, x, y, width, rows);
    default:
        return BRD_ERR_ARG;
    }
}

int16_t brd_read_rows(void* pixels, int16_t x, int16_t y, int16_t width, int16_t rows,
                      int16_t format) {
    uint8_t* p = static_cast<uint8_t*>(pixels);
    switch (format) {
    case BRD_FMT_3BYTE:
    case BRD_FMT_4BYTE:
        return read_words(p, x, y, width, rows, format);
    case BRD_FMT_1BYTE:
        return read_bytes(p, x, y, width, rows);
    default:
        return BRD_ERR_ARG;
    }
}
