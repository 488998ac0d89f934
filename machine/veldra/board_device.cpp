// The VELDRA board on the I/O bus: its 32 ports (identification, signature,
// mode byte, switch-on key), the status word with the busy time of the real
// bus and the retrace pacing (both skipped, not slept, while the program is
// on its way out from a break, so that a paced run reaches the DOS call that
// takes the break at once with the same answers), and the ports' words
// handed to the command processor (command_processor.h) and the pixel
// transfer (pixel_transfer.h). The picture itself is made by render.cpp.
#include "machine/veldra/board_device.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace pc98::veldra {

namespace {

constexpr uint16_t kBusyWord = 0xFFFF; // the status while busy
// The status reads of a board busy for good, as the bus reads them ahead.
const auto kAllBusy = [] {
    std::array<uint32_t, 4096> all{};
    all.fill(kBusyWord);
    return all;
}();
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

constexpr uint8_t kSignature = 'E';
constexpr uint8_t kSwitchKey[3] = {'E', 'N', 'H'};

// A port's place in the board's 32-port block. Every base 0x00D0 + 0x100 k
// has the same low five bits, so the offset does not depend on which base
// the board answers at.
unsigned offset_of(uint16_t port) {
    return (port - 0x00D0u) & 0x1Fu;
}

} // namespace

void power_on_registers(BoardState& s, int base) {
    s.regs = Registers{};
    s.regs.power = kCompatible;
    s.regs.base = static_cast<uint16_t>(base & 0x0F);
    firmware_defaults(s.regs);
}

BoardDevice::BoardDevice(BoardState* state, IoBus& bus, const DeviceOptions& options)
    : s_(state), bus_(bus), options_(options), pump_(options.pump ? *options.pump : own_pump_),
      transfer_(state),
      commands_(state, transfer_, options.timing, options.trace, pump_, [this] { attach(); }) {}

BoardDevice::~BoardDevice() {
    if (attached_) bus_.detach(this);
}

void BoardDevice::attach() {
    if (attached_) bus_.detach(this);
    s_->regs.base &= 0x0F;
    bus_.attach(io_base(), 32, this);
    // The pixel stream on the data port goes straight into and out of the
    // frame through the windows the board lends (lend_write_window,
    // lend_read_window); what a window does not take is taken in batches
    // (posted_writes) and read ahead (prefetch_reads).
    bus_.post_writes(static_cast<uint16_t>(io_base() + kPortData), this);
    bus_.prefetch_reads(static_cast<uint16_t>(io_base() + kPortData), this);
    status_read_ahead_ = false;
    attached_ = true;
}

// ---- bus interface ----------------------------------------------------------

// A busy status read. Each one takes its real time on the bus; when the board
// knows when it will be ready (ready_ns, a retrace), the read sleeps until
// then, so the next one finds it ready. While the program is on its way out
// from a break the read takes no host time at all: it answers the same, and
// the time it owed is skipped rather than slept.
uint16_t BoardDevice::busy(uint64_t ready_ns) {
    if (options_.stop && options_.stop->ending()) {
        owed_until_ns_ = 0;
        return kBusyWord;
    }
    const uint32_t cost = options_.busy_read_ns;
    if (cost == 0 && !ready_ns) return kBusyWord; // nothing owed (tests, fuzzing)
    const uint64_t now = monotonic_ns();
    owed_until_ns_ = std::max(owed_until_ns_, now) + cost;
    if (ready_ns) {
        pump_.sleep_until(std::max(ready_ns, owed_until_ns_));
        owed_until_ns_ = 0;
    } else if (owed_until_ns_ - now >= kBusySleepNs) {
        pump_.sleep_until(owed_until_ns_);
    }
    return kBusyWord;
}

// Whether the status is busy for good, whatever the time: only a write to
// the board (or a switch-on of another process's) can change it.
bool BoardDevice::busy_whatever_the_time() const {
    const Registers& r = s_->regs;
    if (options_.fault_busy) return true;
    switch (r.power) {
    case kLoader:
        return r.busy_until_ns != 0;
    case kRunning:
        return false;
    default:
        return true;
    }
}

// On the way out from a break the driver's waits on a board that stays busy
// run out their full count of reads, with no host time between them. The
// bus reads the status ahead then (prefetch_reads), so that each of those
// reads is a load; the pixel reads get the read-ahead back afterwards.
void BoardDevice::read_status_ahead(uint16_t port, bool ending) {
    if (ending == status_read_ahead_ || bus_.traced()) return;
    status_read_ahead_ = ending;
    bus_.prefetch_reads(ending ? port : static_cast<uint16_t>(io_base() + kPortData), this);
}

