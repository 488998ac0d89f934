// The VELDRA board on the I/O bus: bus interface (identification, signature,
// mode byte, switch-on key), the processor's loader (firmware records from
// buffer row 808, the start with its firmware check), the running firmware's
// command processor, pixel transfers in the three formats, and the status
// word with the busy time of the real bus and the retrace pacing (none while
// the break is pending, so that a paced run reaches the DOS call that takes
// it at once). The processor's program is not executed: a firmware image is
// recognised by the checksum of the processor memory and its behaviour is
// built in here. The picture itself is made by render.cpp.
#include "machine/veldra/board_device.h"

#include "machine/dos.h"
#include "machine/host/clock.h"
#include "machine/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ctime>

namespace pc98::veldra {

namespace {

std::atomic<uint32_t> busy_cost_ns{1000};

constexpr uint16_t kBusyWord = 0xFFFF;    // the status while busy
constexpr uint16_t kGivenUpWord = 0xFFFE; // ready, but no command's answer
constexpr uint16_t kPortWidth = 0x00;
constexpr uint16_t kPortStart = 0x02;
constexpr uint16_t kPortX = 0x04;
constexpr uint16_t kPortStatus = 0x06; // read; Y on write
constexpr uint16_t kPortData = 0x08;
constexpr uint16_t kPortData8 = 0x0B;
constexpr uint16_t kPortCommand = 0x0C;
constexpr uint16_t kPortParam = 0x0E; // identification word on 16-bit read
constexpr uint16_t kPortMode = 0x1E;
constexpr uint16_t kPortSignature = 0x1F;

// The firmware's command table: the low byte is the opcode, the high byte the
// number of parameter words that follow on the parameter port.
enum Command : uint16_t {
    kCmdCompatible = 0x00FC,   // back to compatible mode (also the halted loader's "halt")
    kCmdRun = 0x00FE,          // the loader starts the firmware in processor memory
    kCmdLoad = 0x02FF,         // the loader takes a record from the buffer row
    kCmdMove = 0x0101,         // new base, then kMoveConfirm
    kCmdDisplay = 0x0103,      // display mode
    kCmdPattern = 0x0108,      // open a cursor-pattern upload (0) or close it (kPatternClose)
    kCmdTransferMode = 0x010D, // transfer mode 0-2
    kCmdTransfer = 0x010F,     // begin/end a pixel transfer
    kCmdFrame = 0x0202,        // width code, rows
    kCmdOrigin = 0x0204,       // x, y
    kCmdZoom = 0x0205,         // zoom code x, y
    kCmdCursorPos = 0x0207,    // x, y
    kCmdCursor = 0x0209,       // mode x 256 + slot, attribute
    kCmdView = 0x0406,         // x0, y0, x1, y1 on the screen
    kCmdWindow = 0x0411,       // x0, y0, x1, y1 in the frame
    kCmdFill = 0x0734,         // x0, y0, x1, y1, c0, c1, c2
};
constexpr uint16_t kMoveConfirm = 0x4348;  // the move's second step
constexpr uint16_t kPatternClose = 0x4454; // the pattern upload's close
// The transfer command's parameter.
enum TransferControl : uint16_t {
    kBeginRead = 0,
    kBeginWrite = 1,
    kBeginByteRead = 4,
    kBeginByteWrite = 5,
    kEndTransfer = 255,
};

constexpr uint8_t kSignature = 'E';
constexpr uint8_t kSwitchKey[3] = {'E', 'N', 'H'};

// FNV-1a 32. A zero byte only multiplies by the prime, so eight of them in a
// row multiply by its eighth power: the zeros around the firmware in a
// cleared memory go eight at a time.
uint32_t fnv1a(const uint8_t* p, size_t n) {
    constexpr uint32_t kPrime = 16777619u;
    constexpr uint32_t kPrime8 = [] {
        uint32_t q = 1;
        for (int i = 0; i < 8; ++i) q *= kPrime;
        return q;
    }();
    uint32_t h = 2166136261u;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t eight;
        std::memcpy(&eight, p + i, 8);
        if (eight == 0) {
            h *= kPrime8;
            continue;
        }
        for (size_t k = i; k < i + 8; ++k) h = (h ^ p[k]) * kPrime;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * kPrime;
    return h;
}

int16_t as_signed(uint16_t v) {
    return static_cast<int16_t>(v);
}

// A port's place in the board's 32-port block. Every base 0x00D0 + 0x100 k
// has the same low five bits, so the offset does not depend on which base
// the board answers at.
unsigned offset_of(uint16_t port) {
    return (port - 0x00D0u) & 0x1Fu;
}

} // namespace

void set_busy_read_ns(uint32_t ns) {
    busy_cost_ns.store(ns, std::memory_order_relaxed);
}
uint32_t busy_read_ns() {
    return busy_cost_ns.load(std::memory_order_relaxed);
}

uint64_t monotonic_ns() {
    return host::now_ns();
}

void firmware_defaults(Registers& r) {
    r.display_mode = 0;
    r.width_code = 3; // 640
    r.frame_rows = 808;
    r.origin_x = r.origin_y = 0;
    r.zoom_x = r.zoom_y = 2; // 1:1
    r.view[0] = 0;
    r.view[1] = 0;
    r.view[2] = kScreenWidth - 1;
    r.view[3] = kScreenHeight - 1;
    r.window[0] = 0;
    r.window[1] = 0;
    r.window[2] = 639;
    r.window[3] = 807;
    r.cursor_x = r.cursor_y = 0;
    r.cursor_mode = 0;
    r.cursor_slot = 0;
    r.transfer_mode = 0;
    for (auto& a : r.pattern_attr) a = 0;
    r.pattern_attr[0] = 0x0038;
    r.cmd_open = 0;
    r.cmd_have = 0;
    r.move_pending = 0;
    r.pattern_open = 0;
    r.xfer = kNoTransfer;
    r.xfer_open = 0;
    r.xfer_latched = 0;
    r.xfer_phase = 0;
}

void power_on_registers(BoardState& s, int base) {
    s.regs = Registers{};
    s.regs.power = kCompatible;
    s.regs.base = static_cast<uint16_t>(base & 0x0F);
    firmware_defaults(s.regs);
}

BoardDevice::BoardDevice(BoardState* state, const DeviceOptions& options)
    : s_(state), options_(options) {}

BoardDevice::~BoardDevice() {
    if (attached_) ports_detach(this);
}

void BoardDevice::attach() {
    if (attached_) ports_detach(this);
    s_->regs.base &= 0x0F;
    ports_attach(io_base(), 32, this);
    // The pixel stream on the data port goes straight into and out of the
    // frame through the windows the board lends (lend_write_window,
    // lend_read_window); what a window does not take is taken in batches
    // (posted_writes) and read ahead (prefetch_reads).
    ports_post_writes(static_cast<uint16_t>(io_base() + kPortData), this);
    ports_prefetch_reads(static_cast<uint16_t>(io_base() + kPortData), this);
    attached_ = true;
}

void BoardDevice::bump() {
    std::atomic_ref<uint64_t>(s_->header.generation).fetch_add(1, std::memory_order_release);
}

// ---- bus interface ----------------------------------------------------------

// A busy status read. Each one takes its real time on the bus; when the board
// knows when it will be ready (ready_ns, a retrace), the read sleeps until
// then, so the next one finds it ready.
uint16_t BoardDevice::busy(uint64_t ready_ns) {
    const uint32_t cost = busy_read_ns();
    if (cost == 0 && !ready_ns) return kBusyWord; // nothing owed (tests, fuzzing)
    const uint64_t now = monotonic_ns();
    owed_until_ns_ = std::max(owed_until_ns_, now) + cost;
    if (ready_ns) {
        host::sleep_until(std::max(ready_ns, owed_until_ns_));
        owed_until_ns_ = 0;
    } else if (owed_until_ns_ - now >= kBusySleepNs) {
        host::sleep_until(owed_until_ns_);
    }
    return kBusyWord;
}

uint16_t BoardDevice::status() {
    host::tick();
    Registers& r = s_->regs;
    // On the way out from a break every wait ends at once, also on a board
    // that would never be ready (its registers scribbled over meanwhile), so
    // that the program reaches its exit within moments: a running board
    // gives its answer, any other the word no command answers.
    if (options_.stop && options_.stop->ending())
        return r.power == kRunning && r.answer != kBusyWord ? r.answer : kGivenUpWord;
    if (options_.fault_busy) return busy();
    switch (r.power) {
    case kLoader:
        return r.busy_until_ns ? busy() : r.answer;
    case kRunning:
        if (r.busy_until_ns) {
            if (!fast_forward() && !dos_break_pending() && monotonic_ns() < r.busy_until_ns)
                return busy(r.busy_until_ns);
            r.busy_until_ns = 0;
        }
        return r.answer;
    default: // compatible: no command processor; hung: never ready
        return busy();
    }
}

uint16_t BoardDevice::in16(uint16_t port) {
    Registers& r = s_->regs;
    const unsigned offset = offset_of(port);
    if (offset == kPortData) return data_word_in(); // every pixel of a transfer
    switch (offset) {
    case kPortStatus:
        return status();
    case kPortParam:
        switch (r.power) {
        case kCompatible:
        case kLoader:
            return static_cast<uint16_t>(0xFF00 + r.base);
        case kRunning:
            // The running firmware answers with 'N' and its base number, and
            // leaves anything it was waiting for so that the answer shows.
            r.answer = static_cast<uint16_t>(0x4E00 + r.base);
            r.busy_until_ns = 0;
            return r.answer;
        default:
            return 0xFFFF;
        }
    default:
        return 0xFFFF;
    }
}

uint8_t BoardDevice::in8(uint16_t port) {
    const unsigned offset = offset_of(port);
    if (offset == kPortData) return data_byte_in(); // every 3-byte pixel
    switch (offset) {
    case kPortData8:
        return byte_in();
    case kPortMode:
        return static_cast<uint8_t>(s_->regs.mode_byte);
    case kPortSignature:
        return kSignature;
    default:
        return 0xFF;
    }
}

void BoardDevice::out16(uint16_t port, uint16_t value) {
    Registers& r = s_->regs;
    const unsigned offset = offset_of(port);
    if (offset == kPortData) return data_word_out(value); // every pixel of a transfer
    switch (offset) {
    case kPortWidth:
        r.reg_width = value;
        r.xfer_dirty = 1;
        break;
    case kPortStart:
        r.reg_start = value;
        if (value == 1) start_row();
        break;
    case kPortX:
        r.reg_x = value;
        r.xfer_dirty = 1;
        break;
    case kPortStatus: // Y on write
        r.reg_y = value;
        r.xfer_dirty = 1;
        break;
    case kPortCommand:
        command_word(value);
        break;
    case kPortParam:
        parameter_word(value);
        break;
    default:
        break;
    }
}

void BoardDevice::out8(uint16_t port, uint8_t value) {
    Registers& r = s_->regs;
    const unsigned offset = offset_of(port);
    if (offset == kPortData) return data_byte_out(value); // every 3-byte pixel
    switch (offset) {
    case kPortWidth: // a byte loads the width register whole
        r.reg_width = value;
        r.xfer_dirty = 1;
        break;
    case kPortData8:
        byte_out(value);
        break;
    case kPortParam:
        switch_key(value);
        break;
    case kPortMode:
        write_mode_byte(value);
        break;
    default:
        break;
    }
}

void BoardDevice::out16_block(uint16_t port, const uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData) return IoDevice::out16_block(port, memory, n);
    for (size_t i = 0; i < n; ++i)
        data_word_out(static_cast<uint16_t>(memory[2 * i] | (memory[2 * i + 1] << 8)));
}

