// The VELDRA board's whole state as it lies in its state file: a header, the
// registers of the bus interface and of the firmware, the command and
// transfer sequencers, the board processor's 64 KiB memory, the cursor
// patterns, the off-screen buffer rows and the frame memory. The layout is
// plain data so that the file can be mapped and read by other processes.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pc98::veldra {

// The frame memory holds 517,120 pixels (640 x 808). A frame of width w gets
// the largest multiple of 8 rows that fits.
constexpr uint32_t kFramePixels = 517120;
constexpr int kMinWidthCode = 0;  // 256 pixels
constexpr int kMaxWidthCode = 14; // 2048 pixels

// Off-screen buffer rows 808 to 815 sit beside the frame memory: 808 takes
// firmware records, 809 cursor patterns.
constexpr int kFirstBufferRow = 808;
constexpr int kBufferRows = 8;
constexpr int kBufferCells = 2048;
constexpr uint16_t kLoaderRow = 808;
constexpr uint16_t kPatternRow = 809;

constexpr int kPatternSlots = 16;
constexpr int kPatternBytes = 256; // 32 rows of 8 bytes, 4 pixels a byte
constexpr int kPatternSize = 32;

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 400;

constexpr uint32_t kCpuMemory = 65536;
// FNV-1a 32 of the processor memory holding exactly the board's firmware
// (every record of the firmware image loaded into cleared memory).
constexpr uint32_t kFirmwareChecksum = 0xc81e7ea7u;

constexpr uint32_t kLayoutVersion = 1;
constexpr char kMagic[8] = {'V', 'E', 'L', 'D', 'R', 'A', '9', '8'};

// The board as a whole.
enum Power : uint16_t {
    kCompatible = 0, // a plain display adapter; the command processor is off
    kLoader = 1,     // extended mode, processor halted: firmware records are taken
    kRunning = 2,    // the firmware runs and takes commands
    kHung = 3,       // started on something that is not its firmware: busy for good
};

// What the data ports are doing.
enum Transfer : uint16_t {
    kNoTransfer = 0,
    kRead = 1,      // formats 0 and 1 on the data port
    kWrite = 2,     // formats 0 and 1 on the data port
    kByteRead = 3,  // format 2 on the byte port
    kByteWrite = 4, // format 2 on the byte port
};

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint64_t file_size;
    // Bumped on every change of what the board shows or reports.
    uint64_t generation;
    // CLOCK_MONOTONIC nanoseconds at which a monitor last said it shows the
    // board (0: never).
    uint64_t monitor_beat_ns;
    uint64_t reserved[4];
};

struct Registers {
    // Bus interface.
    uint16_t power;     // Power
    uint16_t base;      // base number k: ports 0x00D0 + 0x100 k
    uint16_t moved;     // 1 while the board answers at a base it was moved to
    uint16_t mode_byte; // the byte at +0x1E (low 8 bits)
    uint16_t key_pos;   // letters of the switch-on key matched so far
    uint16_t answer;    // the status word while ready
    uint16_t reg_width, reg_start, reg_x, reg_y;
    uint16_t pad0[6];
    uint64_t busy_until_ns; // CLOCK_MONOTONIC; busy until then (0: not)
    uint32_t records;       // firmware records taken since the last switch-on
    uint32_t starts;        // firmware starts since power-on

    // Command sequencer.
    uint16_t cmd_word;
    uint16_t cmd_have; // parameter words received
    uint16_t cmd_open; // 1 while parameters are awaited
    uint16_t move_pending;
    uint16_t move_base; // base number named by the first step of a move
    uint16_t pattern_open;
    uint16_t params[255];
    uint16_t pad1;

    // Firmware registers.
    uint16_t display_mode;
    uint16_t width_code;
    uint16_t frame_rows;
    uint16_t origin_x, origin_y;
    uint16_t zoom_x, zoom_y; // zoom codes 0-5
    int16_t view[4];         // screen x0, y0, x1, y1
    int16_t window[4];       // frame x0, y0, x1, y1
    uint16_t cursor_x, cursor_y;
    uint16_t cursor_mode, cursor_slot;
    uint16_t transfer_mode;
    uint16_t pattern_attr[kPatternSlots];
    uint16_t pad2[7];

