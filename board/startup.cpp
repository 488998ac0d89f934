// Bringing the board up: the search over the sixteen I/O bases, the switch
// from compatible into extended mode, the firmware upload and start, the
// optional move of the register block, the default settings and the default
// cursor pattern; and the way back to compatible mode.
#include "board/board.h"
#include "board/driver.h"

namespace {

constexpr uint16_t kFirstBase = 0x00D0;
constexpr uint16_t kBaseStep = 0x0100;
constexpr int16_t kBases = 16;
constexpr uint16_t kIdentPort = 0x0E;  // identification word, switch-on letters
constexpr uint16_t kWaitPort = 0x005F; // the PC-9801's I/O wait port
constexpr uint8_t kSignature = 'E';
constexpr uint16_t kUploadRow = 808; // buffer row of every firmware record
constexpr uint16_t kMoveConfirm = 0x4348;
constexpr uint16_t kPatternOpen = 0;
constexpr uint16_t kPatternClose = 0x4454;
constexpr uint8_t kAnswerT = 'T';

uint16_t port(uint16_t base, uint16_t offset) {
    return static_cast<uint16_t>(base + offset);
}

// True when the records of the image end exactly at its end.
bool records_fit(const uint8_t* image, uint16_t length) {
    uint32_t at = 0;
    while (at < length) {
        if (at + 3 > length) return false;
        at += 3u + image[at];
        if (at > length) return false;
    }
    return true;
}

// First search: a board in compatible mode identifies itself with 0xFF00 + k
// and the signature 'E'.
bool find_compatible_board() {
    for (int16_t k = 0; k < kBases; ++k) {
        const uint16_t b = static_cast<uint16_t>(kFirstBase + kBaseStep * k);
        if (brd_in16(port(b, kIdentPort)) != static_cast<uint16_t>(0xFF00 + k)) continue;
        if (brd_in8(port(b, BRD_PORT_SIGNATURE)) != kSignature) continue;
        brd_switch_on(b);
        brd_io_base = b;
        return true;
    }
    return false;
}

// Second search: a board left running answers 'N' and k on its status port;
// it is sent back to compatible mode and switched on again when it then
// shows the signature.
bool find_running_board() {
    for (int16_t k = 0; k < kBases; ++k) {
        const uint16_t b = static_cast<uint16_t>(kFirstBase + kBaseStep * k);
        brd_in16(port(b, kIdentPort));
        for (int16_t i = 0; i < 50; ++i) brd_in16(port(b, BRD_PORT_STATUS));
        if (brd_in16(port(b, BRD_PORT_STATUS)) != static_cast<uint16_t>(0x4E00 + k)) continue;
        brd_out16(port(b, BRD_PORT_COMMAND), BRD_CMD_COMPATIBLE);
        brd_io_base = b;
        if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) {
            brd_io_base = 0;
            continue;
        }
        if (brd_in8(port(b, BRD_PORT_SIGNATURE)) == kSignature) brd_switch_on(b);
        return true;
    }
    return false;
}

// Each record goes into the upload buffer row byte by byte, its address and
// count at indices 0 and 1 as words, and is committed with the load command.
int16_t upload_firmware(const uint8_t* image, uint16_t length) {
    const uint16_t b = brd_io_base;
    uint16_t at = 0;
    while (at < length) {
        if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
        const uint8_t count = image[at];
        const uint16_t address = static_cast<uint16_t>(image[at + 1] << 8 | image[at + 2]);
        const uint8_t* data = image + at + 3;
        brd_out16(port(b, BRD_PORT_Y), kUploadRow);
        for (uint16_t i = 0; i < count; ++i) {
            brd_out16(port(b, BRD_PORT_X), i);
            brd_out8(port(b, BRD_PORT_DATA8), data[i]);
        }
        brd_out16(port(b, BRD_PORT_X), 0);
        brd_out16(port(b, BRD_PORT_DATA), address);
        brd_out16(port(b, BRD_PORT_X), 1);
        brd_out16(port(b, BRD_PORT_DATA), count);
        brd_out16(port(b, BRD_PORT_COMMAND), BRD_CMD_LOAD);
        at = static_cast<uint16_t>(at + 3 + count);
    }
    return BRD_OK;
}

// The board answers 'T' to both steps of the move; the second answer comes
// from the new base.
int16_t move_board(uint16_t base) {
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    const uint16_t new_base[1] = {base};
    if (brd_command(BRD_CMD_MOVE, new_base) != BRD_OK) return BRD_ERR_TIMEOUT;
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    if ((brd_in16(port(brd_io_base, BRD_PORT_STATUS)) & 0xFF) != kAnswerT) return BRD_ERR_VERIFY;
    brd_param_buffer[0] = kMoveConfirm;
    if (brd_command(BRD_CMD_MOVE, brd_param_buffer) != BRD_OK) return BRD_ERR_TIMEOUT;
    brd_io_base = base;
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    if ((brd_in16(port(brd_io_base, BRD_PORT_STATUS)) & 0xFF) != kAnswerT) return BRD_ERR_VERIFY;
    return BRD_OK;
}

} // namespace

void brd_pause(int16_t rounds) {
    for (int16_t r = 0; r < rounds; ++r)
        for (int16_t i = 0; i < 10000; ++i) brd_out8(kWaitPort, 0);
}

