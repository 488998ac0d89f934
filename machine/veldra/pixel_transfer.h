// The board's pixel transfers between the program and the frame memory: a
// transfer begun by the firmware's transfer command, its rows started on the
// start port, its pixels through the data port (3-byte pixels as a word and a
// byte, 4-byte pixels as two words, in the write modes plain, keyed and grey)
// and grey bytes through the byte port; outside a transfer those ports reach
// the off-screen buffer rows. Also the bus's fast paths of the data port
// (machine/io_bus.h): the held writes taken a run at a time, the reads told
// ahead, and the windows of the frame lent for a pixel stream. It works on a
// BoardState; the board device (board_device.h) puts it on the bus.
#pragma once
#include "machine/io_bus.h"
#include "machine/veldra/board_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace pc98::veldra {

class PixelTransfer {
  public:
    explicit PixelTransfer(BoardState* state) : s_(state) {}

    // The transfer command's parameter: begin a read or a write transfer of
    // pixels (0, 1) or grey bytes (4, 5), or end the one under way (255).
    void begin(uint16_t control);
    void end();
    // A write of 1 to the start port: a row of the transfer begins.
    void start_row();

    // The data port: every pixel of a transfer.
    void word_out(uint16_t word);
    void byte_out(uint8_t byte);
    uint16_t word_in();
    uint8_t byte_in();
    // The byte port: a grey byte of a byte transfer.
    void grey_out(uint8_t byte);
    uint8_t grey_in();

    // The bus's fast paths on the data port (IoDevice): the held writes from
    // the first (how many of them are a run of plain 3-byte pixels it took
    // at once), the reads to come, the reads taken, the windows lent and
    // given back.
    size_t run(const uint32_t* entries, size_t n);
    size_t prefetch(uint32_t* entries, size_t max);
    void prefetched_taken(size_t n);
    bool lend_write_window(IoDevice::Window& window);
    bool lend_read_window(IoDevice::Window& window);
    void window_returned(size_t pixels, bool half, uint16_t latch);

  private:
    bool pixel_due() const;
    void commit_pixel(uint8_t r, uint8_t g, uint8_t b, const uint8_t* extra);
    uint32_t pixel_index();
    bool step_pixel();
    void advance_pixel();
    void next_row();

    // The off-screen buffer rows, reached outside transfers.
    uint8_t* buffer_byte();
    uint16_t* buffer_word();

    struct Shape {
        uint16_t width_code = 0xFFFF, rows_reg = 0xFFFF; // what w and h were worked out from
        int w = 0, h = 0;
        std::pair<int, int> size() const { return {w, h}; }
    };
    // The frame's width and rows, worked out again (the rows take a division)
    // only when the width code or the rows register has changed.
    const Shape& shape() {
        const Registers& r = s_->regs;
        if (r.width_code != shape_.width_code || r.frame_rows != shape_.rows_reg) reshape();
        return shape_;
    }
    void reshape();

    BoardState* s_;
    Shape shape_;
    // The last pixel read whole came as two words (a 4-byte pixel), not a
    // word and a byte: the reads prefetched expect the same again.
    bool words_read_ = false;
    // The last pixel written whole came as two words: the writes go on being
    // held rather than through a window.
    bool words_written_ = false;
};

// The pixel functions below run once or twice for every pixel of a transfer
// and are kept inline in the port handlers. They read what they need into
// locals before the frame is written, since a byte store may alias anything.

inline bool PixelTransfer::pixel_due() const {
    const Registers& r = s_->regs;
    return r.power == kRunning && r.xfer_open && r.xfer_width;
}

// Where the next pixel lies in the frame; the position is first put back
// inside the frame, should the frame have shrunk under the transfer.
inline uint32_t PixelTransfer::pixel_index() {
    Registers& r = s_->regs;
    const Shape& sh = shape();
    const int w = sh.w, h = sh.h;
    uint16_t fx = r.xfer_fx, fy = r.xfer_fy;
    if (fx >= w) r.xfer_fx = fx = static_cast<uint16_t>(fx % w);
    if (fy >= h) r.xfer_fy = fy = static_cast<uint16_t>(fy % h);
    return static_cast<uint32_t>(fy) * static_cast<uint32_t>(w) + fx;
}

