// The pixel transfers and the bus's fast paths of the data port, on the
// board's state.
#include "machine/veldra/pixel_transfer.h"

#include <algorithm>

namespace pc98::veldra {

namespace {

// The transfer command's parameter.
enum TransferControl : uint16_t {
    kBeginRead = 0,
    kBeginWrite = 1,
    kBeginByteRead = 4,
    kBeginByteWrite = 5,
    kEndTransfer = 255,
};

} // namespace

// The reads of a read transfer to come, from the pixel under way to the
// first half of the row's last pixel (whose second half ends the row, and
// bumps the generation, through the single-access path), each pixel a word
// then a byte, or two words when the last whole pixel came so. None at a
// row's start, so that a row's end does not read the next row ahead for a
// transfer about to end: the row's first read brings the window.
size_t PixelTransfer::prefetch(uint32_t* entries, size_t max) {
    const Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kRead || !r.xfer_open || !r.xfer_width) return 0;
    const int width = r.xfer_width;
    int col = r.xfer_col;
    const bool second_half = r.xfer_phase != 0;
    if (!second_half && col == 0) return 0;
    const Shape& sh = shape();
    const int w = sh.w;
    int fx = r.xfer_fx % w;
    const int fy = r.xfer_fy % sh.h;
    const uint8_t* const row = s_->frame_rgb + 3 * static_cast<size_t>(fy) * static_cast<size_t>(w);
    const uint8_t* const extra = s_->frame_extra + static_cast<size_t>(fy) * static_cast<size_t>(w);
    const bool words = words_read_;
    auto last_half = [&](int x) {
        const uint32_t b = row[3 * x + 2];
        return words ? b | static_cast<uint32_t>(extra[x]) << 8 : b | kPosted8;
    };
    size_t n = 0;
    if (second_half) {
        if (col + 1 >= width) return 0;
        entries[n++] = last_half(fx);
        ++col;
        fx = fx + 1 >= w ? 0 : fx + 1;
    }
    // Whole pixels short of the row's last, up to the frame's right edge at
    // a time.
    while (col + 1 < width && n + 2 <= max) {
        const int k = std::min({w - fx, width - 1 - col, static_cast<int>((max - n) / 2)});
        int i = 0;
        for (; i < k; ++i, n += 2) {
            const int x = fx + i;
            entries[n] = static_cast<uint32_t>(row[3 * x] | row[3 * x + 1] << 8);
            entries[n + 1] = last_half(x);
        }
        col += k;
        fx += k;
        if (fx == w) fx = 0;
    }
    if (col + 1 == width && n < max)
        entries[n++] = static_cast<uint32_t>(row[3 * fx] | row[3 * fx + 1] << 8);
    return n;
}

// The position n reads on: each read toggles the phase, each from the
// second half finishes a pixel; none reached the row's end.
void PixelTransfer::prefetched_taken(size_t n) {
    if (!n) return;
    Registers& r = s_->regs;
    const Shape& sh = shape();
    const size_t fx = r.xfer_fx % sh.w;
    r.xfer_fy = static_cast<uint16_t>(r.xfer_fy % sh.h);
    const size_t pixels = r.xfer_phase ? (n + 1) / 2 : n / 2;
    if (n & 1) r.xfer_phase = r.xfer_phase ? 0 : 2;
    r.xfer_fx = static_cast<uint16_t>((fx + pixels) % static_cast<size_t>(sh.w));
    r.xfer_col = static_cast<uint16_t>(r.xfer_col + pixels);
}

// A window of the frame for the 3-byte pixels of a write transfer, over the
// stretch pixel_run would take: the row from the pixel under way, short of
// its last pixel and of the frame's right edge, in transfer mode 0. Not
// after a 4-byte pixel: its writes go the way of the held ones.
bool PixelTransfer::lend_write_window(IoDevice::Window& window) {
    const Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kWrite || !r.xfer_open || !r.xfer_width ||
        r.transfer_mode != 0 || words_written_)
        return false;
    const Shape& sh = shape();
    const int fx = r.xfer_fx, fy = r.xfer_fy;
    if (fx >= sh.w || fy >= sh.h) return false;
    const int room = std::min(sh.w - 1 - fx, r.xfer_width - 1 - r.xfer_col);
    if (room <= 0) return false;
    window.start = s_->frame_rgb + 3 * (static_cast<size_t>(fy) * sh.w + fx);
    window.end = window.start + 3 * static_cast<size_t>(room);
    window.half = r.xfer_phase == 2;
    window.latch = static_cast<uint16_t>(r.xfer_latch[0] | r.xfer_latch[1] << 8);
    return true;
}

// A window of the frame for the 3-byte pixels of a read transfer: from the
// pixel under way to the frame's right edge, short of the row's last pixel
// (whose second half ends the row). Not after a 4-byte pixel read whole as
// two words: those go the way of the prefetched reads.
bool PixelTransfer::lend_read_window(IoDevice::Window& window) {
    const Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kRead || !r.xfer_open || !r.xfer_width || words_read_)
        return false;
    const Shape& sh = shape();
    const int fx = r.xfer_fx, fy = r.xfer_fy;
    if (fx >= sh.w || fy >= sh.h) return false;
    const int room = std::min(sh.w - fx, r.xfer_width - 1 - r.xfer_col);
    if (room <= 0) return false;
    window.start = s_->frame_rgb + 3 * (static_cast<size_t>(fy) * sh.w + fx);
    window.end = window.start + 3 * static_cast<size_t>(room);
    window.half = r.xfer_phase == 2;
    return true;
}