// The data port's writes as the bus held them: runs of plain 3-byte pixels
// inside a row go straight into the frame (pixel_run), anything else one
// access at a time as out16 and out8 take it.
void BoardDevice::posted_writes(uint16_t port, const uint32_t* entries, size_t n) {
    if (offset_of(port) != kPortData) return IoDevice::posted_writes(port, entries, n);
    size_t i = 0;
    while (i < n) {
        i += pixel_run(entries + i, n - i);
        if (i == n) break;
        if (entries[i] & kPosted8)
            data_byte_out(static_cast<uint8_t>(entries[i]));
        else
            data_word_out(static_cast<uint16_t>(entries[i]));
        ++i;
    }
}

// As many of the writes as are plain 3-byte pixels of a write transfer short
// of the row's last pixel and the frame's right edge, with the transfer's
// position held in locals meanwhile; returns how many it took. It stops at
// the first write that needs more (a 4-byte pixel's second half, the row's
// end), which the caller then makes through the single-access path.
size_t BoardDevice::pixel_run(const uint32_t* entries, size_t n) {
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

// The reads of a read transfer to come, from the pixel under way to the
// first half of the row's last pixel (whose second half ends the row, and
// bumps the generation, through the single-access path), each pixel a word
// then a byte, or two words when the last whole pixel came so. None at a
// row's start, so that a row's end does not read the next row ahead for a
// transfer about to end: the row's first read brings the window.
size_t BoardDevice::prefetch_reads(uint16_t port, uint32_t* entries, size_t max) {
    const Registers& r = s_->regs;
    if (offset_of(port) != kPortData || r.power != kRunning || r.xfer != kRead || !r.xfer_open ||
        !r.xfer_width)
        return 0;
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
void BoardDevice::prefetched_reads_taken(uint16_t port, size_t n) {
    if (!n || offset_of(port) != kPortData) return;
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
bool BoardDevice::lend_write_window(uint16_t port, Window& window) {
    const Registers& r = s_->regs;
    if (offset_of(port) != kPortData || r.power != kRunning || r.xfer != kWrite || !r.xfer_open ||
        !r.xfer_width || r.transfer_mode != 0 || words_written_)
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
bool BoardDevice::lend_read_window(uint16_t port, Window& window) {
    const Registers& r = s_->regs;
    if (offset_of(port) != kPortData || r.power != kRunning || r.xfer != kRead || !r.xfer_open ||
        !r.xfer_width || words_read_)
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
void BoardDevice::window_returned(uint16_t port, size_t pixels, bool half, uint16_t latch) {
    if (offset_of(port) != kPortData) return;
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

void BoardDevice::out8_block(uint16_t port, const uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData8) return IoDevice::out8_block(port, memory, n);
    for (size_t i = 0; i < n; ++i) byte_out(memory[i]);
}

void BoardDevice::in16_block(uint16_t port, uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData) return IoDevice::in16_block(port, memory, n);
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = data_word_in();
        memory[2 * i] = static_cast<uint8_t>(w);
        memory[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
}

void BoardDevice::in8_block(uint16_t port, uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData8) return IoDevice::in8_block(port, memory, n);
    for (size_t i = 0; i < n; ++i) memory[i] = byte_in();
}

void BoardDevice::switch_key(uint8_t letter) {
    Registers& r = s_->regs;
    if (r.power != kCompatible && r.power != kLoader) {
        r.key_pos = 0;
        return;
    }
    if (r.key_pos < 3 && letter == kSwitchKey[r.key_pos]) {
        if (++r.key_pos < 3) return;
    } else {
        r.key_pos = letter == kSwitchKey[0] ? 1 : 0;
        return;
    }
    // The whole key: extended mode, the processor halted with its memory
    // cleared, ready for firmware records.
    r.key_pos = 0;
    r.power = kLoader;
    std::memset(s_->cpu_memory, 0, sizeof s_->cpu_memory);
    r.records = 0;
    r.answer = 0;
    r.busy_until_ns = 0;
    r.cmd_open = 0;
    r.xfer = kNoTransfer;
    bump();
}

void BoardDevice::write_mode_byte(uint8_t value) {
    Registers& r = s_->regs;
    uint8_t old = static_cast<uint8_t>(r.mode_byte);
    r.mode_byte = value;
    if (r.power == kLoader && value == static_cast<uint8_t>(~old)) {
        // The halted board is handed back: compatible mode at its own base.
        r.power = kCompatible;
        r.key_pos = 0;
        r.busy_until_ns = 0;
        r.moved = 0;
        r.base = static_cast<uint16_t>(options_.jumper_base & 0x0F);
        attach();
        bump();
    }
}

// ---- command channel -----------------------------------------------------------

void BoardDevice::command_word(uint16_t word) {
    Registers& r = s_->regs;
    if (r.power != kLoader && r.power != kRunning) return;
    // A command word always starts afresh, whatever was under way.
    r.cmd_open = 0;
    r.cmd_word = word;
    r.cmd_have = 0;
    if (r.power == kLoader && word == kCmdLoad) {
        // The loader's record command takes its address and count from the
        // buffer row, not from the parameter port.
        loader_command(word);
        return;
    }
    if (r.power == kLoader && word != kCmdRun && word != kCmdCompatible) {
        // The loader knows only its own commands: anything else stops it
        // until the next switch-on key.
        r.busy_until_ns = UINT64_MAX;
        return;
    }
    if ((word >> 8) == 0) {
        execute();
        return;
    }
    r.cmd_open = 1;
}

void BoardDevice::parameter_word(uint16_t word) {
    Registers& r = s_->regs;
    if ((r.power != kLoader && r.power != kRunning) || !r.cmd_open) return;
    if (r.cmd_have < 255) r.params[r.cmd_have++] = word;
    if (r.cmd_have >= (r.cmd_word >> 8)) {
        r.cmd_open = 0;
        execute();
    }
}

void BoardDevice::execute() {
    Registers& r = s_->regs;
    if (r.power == kLoader)
        loader_command(r.cmd_word);
    else if (r.power == kRunning)
        running_command(r.cmd_word, r.params);
}

void BoardDevice::trace_command(uint16_t word, const uint16_t* p, int n) const {
    if (!trace_enabled()) return;
    char line[16 + 5 * 255];
    int len = snprintf(line, sizeof line, "cmd %04x", word);
    for (int i = 0; i < n; ++i) len += snprintf(line + len, sizeof line - len, " %04x", p[i]);
    trace_line("%s", line);
}

void BoardDevice::loader_command(uint16_t word) {
    Registers& r = s_->regs;
    switch (word) {
    case kCmdLoad: {
        uint16_t address = s_->buffer_words[kLoaderRow - kFirstBufferRow][0];
        uint16_t count = s_->buffer_words[kLoaderRow - kFirstBufferRow][1];
        uint16_t taken = std::min<uint16_t>(count, kBufferCells);
        const uint8_t* data = s_->buffer_bytes[kLoaderRow - kFirstBufferRow];
        for (uint16_t i = 0; i < taken; ++i)
            s_->cpu_memory[static_cast<uint16_t>(address + i)] = data[i];
        ++r.records;
        r.answer = 0;
        uint16_t p[2] = {address, count};
        trace_command(word, p, 2);
        bump();
        break;
    }
    case kCmdRun:
        trace_command(word, nullptr, 0);
        if (fnv1a(s_->cpu_memory, sizeof s_->cpu_memory) == kFirmwareChecksum) {
            start_firmware();
        } else {
            // The processor runs into whatever it was given and never comes
            // back to the bus.
            r.power = kHung;
            bump();
        }
        break;
    case kCmdCompatible: // already halted
        trace_command(word, nullptr, 0);
        r.answer = 0;
        break;
    default:
        break;
    }
}

void BoardDevice::start_firmware() {
    Registers& r = s_->regs;
    r.power = kRunning;
    ++r.starts;
    firmware_defaults(r);
    std::memset(s_->patterns, 0, sizeof s_->patterns);
    r.answer = 0;
    r.busy_until_ns = 0;
    bump();
}

void BoardDevice::stop_firmware() {
    Registers& r = s_->regs;
    r.power = kLoader;
    r.xfer = kNoTransfer;
    r.xfer_open = 0;
    r.cmd_open = 0;
    r.move_pending = 0;
    r.pattern_open = 0;
    r.busy_until_ns = 0;
    r.answer = 0;
}

void BoardDevice::move_to(int base) {
    Registers& r = s_->regs;
    r.base = static_cast<uint16_t>(base & 0x0F);
    r.moved = 1;
    attach();
}

bool BoardDevice::retrace_paced() const {
    if (fast_forward()) return false;
    switch (options_.timing) {
    case Timing::Instant:
        return false;
    case Timing::Retrace:
        return true;
    case Timing::Auto:
        break;
    }
    return monitor_shown(*s_, monotonic_ns());
}

void BoardDevice::wait_for_retrace() {
    if (!retrace_paced() || dos_break_pending()) return;
    uint64_t now = monotonic_ns();
    s_->regs.busy_until_ns = (now / kRetraceNs + 1) * kRetraceNs;
}

void BoardDevice::running_command(uint16_t word, const uint16_t* p) {
    Registers& r = s_->regs;
    uint16_t answer = 0;
    bool display_change = false;
    int w = frame_width(r);
    int h = frame_rows(r);
    switch (word) {
    case kCmdCompatible:
        trace_command(word, p, 0);
        stop_firmware();
        bump();
        return;
    case kCmdMove: // move, in two steps: the new base, then 0x4348 to confirm it
        if (p[0] == kMoveConfirm && r.move_pending) {
            r.move_pending = 0;
            trace_command(word, p, 1);
            move_to(r.move_base);
            r.answer = 'T';
            bump();
            return;
        }
        if ((p[0] & 0xF0FF) == 0x00D0) {
            r.move_pending = 1;
            r.move_base = static_cast<uint16_t>(p[0] >> 8);
            answer = 'T';
        } else {
            r.move_pending = 0;
        }
        break;
    case kCmdDisplay:
        if (p[0] <= 3) r.display_mode = p[0];
        display_change = true;
        break;
    case kCmdPattern:
        if (p[0] == 0) {
            end_transfer();
            r.pattern_open = 1;
            answer = kPatternRow;
        } else if (p[0] == kPatternClose && r.pattern_open) {
            const uint8_t* row = s_->buffer_bytes[kPatternRow - kFirstBufferRow];
            int slot = row[0] & 0x0F;
            std::memcpy(s_->patterns[slot], row + 16, kPatternBytes);
            r.pattern_attr[slot] = static_cast<uint16_t>(row[2] << 8 | row[1]);
            r.pattern_open = 0;
        }
        break;
    case kCmdTransferMode:
        if (p[0] <= 2) r.transfer_mode = p[0];
        break;
    case kCmdTransfer:
        begin_transfer(p[0]);
        break;
    case kCmdFrame:
        if (p[0] <= kMaxWidthCode) {
            r.width_code = p[0];
            w = frame_width(r);
            int max = max_rows_for_width(w);
            int rows = p[1] == 0xFFFF ? max : std::clamp(p[1] / 8 * 8, 8, max);
            r.frame_rows = static_cast<uint16_t>(rows);
            r.origin_x = static_cast<uint16_t>(r.origin_x % w);
            r.origin_y = static_cast<uint16_t>(r.origin_y % rows);
        }
        answer = static_cast<uint16_t>(frame_rows(r));
        break;
    case kCmdOrigin:
        r.origin_x = static_cast<uint16_t>(p[0] % w);
        r.origin_y = static_cast<uint16_t>(p[1] % h);
        display_change = true;
        break;
    case kCmdZoom:
        if (p[0] < kZoomCodes) r.zoom_x = p[0];
        if (p[1] < kZoomCodes) r.zoom_y = p[1];
        display_change = true;
        break;
    case kCmdCursorPos:
        r.cursor_x = p[0];
        r.cursor_y = p[1];
        display_change = true;
        break;
    case kCmdCursor: {
        int mode = p[0] >> 8;
        r.cursor_mode = static_cast<uint16_t>(mode <= 3 ? mode : 0);
        r.cursor_slot = p[0] & 0x0F;
        r.pattern_attr[r.cursor_slot] = p[1];
        display_change = true;
        break;
    }
    case kCmdView: {
        int x0 = as_signed(p[0]), y0 = as_signed(p[1]), x1 = as_signed(p[2]), y1 = as_signed(p[3]);
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        r.view[0] = static_cast<int16_t>(std::clamp(x0, 0, kScreenWidth - 1));
        r.view[1] = static_cast<int16_t>(std::clamp(y0, 0, kScreenHeight - 1));
        r.view[2] = static_cast<int16_t>(std::clamp(x1, 0, kScreenWidth - 1));
        r.view[3] = static_cast<int16_t>(std::clamp(y1, 0, kScreenHeight - 1));
        display_change = true;
        break;
    }
    case kCmdWindow: {
        int16_t x0 = as_signed(p[0]), y0 = as_signed(p[1]), x1 = as_signed(p[2]),
                y1 = as_signed(p[3]);
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        r.window[0] = x0;
        r.window[1] = y0;
        r.window[2] = x1;
        r.window[3] = y1;
        break;
    }
    case kCmdFill:
        fill(p);
        break;
    default: // not a command of this firmware: its parameters are gone, nothing else
        return;
    }
    trace_command(word, p, word >> 8);
    r.answer = answer;
    if (display_change) wait_for_retrace();
    bump();
}

void BoardDevice::fill(const uint16_t* p) {
    const Registers& r = s_->regs;
    int w = frame_width(r), h = frame_rows(r);
    int x0 = as_signed(p[0]), y0 = as_signed(p[1]), x1 = as_signed(p[2]), y1 = as_signed(p[3]);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    x0 = std::max({x0, static_cast<int>(r.window[0]), 0});
    y0 = std::max({y0, static_cast<int>(r.window[1]), 0});
    x1 = std::min({x1, static_cast<int>(r.window[2]), w - 1});
    y1 = std::min({y1, static_cast<int>(r.window[3]), h - 1});
    if (x0 > x1 || y0 > y1) return;
    uint8_t c[3] = {static_cast<uint8_t>(p[4]), static_cast<uint8_t>(p[5]),
                    static_cast<uint8_t>(p[6])};
    // The first row pixel by pixel (a grey one at once), the others copies
    // of it.
    const size_t bytes = 3 * static_cast<size_t>(x1 - x0 + 1);
    uint8_t* first = s_->frame_rgb + 3 * (static_cast<size_t>(y0) * w + x0);
    if (c[0] == c[1] && c[1] == c[2]) {
        std::memset(first, c[0], bytes);
    } else {
        for (size_t i = 0; i < bytes; i += 3) {
            first[i] = c[0];
            first[i + 1] = c[1];
            first[i + 2] = c[2];
        }
    }
    for (int y = y0 + 1; y <= y1; ++y)
        std::memcpy(first + 3 * static_cast<size_t>(y - y0) * w, first, bytes);
}

// ---- pixel transfers ---------------------------------------------------------

void BoardDevice::begin_transfer(uint16_t value) {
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
        end_transfer();
        return;
    default:
        return;
    }
    end_transfer();
    r.xfer = kind;
    r.xfer_latched = 0;
    r.xfer_dirty = 1;
}

void BoardDevice::end_transfer() {
    Registers& r = s_->regs;
    r.xfer = kNoTransfer;
    r.xfer_open = 0;
    r.xfer_latched = 0;
    r.xfer_phase = 0;
}

void BoardDevice::reshape() {
    const Registers& r = s_->regs;
    shape_.width_code = r.width_code;
    shape_.rows_reg = r.frame_rows;
    shape_.w = frame_width(r);
    shape_.h = frame_rows(r);
}

void BoardDevice::start_row() {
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

inline bool BoardDevice::pixel_due() const {
    const Registers& r = s_->regs;
    return r.power == kRunning && r.xfer_open && r.xfer_width;
}

// The pixel functions below run once or twice for every pixel of a transfer
// and are kept inline in the port handlers. They read what they need into
// locals before the frame is written, since a byte store may alias anything.

// Where the next pixel lies in the frame; the position is first put back
// inside the frame, should the frame have shrunk under the transfer.
inline uint32_t BoardDevice::pixel_index() {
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
inline bool BoardDevice::step_pixel() {
    Registers& r = s_->regs;
    const int w = shape().w;
    const uint16_t fx = static_cast<uint16_t>(r.xfer_fx + 1);
    r.xfer_fx = fx >= w ? 0 : fx;
    const uint16_t col = static_cast<uint16_t>(r.xfer_col + 1);
    r.xfer_col = col;
    return col >= r.xfer_width;
}

inline void BoardDevice::advance_pixel() {
    if (step_pixel()) next_row();
}

// The row is done: on to the next one, from the same column.
void BoardDevice::next_row() {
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
    bump();
}

// Any pixel written, in every transfer mode and wherever it falls; kept out
// of line so that the port handlers' common case stays small.
[[gnu::noinline]] void BoardDevice::commit_pixel(uint8_t red, uint8_t green, uint8_t blue,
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

uint8_t* BoardDevice::buffer_byte(bool) {
    const Registers& r = s_->regs;
    int row = r.reg_y - kFirstBufferRow;
    if (row < 0 || row >= kBufferRows || r.reg_x >= kBufferCells) return nullptr;
    return &s_->buffer_bytes[row][r.reg_x];
}

uint16_t* BoardDevice::buffer_word(bool) {
    const Registers& r = s_->regs;
    int row = r.reg_y - kFirstBufferRow;
    if (row < 0 || row >= kBufferRows || r.reg_x >= kBufferCells) return nullptr;
    return &s_->buffer_words[row][r.reg_x];
}

inline void BoardDevice::data_word_out(uint16_t word) {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        if (uint16_t* cell = buffer_word(true)) *cell = word;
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

inline void BoardDevice::data_byte_out(uint8_t byte) {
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

inline uint16_t BoardDevice::data_word_in() {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        const uint16_t* cell = buffer_word(false);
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

inline uint8_t BoardDevice::data_byte_in() {
    Registers& r = s_->regs;
    if (r.power != kRunning || r.xfer != kRead || !pixel_due() || r.xfer_phase != 2) return 0xFF;
    uint8_t b = s_->frame_rgb[3 * static_cast<size_t>(pixel_index()) + 2];
    r.xfer_phase = 0;
    words_read_ = false;
    advance_pixel();
    return b;
}

inline void BoardDevice::byte_out(uint8_t byte) {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        if (uint8_t* cell = buffer_byte(true)) *cell = byte;
        return;
    }
    if (r.xfer != kByteWrite || !pixel_due()) return;
    commit_pixel(byte, byte, byte, nullptr);
}

inline uint8_t BoardDevice::byte_in() {
    Registers& r = s_->regs;
    if (r.xfer == kNoTransfer || r.power != kRunning) {
        const uint8_t* cell = buffer_byte(false);
        return cell ? *cell : 0xFF;
    }
    if (r.xfer != kByteRead || !pixel_due()) return 0;
    const uint8_t* px = s_->frame_rgb + 3 * static_cast<size_t>(pixel_index());
    uint8_t v = luma(px[0], px[1], px[2]);
    advance_pixel();
    return v;
}

} // namespace pc98::veldra