// On to the next pixel of the row; true when that finished the row (the
// caller then goes on with next_row).
inline bool PixelTransfer::step_pixel() {
    Registers& r = s_->regs;
    const int w = shape().w;
    const uint16_t fx = static_cast<uint16_t>(r.xfer_fx + 1);
    r.xfer_fx = fx >= w ? 0 : fx;
    const uint16_t col = static_cast<uint16_t>(r.xfer_col + 1);
    r.xfer_col = col;
    return col >= r.xfer_width;
}

inline void PixelTransfer::advance_pixel() {
    if (step_pixel()) next_row();
}

inline uint8_t* PixelTransfer::buffer_byte() {
    const Registers& r = s_->regs;
    int row = r.reg_y - kFirstBufferRow;
    if (row < 0 || row >= kBufferRows || r.reg_x >= kBufferCells) return nullptr;
    return &s_->buffer_bytes[row][r.reg_x];
}

inline uint16_t* PixelTransfer::buffer_word() {
    const Registers& r = s_->regs;
    int row = r.reg_y - kFirstBufferRow;
    if (row < 0 || row >= kBufferRows || r.reg_x >= kBufferCells) return nullptr;
    return &s_->buffer_words[row][r.reg_x];
}

inline void PixelTransfer::word_out(uint16_t word) {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        if (uint16_t* cell = buffer_word()) *cell = word;
        return;
    }
    if (r.xfer != kWrite || !pixel_due()) return;
    if (r.xfer_phase == 0) {
        r.xfer_latch[0] = static_cast<uint8_t>(word);
        r.xfer_latch[1] = static_cast<uint8_t>(word >> 8);
        r.xfer_phase = 2;
        return;
    }
    // Second half of a 4-byte pixel: bytes 2 and 3.
    r.xfer_phase = 0;
    words_written_ = true;
    uint8_t extra = static_cast<uint8_t>(word >> 8);
    commit_pixel(r.xfer_latch[0], r.xfer_latch[1], static_cast<uint8_t>(word), &extra);
}

inline void PixelTransfer::byte_out(uint8_t byte) {
    Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kWrite || !pixel_due() || r.xfer_phase != 2) return;
    // Second half of a 3-byte pixel: byte 2.
    r.xfer_phase = 0;
    words_written_ = false;
    const uint8_t red = r.xfer_latch[0], green = r.xfer_latch[1];
    // The common case, a plain write inside the frame and short of the row's
    // last pixel, goes straight into the frame memory; what commit_pixel
    // would do with it comes to the same.
    const int fx = r.xfer_fx, fy = r.xfer_fy, col = r.xfer_col;
    if (r.transfer_mode == 0 && r.width_code == shape_.width_code &&
        r.frame_rows == shape_.rows_reg && fx + 1 < shape_.w && fy < shape_.h &&
        col + 1 < r.xfer_width) {
        uint8_t* px = s_->frame_rgb + 3 * (static_cast<size_t>(fy) * shape_.w + fx);
        r.xfer_fx = static_cast<uint16_t>(fx + 1);
        r.xfer_col = static_cast<uint16_t>(col + 1);
        px[0] = red;
        px[1] = green;
        px[2] = byte;
        return;
    }
    commit_pixel(red, green, byte, nullptr);
}

inline uint16_t PixelTransfer::word_in() {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        const uint16_t* cell = buffer_word();
        return cell ? *cell : 0xFFFF;
    }
    if (r.xfer != kRead || !pixel_due()) return 0;
    uint32_t i = pixel_index();
    const uint8_t* px = s_->frame_rgb + 3 * static_cast<size_t>(i);
    if (r.xfer_phase == 0) {
        r.xfer_phase = 2;
        return static_cast<uint16_t>(px[0] | px[1] << 8);
    }
    uint16_t w = static_cast<uint16_t>(px[2] | s_->frame_extra[i] << 8);
    r.xfer_phase = 0;
    words_read_ = true;
    advance_pixel();
    return w;
}