// Where the pixels that went through the window leave the transfer: on by
// that many, inside the row; a pixel left half done keeps its phase (and,
// written, its first two bytes in the latch).
void PixelTransfer::window_returned(size_t pixels, bool half, uint16_t latch) {
    Registers& r = s_->regs;
    const Shape& sh = shape();
    if (pixels) {
        const uint8_t* last =
            s_->frame_rgb + 3 * (static_cast<size_t>(r.xfer_fy) * sh.w + r.xfer_fx + pixels - 1);
        const int fx = r.xfer_fx + static_cast<int>(pixels);
        r.xfer_fx = static_cast<uint16_t>(fx >= sh.w ? 0 : fx);
        r.xfer_col = static_cast<uint16_t>(r.xfer_col + pixels);
        if (r.xfer == kWrite) {
            r.xfer_latch[0] = last[0];
            r.xfer_latch[1] = last[1];
            words_written_ = false;
        } else {
            words_read_ = false;
        }
    }
    r.xfer_phase = half ? 2 : 0;
    if (half && r.xfer == kWrite) {
        r.xfer_latch[0] = static_cast<uint8_t>(latch);
        r.xfer_latch[1] = static_cast<uint8_t>(latch >> 8);
    }
}

void PixelTransfer::begin(uint16_t value) {
    Registers& r = s_->regs;
    uint16_t kind;
    switch (value) {
    case kBeginRead:
        kind = kRead;
        break;
    case kBeginWrite:
        kind = kWrite;
        break;
    case kBeginByteRead:
        kind = kByteRead;
        break;
    case kBeginByteWrite:
        kind = kByteWrite;
        break;
    case kEndTransfer:
        end();
        return;
    default:
        return;
    }
    end();
    r.xfer = kind;
    r.xfer_latched = 0;
    r.xfer_dirty = 1;
}

void PixelTransfer::end() {
    Registers& r = s_->regs;
    r.xfer = kNoTransfer;
    r.xfer_open = 0;
    r.xfer_latched = 0;
    r.xfer_phase = 0;
}

void PixelTransfer::reshape() {
    const Registers& r = s_->regs;
    shape_.width_code = r.width_code;
    shape_.rows_reg = r.frame_rows;
    shape_.w = frame_width(r);
    shape_.h = frame_rows(r);
}

void PixelTransfer::start_row() {
    Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer == kNoTransfer) return;
    const auto [w, h] = shape().size();
    if (!r.xfer_latched || r.xfer_dirty) {
        r.xfer_x0 = static_cast<uint16_t>(r.reg_x % w);
        r.xfer_width = r.reg_width;
        r.xfer_fx = r.xfer_x0;
        r.xfer_fy = static_cast<uint16_t>(r.reg_y % h);
        r.xfer_col = 0;
        r.xfer_rows = 0;
        r.xfer_latched = 1;
        r.xfer_dirty = 0;
    } else if (r.xfer_col) {
        r.xfer_col = 0; // a start in the middle of a row begins that row again
        r.xfer_fx = static_cast<uint16_t>(r.xfer_x0 % w);
    }
    r.xfer_open = 1;
    r.xfer_phase = 0;
    if (r.xfer == kByteRead) r.answer = 0;
}

// The row is done: on to the next one, from the same column.
void PixelTransfer::next_row() {
    Registers& r = s_->regs;
    const auto [w, h] = shape().size();
    r.xfer_col = 0;
    ++r.xfer_rows;
    r.xfer_fx = static_cast<uint16_t>(r.xfer_x0 % w);
    r.xfer_fy = static_cast<uint16_t>((r.xfer_fy + 1) % h);
    if (r.xfer == kByteRead) {
        r.xfer_open = 0;
        r.answer = 6;
    }
    bump_generation(*s_);
}

// Any pixel written, in every transfer mode and wherever it falls; kept out
// of line so that the port handlers' common case stays small.
[[gnu::noinline]] void PixelTransfer::commit_pixel(uint8_t red, uint8_t green, uint8_t blue,
                                                   const uint8_t* extra) {
    const Registers& r = s_->regs;
    const uint32_t i = pixel_index();
    const uint16_t mode = r.transfer_mode;
    uint8_t* const px = s_->frame_rgb + 3 * static_cast<size_t>(i);
    uint8_t* const ex = s_->frame_extra + i;
    const bool row_done = step_pixel();
    if (mode == 1 && (red | green | blue) == 0) {
        // Keyed writes: black is transparent.
    } else {
        if (mode == 2) red = green = blue = luma(red, green, blue);
        px[0] = red;
        px[1] = green;
        px[2] = blue;
        if (extra) *ex = *extra;
    }
    if (row_done) next_row();
}

} // namespace pc98::veldra
