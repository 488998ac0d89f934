// The processor's loader and the running firmware's command processor, on
// the board's state. The processor's program is not executed: a firmware
// image is recognised by the checksum of the processor memory and its
// behaviour is built in here.
#include "machine/veldra/command_processor.h"

#include "machine/host/clock.h"
#include "machine/pump.h"
#include "machine/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pc98::veldra {

namespace {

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

} // namespace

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

CommandProcessor::CommandProcessor(BoardState* state, PixelTransfer& transfer, Timing timing,
                                   Trace* trace, const Pump& pump, std::function<void()> moved)
    : s_(state), transfer_(transfer), timing_(timing), trace_(trace), pump_(pump),
      moved_(std::move(moved)) {}

void CommandProcessor::command_word(uint16_t word) {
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

void CommandProcessor::parameter_word(uint16_t word) {
    Registers& r = s_->regs;
    if ((r.power != kLoader && r.power != kRunning) || !r.cmd_open) return;
    if (r.cmd_have < 255) r.params[r.cmd_have++] = word;
    if (r.cmd_have >= (r.cmd_word >> 8)) {
        r.cmd_open = 0;
        execute();
    }
}

void CommandProcessor::execute() {
    Registers& r = s_->regs;
    if (r.power == kLoader)
        loader_command(r.cmd_word);
    else if (r.power == kRunning)
        running_command(r.cmd_word, r.params);
}

void CommandProcessor::trace_command(uint16_t word, const uint16_t* p, int n) const {
    if (!trace_ || !trace_->enabled()) return;
    char line[16 + 5 * 255];
    int len = snprintf(line, sizeof line, "cmd %04x", word);
    for (int i = 0; i < n; ++i) len += snprintf(line + len, sizeof line - len, " %04x", p[i]);
    trace_->line("%s", line);
}

void CommandProcessor::loader_command(uint16_t word) {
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
        bump_generation(*s_);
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
            bump_generation(*s_);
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

void CommandProcessor::start_firmware() {
    Registers& r = s_->regs;
    r.power = kRunning;
    ++r.starts;
    firmware_defaults(r);
    std::memset(s_->patterns, 0, sizeof s_->patterns);
    r.answer = 0;
    r.busy_until_ns = 0;
    bump_generation(*s_);
}

void CommandProcessor::stop_firmware() {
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

void CommandProcessor::move_to(int base) {
    Registers& r = s_->regs;
    r.base = static_cast<uint16_t>(base & 0x0F);
    r.moved = 1;
    moved_();
}

bool CommandProcessor::retrace_paced() const {
    if (pump_.fast_forward()) return false;
    switch (timing_) {
    case Timing::Instant:
        return false;
    case Timing::Retrace:
        return true;
    case Timing::Auto:
        break;
    }
    return monitor_shown(*s_, monotonic_ns());
}

void CommandProcessor::wait_for_retrace() {
    if (!retrace_paced()) return;
    uint64_t now = monotonic_ns();
    s_->regs.busy_until_ns = (now / kRetraceNs + 1) * kRetraceNs;
}

void CommandProcessor::running_command(uint16_t word, const uint16_t* p) {
    Registers& r = s_->regs;
    uint16_t answer = 0;
    bool display_change = false;
    int w = frame_width(r);
    int h = frame_rows(r);
    switch (word) {
    case kCmdCompatible:
        trace_command(word, p, 0);
        stop_firmware();
        bump_generation(*s_);
        return;
    case kCmdMove: // move, in two steps: the new base, then 0x4348 to confirm it
        if (p[0] == kMoveConfirm && r.move_pending) {
            r.move_pending = 0;
            trace_command(word, p, 1);
            move_to(r.move_base);
            r.answer = 'T';
            bump_generation(*s_);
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
            transfer_.end();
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
        transfer_.begin(p[0]);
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
    bump_generation(*s_);
}

void CommandProcessor::fill(const uint16_t* p) {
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

} // namespace pc98::veldra