inline uint8_t PixelTransfer::byte_in() {
    Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kRead || !pixel_due() || r.xfer_phase != 2) return 0xFF;
    uint8_t b = s_->frame_rgb[3 * static_cast<size_t>(pixel_index()) + 2];
    r.xfer_phase = 0;
    words_read_ = false;
    advance_pixel();
    return b;
}

inline void PixelTransfer::grey_out(uint8_t byte) {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        if (uint8_t* cell = buffer_byte()) *cell = byte;
        return;
    }
    if (r.xfer != kByteWrite || !pixel_due()) return;
    commit_pixel(byte, byte, byte, nullptr);
}

inline uint8_t PixelTransfer::grey_in() {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        const uint8_t* cell = buffer_byte();
        return cell ? *cell : 0xFF;
    }
    if (r.xfer != kByteRead || !pixel_due()) return 0;
    const uint8_t* px = s_->frame_rgb + 3 * static_cast<size_t>(pixel_index());
    uint8_t v = luma(px[0], px[1], px[2]);
    advance_pixel();
    return v;
}

// As many of the writes as are plain 3-byte pixels of a write transfer short
// of the row's last pixel and the frame's right edge, with the transfer's
// position held in locals meanwhile; returns how many it took. It stops at
// the first write that needs more (a 4-byte pixel's second half, the row's
// end), which the caller then makes through the single-access path.
inline size_t PixelTransfer::run(const uint32_t* entries, size_t n) {
    Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kWrite || !r.xfer_open || !r.xfer_width ||
        r.transfer_mode != 0)
        return 0;
    const Shape& sh = shape();
    const int w = sh.w, width = r.xfer_width;
    int fx = r.xfer_fx, col = r.xfer_col;
    const int fy = r.xfer_fy;
    if (fx >= w || fy >= sh.h) return 0;
    uint16_t phase = r.xfer_phase;
    uint8_t red = r.xfer_latch[0], green = r.xfer_latch[1];
    uint8_t* const row = s_->frame_rgb + 3 * static_cast<size_t>(fy) * static_cast<size_t>(w);
    size_t i = 0;
    while (i < n) {
        // Whole pixels, a word then a byte, for as long as the row and the
        // frame go on: the stream's usual shape, taken two writes at a time.
        const int room = std::min(w - 1 - fx, width - 1 - col);
        if (phase == 0 && room > 0 && i + 1 < n) {
            const size_t most = std::min<size_t>(static_cast<size_t>(room), (n - i) / 2);
            uint8_t* px = row + 3 * static_cast<size_t>(fx);
            size_t k = 0;
            for (; k < most; ++k, px += 3) {
                const uint32_t word = entries[i + 2 * k], byte = entries[i + 2 * k + 1];
                if ((word | ~byte) & kPosted8) break; // not a word then a byte
                px[0] = static_cast<uint8_t>(word);
                px[1] = static_cast<uint8_t>(word >> 8);
                px[2] = static_cast<uint8_t>(byte);
            }
            fx += static_cast<int>(k);
            col += static_cast<int>(k);
            i += 2 * k;
            if (k) {
                red = static_cast<uint8_t>(entries[i - 2]);
                green = static_cast<uint8_t>(entries[i - 2] >> 8);
            }
            if (i == n) break;
        }
        // One write at a time otherwise.
        const uint32_t e = entries[i++];
        if (!(e & kPosted8)) {
            if (phase != 0) { // bytes 2 and 3 of a 4-byte pixel
                --i;
                break;
            }
            red = static_cast<uint8_t>(e);
            green = static_cast<uint8_t>(e >> 8);
            phase = 2;
            continue;
        }
        if (phase != 2) continue; // a byte with no pixel begun: nothing happens
        if (fx + 1 >= w || col + 1 >= width) {
            --i; // the row's last pixel: for the single-access path
            break;
        }
        uint8_t* px = row + 3 * static_cast<size_t>(fx);
        px[0] = red;
        px[1] = green;
        px[2] = static_cast<uint8_t>(e);
        ++fx;
        ++col;
        phase = 0;
    }
    r.xfer_fx = static_cast<uint16_t>(fx);
    r.xfer_col = static_cast<uint16_t>(col);
    r.xfer_phase = phase;
    r.xfer_latch[0] = red;
    r.xfer_latch[1] = green;
    return i;
}

} // namespace pc98::veldra