void brd_switch_on(uint16_t base) {
    const uint8_t mode = brd_in8(port(base, BRD_PORT_MODE));
    brd_out8(port(base, BRD_PORT_MODE), mode);
    brd_out16(port(base, BRD_PORT_X), 400);
    brd_out16(port(base, BRD_PORT_Y), 400);
    brd_out8(port(base, kIdentPort), 'E');
    brd_out8(port(base, kIdentPort), 'N');
    brd_out8(port(base, kIdentPort), 'H');
}

int16_t brd_start(int16_t base, const uint8_t* image, uint16_t length) {
    // The frame layout the board has once its firmware runs.
    brd_screen_width = 640;
    brd_frame_width = 640;
    brd_max_frame_rows = 808;
    brd_frame_rows = 808;

    const bool move = base != -1;
    if (move && (static_cast<uint16_t>(base) & 0xF0FF) != kFirstBase) return BRD_ERR_ARG;
    // An image whose last record runs past its end would upload bytes from
    // beyond it; it is refused before the board is touched.
    if (!records_fit(image, length)) return BRD_ERR_ARG;

    brd_pause(200);
    brd_io_base = 0;
    if (!find_compatible_board()) find_running_board();
    if (brd_io_base == 0) return BRD_ERR_NO_BOARD;

    int16_t r = upload_firmware(image, length);
    if (r != BRD_OK) return r;
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    brd_out16(port(brd_io_base, BRD_PORT_COMMAND), BRD_CMD_RUN);

    if (move) {
        r = move_board(static_cast<uint16_t>(base));
        if (r != BRD_OK) return r;
    }
    brd_pause(100);

    if ((r = brd_set_zoom(1, 1)) != BRD_OK) return r;
    if ((r = brd_set_origin(0, 0)) != BRD_OK) return r;
    if ((r = brd_set_cursor_pos(0, 0)) != BRD_OK) return r;
    if ((r = brd_set_window(0, 0, static_cast<int16_t>(brd_frame_width - 1),
                            static_cast<int16_t>(brd_frame_rows - 1))) != BRD_OK)
        return r;
    if ((r = brd_set_transfer_mode(0)) != BRD_OK) return r;
    return brd_load_cursor_pattern(brd_default_cursor, 0);
}

int16_t brd_open(int16_t base) {
    brd_screen_height = 400;
    const int16_t r = brd_start(base, brd_firmware_image, BRD_FIRMWARE_SIZE);
    if (r != BRD_OK) return r;
    return brd_set_view(0, 0, 639, 399);
}

int16_t brd_reset_to_compatible() {
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    brd_out16(port(brd_io_base, BRD_PORT_COMMAND), BRD_CMD_COMPATIBLE);
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;
    const uint8_t mode = brd_in8(port(brd_io_base, BRD_PORT_MODE));
    brd_out8(port(brd_io_base, BRD_PORT_MODE), static_cast<uint8_t>(~mode));
    return BRD_OK;
}

// The record's pattern rows are read at every other row; each byte of the
// buffer row carries four pixels' codes, the leftmost in bits 1-0.
int16_t brd_load_cursor_pattern(const uint8_t* record, int16_t slot) {
    if (static_cast<uint16_t>(slot) & 0xFFF0) return BRD_ERR_ARG;
    brd_param_buffer[0] = kPatternOpen;
    int16_t r = brd_command(BRD_CMD_PATTERN, brd_param_buffer);
    if (r != BRD_OK) return r;
    if (brd_wait_ready(BRD_WAIT_ROUNDS) != BRD_OK) return BRD_ERR_TIMEOUT;

    const uint16_t b = brd_io_base;
    const uint16_t x_port = port(b, BRD_PORT_X);
    const uint16_t data_port = port(b, BRD_PORT_DATA8);
    brd_out16(port(b, BRD_PORT_Y), brd_in16(port(b, BRD_PORT_STATUS)));

    const uint8_t a = record[0];
    const uint8_t bb = record[1];
    brd_out16(x_port, 0);
    brd_out8(data_port, static_cast<uint8_t>(slot));
    brd_out16(x_port, 2);
    brd_out8(data_port, a);
    brd_out16(x_port, 1);
    brd_out8(data_port, bb);
    brd_pattern_attr[slot] = static_cast<uint16_t>(a << 8 | bb);
    for (uint16_t i = 3; i < 16; ++i) {
        brd_out16(x_port, i);
        brd_out8(data_port, 0);
    }
    for (uint16_t row = 0; row < 32; ++row) {
        const uint8_t* src = record + 16 + 32 * row;
        for (uint16_t j = 0; j < 8; ++j) {
            const uint8_t p = src[2 * j];
            const uint8_t q = src[2 * j + 1];
            const uint8_t packed =
                static_cast<uint8_t>((p >> 6) | (p & 0x0C) | ((q >> 2) & 0x30) | ((q << 4) & 0xC0));
            brd_out16(x_port, static_cast<uint16_t>(16 + 8 * row + j));
            brd_out8(data_port, packed);
        }
    }
    brd_param_buffer[0] = kPatternClose;
    return brd_command(BRD_CMD_PATTERN, brd_param_buffer);
}