    // Transfer sequencer.
    uint16_t xfer;         // Transfer
    uint16_t xfer_latched; // the start position has been taken
    uint16_t xfer_dirty;   // X, Y or width written since
    uint16_t xfer_open;    // a row is under way
    uint16_t xfer_x0, xfer_width;
    uint16_t xfer_fx, xfer_fy; // frame position of the next pixel
    uint16_t xfer_col;         // pixels done in this row
    uint16_t xfer_phase;       // 0: a pixel begins; 2: its second half is due
    uint8_t xfer_latch[4];
    uint32_t xfer_rows; // rows finished since the start position was taken
};

struct alignas(4096) BoardState {
    Header header;
    Registers regs;
    alignas(4096) uint8_t cpu_memory[kCpuMemory];
    alignas(4096) uint8_t patterns[kPatternSlots][kPatternBytes];
    alignas(4096) uint8_t buffer_bytes[kBufferRows][kBufferCells];
    uint16_t buffer_words[kBufferRows][kBufferCells];
    // Pixels in frame order, bytes 0, 1, 2 (red, green, blue) of each.
    alignas(4096) uint8_t frame_rgb[kFramePixels * 3];
    // The fourth byte of each pixel, which only 4-byte transfers carry.
    alignas(4096) uint8_t frame_extra[kFramePixels];
};

constexpr size_t kStateSize = sizeof(BoardState);

// The frame's shape as the registers give it, always inside the memory.
inline int width_of_code(int code) {
    if (code < kMinWidthCode || code > kMaxWidthCode) code = 3;
    return (code + 2) * 128;
}
inline int max_rows_for_width(int width) {
    return static_cast<int>(kFramePixels / width) / 8 * 8;
}
inline int frame_width(const Registers& r) {
    return width_of_code(r.width_code);
}
inline int frame_rows(const Registers& r) {
    int max = max_rows_for_width(frame_width(r));
    int rows = r.frame_rows;
    if (rows < 8) return 8;
    return rows > max ? max : rows;
}

// The zoom codes 0-5 of the zoom command, one axis each: the screen pixels a
// frame pixel covers (mag), or the frame pixels a screen pixel averages
// (span). Code 2 is 1:1; an unknown code shows 1:1 too.
struct ZoomStep {
    int factor; // as `veldra status` says it: 8, 4, 2, 1, -2 (1/2), -4 (1/4)
    int mag, span;
};
constexpr ZoomStep kZoomSteps[6] = {{-4, 1, 4}, {-2, 1, 2}, {1, 1, 1},
                                    {2, 2, 1},  {4, 4, 1},  {8, 8, 1}};
constexpr uint16_t kZoomCodes = 6;
inline const ZoomStep& zoom_step(uint16_t code) {
    return kZoomSteps[code < kZoomCodes ? code : 2];
}

// Grey level of a colour; a grey pixel (v, v, v) gives v back.
inline uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
}

// The header's counters are shared with other processes through the mapped
// file: they are read and written whole with the compilers' atomic builtins
// (GCC and clang alike; the page's C++ library has no std::atomic_ref).

// A monitor that announced itself within this time counts as showing the board.
constexpr uint64_t kMonitorFreshNs = 500'000'000;

// Whether a monitor shows the board at monotonic time now_ns: its last
// announcement is fresh (and not from a clock ahead of this one).
inline bool monitor_shown(const BoardState& s, uint64_t now_ns) {
    const uint64_t beat = __atomic_load_n(&s.header.monitor_beat_ns, __ATOMIC_RELAXED);
    return beat && beat <= now_ns + kMonitorFreshNs &&
           now_ns - std::min(beat, now_ns) < kMonitorFreshNs;
}

// Every change the board makes to what it shows or holds moves the
// generation on, for those who watch the state file.
inline void bump_generation(BoardState& s) {
    __atomic_fetch_add(&s.header.generation, 1, __ATOMIC_RELEASE);
}

inline uint64_t load_generation(const BoardState& s) {
    return __atomic_load_n(&s.header.generation, __ATOMIC_ACQUIRE);
}

} // namespace pc98::veldra