uint16_t BoardDevice::status(uint16_t port) {
    pump_.tick();
    Registers& r = s_->regs;
    read_status_ahead(port, options_.stop && options_.stop->ending());
    if (options_.fault_busy) return busy();
    switch (r.power) {
    case kLoader:
        return r.busy_until_ns ? busy() : r.answer;
    case kRunning:
        if (r.busy_until_ns) {
            if (!pump_.fast_forward() && monotonic_ns() < r.busy_until_ns) {
                busy(r.busy_until_ns);
                // The read owed the time up to the board's deadline. A break
                // skips that time instead of sleeping it (also what was left
                // of a sleep it cut short), so the deadline has passed for
                // the board all the same and the next read finds it ready,
                // as after the sleep.
                if (options_.stop && options_.stop->ending()) r.busy_until_ns = 0;
                return kBusyWord;
            }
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
    if (offset == kPortData) return transfer_.word_in(); // every pixel of a transfer
    switch (offset) {
    case kPortStatus:
        return status(port);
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
    if (offset == kPortData) return transfer_.byte_in(); // every 3-byte pixel
    switch (offset) {
    case kPortData8:
        return transfer_.grey_in();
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
    if (offset == kPortData) return transfer_.word_out(value); // every pixel of a transfer
    switch (offset) {
    case kPortWidth:
        r.reg_width = value;
        r.xfer_dirty = 1;
        break;
    case kPortStart:
        r.reg_start = value;
        if (value == 1) transfer_.start_row();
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
        commands_.command_word(value);
        break;
    case kPortParam:
        commands_.parameter_word(value);
        break;
    default:
        break;
    }
}

void BoardDevice::out8(uint16_t port, uint8_t value) {
    Registers& r = s_->regs;
    const unsigned offset = offset_of(port);
    if (offset == kPortData) return transfer_.byte_out(value); // every 3-byte pixel
    switch (offset) {
    case kPortWidth: // a byte loads the width register whole
        r.reg_width = value;
        r.xfer_dirty = 1;
        break;
    case kPortData8:
        transfer_.grey_out(value);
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
        transfer_.word_out(static_cast<uint16_t>(memory[2 * i] | (memory[2 * i + 1] << 8)));
}

// The data port's writes as the bus held them: runs of plain 3-byte pixels
// inside a row go straight into the frame (PixelTransfer::run), anything else one
// access at a time as out16 and out8 take it.
void BoardDevice::posted_writes(uint16_t port, const uint32_t* entries, size_t n) {
    if (offset_of(port) != kPortData) return IoDevice::posted_writes(port, entries, n);
    size_t i = 0;
    while (i < n) {
        i += transfer_.run(entries + i, n - i);
        if (i == n) break;
        if (entries[i] & kPosted8)
            transfer_.byte_out(static_cast<uint8_t>(entries[i]));
        else
            transfer_.word_out(static_cast<uint16_t>(entries[i]));
        ++i;
    }
}

size_t BoardDevice::prefetch_reads(uint16_t port, uint32_t* entries, size_t max) {
    switch (offset_of(port)) {
    case kPortData:
        return transfer_.prefetch(entries, max);
    case kPortStatus:
        // Busy for good and no host time owed: the reads to come are all
        // busy, and taking them changes nothing.
        if (!status_read_ahead_ || !options_.stop || !options_.stop->ending() ||
            !busy_whatever_the_time())
            return 0;
        max = std::min(max, std::size(kAllBusy));
        std::memcpy(entries, kAllBusy.data(), max * sizeof *entries);
        return max;
    default:
        return 0;
    }
}

void BoardDevice::prefetched_reads_taken(uint16_t port, size_t n) {
    if (offset_of(port) == kPortData) transfer_.prefetched_taken(n);
}

bool BoardDevice::lend_write_window(uint16_t port, Window& window) {
    return offset_of(port) == kPortData && transfer_.lend_write_window(window);
}

bool BoardDevice::lend_read_window(uint16_t port, Window& window) {
    return offset_of(port) == kPortData && transfer_.lend_read_window(window);
}

void BoardDevice::window_returned(uint16_t port, size_t pixels, bool half, uint16_t latch) {
    if (offset_of(port) == kPortData) transfer_.window_returned(pixels, half, latch);
}

void BoardDevice::out8_block(uint16_t port, const uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData8) return IoDevice::out8_block(port, memory, n);
    for (size_t i = 0; i < n; ++i) transfer_.grey_out(memory[i]);
}

void BoardDevice::in16_block(uint16_t port, uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData) return IoDevice::in16_block(port, memory, n);
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = transfer_.word_in();
        memory[2 * i] = static_cast<uint8_t>(w);
        memory[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
}

void BoardDevice::in8_block(uint16_t port, uint8_t* memory, size_t n) {
    if (offset_of(port) != kPortData8) return IoDevice::in8_block(port, memory, n);
    for (size_t i = 0; i < n; ++i) memory[i] = transfer_.grey_in();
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
    bump_generation(*s_);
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
        bump_generation(*s_);
    }
}

} // namespace pc98::veldra
