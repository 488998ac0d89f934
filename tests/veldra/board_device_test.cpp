// The board through its raw ports: identification, the switch-on key, the
// loader and the firmware check, the command channel, status and timing.
#include "board_rig.h"

#include "machine/dos.h"
#include "machine/pump.h"
#include "machine/testing.h"
#include "machine/trace.h"
#include "machine/veldra/board_device.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

using namespace pc98::veldra;
using rig::Board;

// The switch-on writes a driver makes, then the firmware image record by
// record, through the raw ports.
void switch_on(int base) {
    uint16_t b = Board::port(base, 0);
    uint8_t mode = brd_in8(b + 0x1E);
    brd_out8(b + 0x1E, mode);
    brd_out16(b + 0x04, 400);
    brd_out16(b + 0x06, 400);
    for (char c : {'E', 'N', 'H'}) brd_out8(b + 0x0E, static_cast<uint8_t>(c));
}

void load_image(int base, const uint8_t* image, size_t length) {
    uint16_t b = Board::port(base, 0);
    size_t i = 0;
    while (i + 3 <= length) {
        uint8_t count = image[i];
        uint16_t address = static_cast<uint16_t>(image[i + 1] << 8 | image[i + 2]);
        i += 3;
        brd_out16(b + 0x06, 808);
        for (uint8_t k = 0; k < count; ++k) {
            brd_out16(b + 0x04, k);
            brd_out8(b + 0x0B, image[i + k]);
        }
        brd_out16(b + 0x04, 0);
        brd_out16(b + 0x08, address);
        brd_out16(b + 0x04, 1);
        brd_out16(b + 0x08, count);
        brd_out16(b + 0x0C, 0x02FF);
        i += count;
    }
}

void start_running(int base) {
    switch_on(base);
    load_image(base, brd_firmware_image, BRD_FIRMWARE_SIZE);
    brd_out16(Board::port(base, 0x0C), 0x00FE);
}

void command(int base, uint16_t word, std::initializer_list<uint16_t> params) {
    brd_out16(Board::port(base, 0x0C), word);
    for (uint16_t p : params) brd_out16(Board::port(base, 0x0E), p);
}

struct Ports : Board {
    // The board afresh, in a new state file, running its firmware.
    void fresh_running_board() {
        pc98::testing::remove_board();
        std::filesystem::remove(path);
        install();
        start_running(0);
    }
};

// Where two runs' records first differ (their length when they do not).
template <typename T> size_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
    return first;
}

TEST(Firmware, ChecksumIsThatOfTheShippedImage) {
    std::vector<uint8_t> memory(kCpuMemory, 0);
    size_t i = 0;
    while (i < BRD_FIRMWARE_SIZE) {
        int count = brd_firmware_image[i];
        int address = brd_firmware_image[i + 1] << 8 | brd_firmware_image[i + 2];
        for (int k = 0; k < count; ++k)
            memory[(address + k) & 0xFFFF] = brd_firmware_image[i + 3 + k];
        i += 3 + count;
    }
    uint32_t h = 2166136261u;
    for (uint8_t b : memory) h = (h ^ b) * 16777619u;
    EXPECT_EQ(h, kFirmwareChecksum);
}

TEST_F(Ports, CompatibleBoardAnswersOnlyAtItsBase) {
    for (int base : {0, 3, 15}) {
        SCOPED_TRACE(base);
        install(base);
        EXPECT_EQ(brd_in16(port(base, 0x0E)), 0xFF00 + base);
        EXPECT_EQ(brd_in8(port(base, 0x1F)), 'E');
        EXPECT_EQ(brd_in16(port(base, 0x06)), 0xFFFF) << "no command processor yet";
        int other = (base + 1) % 16;
        EXPECT_EQ(brd_in16(port(other, 0x0E)), 0xFFFF);
        EXPECT_EQ(brd_in8(port(other, 0x1F)), 0xFF);
        EXPECT_EQ(regs().power, kCompatible);
        pc98::testing::remove_board();
    }
}

TEST_F(Ports, SwitchOnKeyMustBeWholeAndInOrder) {
    install(2);
    uint16_t key = port(2, 0x0E);
    for (char c : {'E', 'N', 'X', 'H', 'N', 'H'}) brd_out8(key, static_cast<uint8_t>(c));
    EXPECT_EQ(regs().power, kCompatible);
    for (char c : {'E', 'E', 'N', 'H'}) brd_out8(key, static_cast<uint8_t>(c));
    EXPECT_EQ(regs().power, kLoader);
    EXPECT_NE(brd_in16(port(2, 0x06)), 0xFFFF) << "the loader is ready for records";
    EXPECT_EQ(brd_in16(port(2, 0x0E)), 0xFF02) << "a halted board still answers the search";
}

TEST_F(Ports, LoaderTakesRecordsFromBufferRow808) {
    install();
    switch_on(0);
    // A record of three bytes at 0xFFFE runs round to the start of memory;
    // one of count 0 only counts.
    const uint8_t records[] = {3, 0xFF, 0xFE, 0x11, 0x22, 0x33, 0, 0x40, 0x00};
    load_image(0, records, sizeof records);
    EXPECT_EQ(state().cpu_memory[0xFFFE], 0x11);
    EXPECT_EQ(state().cpu_memory[0xFFFF], 0x22);
    EXPECT_EQ(state().cpu_memory[0x0000], 0x33);
    EXPECT_EQ(state().cpu_memory[0x4000], 0x00);
    EXPECT_EQ(regs().records, 2u);
    // A count beyond the buffer row takes only the row.
    brd_out16(port(0, 0x06), 808);
    brd_out16(port(0, 0x04), 0);
    brd_out16(port(0, 0x08), 0x1000);
    brd_out16(port(0, 0x04), 1);
    brd_out16(port(0, 0x08), 0xFFFF);
    brd_out16(port(0, 0x0C), 0x02FF);
    EXPECT_EQ(regs().records, 3u);
}

TEST_F(Ports, LoaderStopsAtACommandItDoesNotKnowUntilSwitchedOnAgain) {
    install();
    switch_on(0);
    command(0, 0x0103, {});
    EXPECT_EQ(brd_in16(port(0, 0x06)), 0xFFFF);
    EXPECT_EQ(brd_in16(port(0, 0x0E)), 0xFF00) << "still found by the search";
    switch_on(0);
    EXPECT_NE(brd_in16(port(0, 0x06)), 0xFFFF);
}

TEST_F(Ports, FirmwareRunsOnlyWhenMemoryHoldsExactlyIt) {
    install();
    start_running(0);
    EXPECT_EQ(regs().power, kRunning);
    EXPECT_EQ(regs().starts, 1u);
    EXPECT_EQ(regs().records, 111u);
    EXPECT_EQ(brd_in16(port(0, 0x06)), 0x0000);

    // The second search's signs of a running board.
    EXPECT_EQ(brd_in16(port(0, 0x0E)), 0x4E00);
    EXPECT_EQ(brd_in16(port(0, 0x06)), 0x4E00);

    // Stopped, switched on again (memory cleared) and given one byte more.
    brd_out16(port(0, 0x0C), 0x00FC);
    EXPECT_EQ(regs().power, kLoader);
    switch_on(0);
    EXPECT_EQ(regs().records, 0u);
    load_image(0, brd_firmware_image, BRD_FIRMWARE_SIZE);
    const uint8_t extra[] = {1, 0x00, 0x10, 0x5A};
    load_image(0, extra, sizeof extra);
    brd_out16(port(0, 0x0C), 0x00FE);
    EXPECT_EQ(regs().power, kHung);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(brd_in16(port(0, 0x06)), 0xFFFF);
    EXPECT_EQ(brd_in16(port(0, 0x0E)), 0xFFFF);
    command(0, 0x0103, {1});
    EXPECT_EQ(regs().display_mode, 0);
}

TEST_F(Ports, CommandChannelTakesExactlyItsParameters) {
    install(1);
    start_running(1);
    // An unknown opcode takes its three words and nothing else happens.
    command(1, 0x0377, {0x0103, 0x0001, 0x0002});
    EXPECT_EQ(regs().display_mode, 0);
    command(1, 0x0103, {1});
    EXPECT_EQ(regs().display_mode, 1);
    // A command word in the middle of another starts afresh.
    command(1, 0x0204, {5});
    command(1, 0x0205, {3, 4});
    EXPECT_EQ(regs().origin_x, 0);
    EXPECT_EQ(regs().zoom_x, 3);
    EXPECT_EQ(regs().zoom_y, 4);
    // Words without a command are dropped.
    brd_out16(port(1, 0x0E), 2);
    command(1, 0x0103, {2});
    EXPECT_EQ(regs().display_mode, 2);
    // Known opcodes with another parameter count are not commands of the board.
    command(1, 0x0203, {0, 0});
    EXPECT_EQ(regs().display_mode, 2);
}

TEST_F(Ports, CommandsAreTracedAsActedOn) {
    auto trace = dir / "trace";
    ASSERT_TRUE(pc98::trace_open(trace.string()));
    install();
    start_running(0);
    command(0, 0x0205, {3, 3});
    command(0, 0x0377, {1, 2, 3});
    command(0, 0x0734, {0, 0, 0xa, 0xb, 0xff, 0, 0x10});
    pc98::testing::machine().trace().close();
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 111u + 3u);
    EXPECT_EQ(lines[0], "cmd 02ff 2000 00ff");
    EXPECT_EQ(lines[111], "cmd 00fe");
    EXPECT_EQ(lines[112], "cmd 0205 0003 0003");
    EXPECT_EQ(lines[113], "cmd 0734 0000 0000 000a 000b 00ff 0000 0010");
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Busy reads take their real time on the bus (a microsecond each, owed and
// slept off a millisecond at a time), and the host's processor rests
// meanwhile; ready reads cost nothing.
TEST_F(Ports, BusyReadsTakeRealTimeAsleepReadyReadsDoNot) {
    install();
    pc98::testing::machine().set_board_busy_read_ns(1000);
    const int reads = 50'000;
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < reads; ++i) ASSERT_EQ(brd_in16(port(0, 0x06)), 0xFFFF);
    const double cpu = cpu_seconds() - cpu0;
    auto busy = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(busy, std::chrono::microseconds(reads) - std::chrono::nanoseconds(kBusySleepNs));
    EXPECT_LT(cpu, 0.5 * std::chrono::duration<double>(busy).count())
        << "the wait is slept, not spun";
    start_running(0);
    // The quickest of a few rounds, so that a loaded machine pausing the test
    // does not count as the board's time.
    auto ready = busy;
    for (int round = 0; round < 5; ++round) {
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 2000; ++i) ASSERT_NE(brd_in16(port(0, 0x06)), 0xFFFF);
        ready = std::min(ready, std::chrono::steady_clock::now() - t0);
    }
    EXPECT_LT(ready, busy / 10);
}

TEST_F(Ports, FaultBusyNeverReady) {
    install(0, pc98::Timing::Instant, true);
    EXPECT_EQ(brd_in16(port(0, 0x0E)), 0xFF00) << "the board is there";
    start_running(0);
    EXPECT_EQ(regs().power, kRunning);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(brd_in16(port(0, 0x06)), 0xFFFF);
}

// Reads status until ready; how long that took.
std::chrono::nanoseconds time_to_ready(uint16_t status_port) {
    auto t0 = std::chrono::steady_clock::now();
    while (brd_in16(status_port) == 0xFFFF) {
    }
    return std::chrono::steady_clock::now() - t0;
}

TEST_F(Ports, RetraceTimingHoldsDisplayChangesToTheNextRetrace) {
    install(0, pc98::Timing::Retrace);
    start_running(0);
    uint64_t before = monotonic_ns();
    command(0, 0x0204, {1, 1});
    uint16_t status = brd_in16(port(0, 0x06));
    uint64_t read_at = monotonic_ns();
    uint64_t until = regs().busy_until_ns;
    EXPECT_EQ(until % kRetraceNs, 0u) << "ready exactly at a retrace";
    EXPECT_GT(until, before) << "held to the next retrace, not a past one";
    // A loaded machine may let the retrace pass before the status is read;
    // before it, the board must read busy.
    if (read_at < until) {
        EXPECT_EQ(status, 0xFFFF);
    }
    EXPECT_LE(time_to_ready(port(0, 0x06)), std::chrono::nanoseconds(kRetraceNs + 200'000'000));
    EXPECT_GE(monotonic_ns(), until);
    // Frame memory work is not held.
    command(0, 0x0734, {0, 0, 1, 1, 1, 2, 3});
    EXPECT_NE(brd_in16(port(0, 0x06)), 0xFFFF);
}

// Fast-forward (F12) runs the board as with instant timing: a wait under way
// ends at once when it is switched on (the machine's service sees the key
// during the board's sleep), and later display changes wait for no retrace.
TEST_F(Ports, FastForwardEndsTheRetraceWaitAndSkipsTheNext) {
    install(0, pc98::Timing::Retrace);
    start_running(0);
    pc98::Pump& pump = pc98::testing::machine().pump();
    if (pump.fast_forward()) pump.toggle_fast_forward();
    static int serves;
    serves = 0;
    pump.set_service([] {
        if (++serves == 1)
            pc98::testing::machine().pump().toggle_fast_forward(); // F12 in the window
    });
    command(0, 0x0204, {1, 1});
    int reads = 1;
    while (brd_in16(port(0, 0x06)) == 0xFFFF) ++reads;
    EXPECT_LE(reads, 2) << "the wait ended when fast-forward came on";
    EXPECT_TRUE(pump.fast_forward());
    command(0, 0x0205, {3, 3});
    EXPECT_EQ(regs().busy_until_ns, 0u) << "no retrace while fast-forward is on";
    EXPECT_NE(brd_in16(port(0, 0x06)), 0xFFFF);

    pump.set_service(nullptr);
    pump.toggle_fast_forward(); // F12 again: the real pace
    command(0, 0x0204, {2, 2});
    EXPECT_NE(regs().busy_until_ns, 0u);
    EXPECT_FALSE(pump.fast_forward());
}

TEST_F(Ports, AutoTimingPacesOnlyWhileAMonitorShowsTheBoard) {
    install(0, pc98::Timing::Auto);
    start_running(0);
    command(0, 0x0204, {1, 1});
    EXPECT_NE(brd_in16(port(0, 0x06)), 0xFFFF) << "no monitor: instant";
    pc98::veldra_announce_monitor();
    command(0, 0x0204, {2, 2});
    EXPECT_EQ(brd_in16(port(0, 0x06)), 0xFFFF) << "a monitor: held to the retrace";
    time_to_ready(port(0, 0x06));
}

TEST_F(Ports, InstantTimingIsReadyAtOnce) {
    install();
    start_running(0);
    pc98::veldra_announce_monitor();
    command(0, 0x0204, {1, 1});
    command(0, 0x0103, {1});
    EXPECT_NE(brd_in16(port(0, 0x06)), 0xFFFF);
}

TEST_F(Ports, PositionsOutsideTheFrameWrapOrAreDropped) {
    install();
    start_running(0);
    // A transfer starting at the far corner of the 16-bit range wraps into
    // the 640 x 808 frame: x 65535 -> 255, y 65535 -> 87.
    command(0, 0x010F, {1});
    brd_out16(port(0, 0x04), 0xFFFF);
    brd_out16(port(0, 0x06), 0xFFFF);
    brd_out16(port(0, 0x00), 0xFFFF);
    brd_out16(port(0, 0x02), 1);
    for (int i = 0; i < 500; ++i) {
        brd_out16(port(0, 0x08), 0x0201);
        brd_out8(port(0, 0x08), 0x03);
    }
    command(0, 0x010F, {255});
    EXPECT_EQ(pixel(255, 87)[0], 1);
    EXPECT_EQ(pixel(639, 87)[2], 3);
    EXPECT_EQ(pixel(0, 87)[1], 2) << "wrapped to the row's start";
    EXPECT_EQ(pixel(114, 87)[0], 1);
    EXPECT_EQ(pixel(115, 87)[0], 0);
    // Buffer cells beyond the row and rows beyond the buffer are not there.
    brd_out16(port(0, 0x06), 815);
    brd_out16(port(0, 0x04), 2047);
    brd_out8(port(0, 0x0B), 0x77);
    EXPECT_EQ(brd_in8(port(0, 0x0B)), 0x77);
    brd_out16(port(0, 0x04), 2048);
    brd_out8(port(0, 0x0B), 0x77);
    EXPECT_EQ(brd_in8(port(0, 0x0B)), 0xFF);
    brd_out16(port(0, 0x06), 816);
    brd_out16(port(0, 0x04), 0);
    EXPECT_EQ(brd_in16(port(0, 0x08)), 0xFFFF);
    // A fill far outside the frame is clipped to it.
    command(0, 0x0411, {0x8000, 0x8000, 0x7FFF, 0x7FFF});
    command(0, 0x0734, {0x8000, 0x8000, 0x7FFF, 0x7FFF, 9, 9, 9});
    EXPECT_EQ(pixel(639, 807)[0], 9);
    EXPECT_EQ(pixel(0, 0)[2], 9);
}

// The frame's shape changed between two pixels of one transfer: the next
// pixel is put back inside the new frame, rows and row ends follow the new
// width and rows, in 3-byte and 4-byte pixels alike.
TEST_F(Ports, FrameReshapedUnderATransfer) {
    install();
    start_running(0);
    for (bool four : {false, true}) {
        SCOPED_TRACE(four ? "4-byte" : "3-byte");
        command(0, 0x0202, {3, 0xFFFF}); // 640 x 808
        command(0, 0x010F, {1});
        brd_out16(port(0, 0x04), 630);
        brd_out16(port(0, 0x06), 807);
        brd_out16(port(0, 0x00), 20);
        brd_out16(port(0, 0x02), 1);
        int n = 0;
        auto put = [&](int count) {
            for (int i = 0; i < count; ++i, ++n) {
                brd_out16(port(0, 0x08), static_cast<uint16_t>(n << 8 | 0x40));
                if (four)
                    brd_out16(port(0, 0x08), 0x7700 | 0x41);
                else
                    brd_out8(port(0, 0x08), 0x41);
            }
        };
        put(5);                          // (630..634, 807) of the 640-wide frame
        command(0, 0x0202, {8, 0xFFFF}); // 1280 x 400: row 807 is now row 7
        put(16);                         // (635..649, 7), then the next row: (630, 8)
        command(0, 0x010F, {255});
        ASSERT_EQ(frame_width(regs()), 1280);
        EXPECT_EQ(pixel(635, 7)[1], 5);
        EXPECT_EQ(pixel(649, 7)[1], 19);
        EXPECT_EQ(pixel(649, 7)[2], 0x41);
        EXPECT_EQ(pixel(650, 7)[1], 0) << "the row ended at its width";
        EXPECT_EQ(pixel(630, 8)[1], 20);
        EXPECT_EQ(state().frame_extra[7 * 1280 + 640], four ? 0x77 : 0);
    }
}

// The data port's writes are held by the bus and taken by the board in
// batches. Random pixel streams (whole pixels, 4-byte pixels, stray words
// and bytes, rows ending, transfers and their registers changing, the frame
// reshaped, transfer modes) leave the board exactly as the same stream does
// when every write is taken at once (forced here by a read of the signature
// port, which changes nothing, after each access).
TEST_F(Ports, HeldWritesActAsIfTakenOneByOne) {
    auto run = [&](uint32_t seed, bool one_by_one) {
        fresh_running_board();
        std::mt19937 random(seed);
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const uint16_t data = port(0, 0x08);
        auto settle = [&] {
            if (one_by_one) brd_in8(port(0, 0x1F));
        };
        for (int step = 0; step < 6000; ++step) {
            const uint32_t what = pick(1000);
            const uint16_t v = static_cast<uint16_t>(random());
            if (what < 700) { // a whole pixel, or a run of them
                for (uint32_t k = pick(40); k-- > 0;) {
                    brd_out16(data, static_cast<uint16_t>(random()));
                    settle();
                    brd_out8(data, static_cast<uint8_t>(random()));
                    settle();
                }
            } else if (what < 800) {
                brd_out16(data, v); // a stray word (or a 4-byte pixel's half)
            } else if (what < 850) {
                brd_out8(data, static_cast<uint8_t>(v)); // a stray byte
            } else if (what < 900) {
                const uint16_t xfer[] = {1, 1, 1, 0, 5, 255, 7};
                command(0, 0x010F, {xfer[pick(7)]});
            } else if (what < 960) {
                const uint16_t reg[] = {0x00, 0x02, 0x04, 0x06};
                const uint16_t values[] = {1, 0, static_cast<uint16_t>(pick(2048)),
                                           static_cast<uint16_t>(pick(20)), v};
                brd_out16(port(0, reg[pick(4)]), values[pick(5)]);
            } else if (what < 980) {
                command(0, 0x010D, {static_cast<uint16_t>(pick(3))});
            } else if (what < 990) {
                command(0, 0x0202, {static_cast<uint16_t>(pick(15)), 0xFFFF});
            } else {
                brd_in16(port(0, 0x08)); // a read of the data port
            }
            settle();
        }
        command(0, 0x010F, {255});
        const BoardState& st = state();
        std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&st.regs),
                                   reinterpret_cast<const uint8_t*>(&st.regs + 1));
        bytes.insert(bytes.end(), st.frame_rgb, st.frame_rgb + sizeof st.frame_rgb);
        bytes.insert(bytes.end(), st.frame_extra, st.frame_extra + sizeof st.frame_extra);
        const uint8_t* buffer = &st.buffer_bytes[0][0];
        bytes.insert(bytes.end(), buffer, buffer + sizeof st.buffer_bytes + sizeof st.buffer_words);
        bytes.push_back(static_cast<uint8_t>(load_generation(st)));
        return bytes;
    };
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const std::vector<uint8_t> held = run(seed, false), direct = run(seed, true);
        ASSERT_EQ(held.size(), direct.size());
        const size_t first = first_difference(held, direct);
        EXPECT_EQ(first, held.size()) << "the boards differ from byte " << first;
    }
}

// Reads of the data port are served by the bus from the board's window of
// the reads to come. Random read streams (3-byte and 4-byte pixels, stray
// words and bytes, rows ending and the next begun, status and other reads,
// register writes and write batches, transfers begun and ended mid-row, the
// frame reshaped, block reads, the machine's own looks at the board) give
// the program exactly the values, and leave the board exactly as, the same
// stream does when every access reaches the board itself (the bus told to
// batch nothing for it).
TEST_F(Ports, PrefetchedReadsGiveWhatReadsOneByOneGive) {
    struct Outcome {
        std::vector<uint32_t> reads;
        std::vector<uint8_t> board;
    };
    auto run = [&](uint32_t seed, bool one_by_one) {
        fresh_running_board();
        std::mt19937 random(seed);
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const uint16_t data = port(0, 0x08);
        if (one_by_one) pc98::testing::machine().bus().post_writes(data, nullptr);
        // A picture to read back (the whole frame, 4-byte pixels), and short
        // rows, so that rows end often.
        command(0, 0x010F, {1});
        brd_out16(port(0, 0x04), 0);
        brd_out16(port(0, 0x06), 0);
        brd_out16(port(0, 0x00), 640);
        brd_out16(port(0, 0x02), 1);
        for (int i = 0; i < 640 * 808; ++i) {
            brd_out16(data, static_cast<uint16_t>(random()));
            brd_out16(data, static_cast<uint16_t>(random()));
        }
        command(0, 0x010F, {0});
        brd_out16(port(0, 0x00), 37);
        brd_out16(port(0, 0x02), 1);
        Outcome out;
        auto got = [&](uint32_t v) { out.reads.push_back(v); };
        for (int step = 0; step < 8000; ++step) {
            const uint32_t what = pick(1000);
            if (what < 500) { // 3-byte pixels
                for (uint32_t k = pick(60); k-- > 0;) {
                    got(brd_in16(data));
                    got(brd_in8(data) | 0x10000);
                }
            } else if (what < 600) { // 4-byte pixels
                for (uint32_t k = pick(30); k-- > 0;) {
                    got(brd_in16(data));
                    got(brd_in16(data));
                }
            } else if (what < 650) {
                got(brd_in16(data)); // a stray word (or half a pixel)
            } else if (what < 700) {
                got(brd_in8(data) | 0x10000); // a stray byte
            } else if (what < 730) {
                got(brd_in16(port(0, 0x06)) | 0x20000); // the status
            } else if (what < 745) {
                got(brd_in16(port(0, 0x0E)) | 0x30000); // the identification
            } else if (what < 770) {
                uint8_t block[2 * 9];
                const uint16_t n = static_cast<uint16_t>(1 + pick(9));
                brd_in16_block(data, block, n);
                for (uint16_t i = 0; i < n; ++i) got(block[2 * i] | block[2 * i + 1] << 8);
            } else if (what < 800) {
                brd_out16(port(0, 0x02), 1); // the row begun again
            } else if (what < 830) {
                const uint16_t reg[] = {0x00, 0x04, 0x06};
                const uint16_t values[] = {static_cast<uint16_t>(1 + pick(50)),
                                           static_cast<uint16_t>(pick(700)), 0xFFFF};
                brd_out16(port(0, reg[pick(3)]), values[pick(3)]);
            } else if (what < 870) {
                const uint16_t xfer[] = {0, 0, 0, 255, 4, 1};
                command(0, 0x010F, {xfer[pick(6)]});
            } else if (what < 890) { // a few pixels written in between
                for (uint32_t k = pick(5); k-- > 0;) {
                    brd_out16(data, static_cast<uint16_t>(random()));
                    brd_out8(data, static_cast<uint8_t>(random()));
                }
            } else if (what < 900) {
                brd_out16(data, static_cast<uint16_t>(random())); // a stray word written
            } else if (what < 915) {
                const uint16_t codes[] = {3, 3, 1, 8, 14};
                command(0, 0x0202, {codes[pick(5)], static_cast<uint16_t>(pick(2) ? 0xFFFF : 96)});
            } else if (what < 925) {
                command(0, 0x010D, {static_cast<uint16_t>(pick(3))});
            } else if (what < 945) { // the machine's own look at the board
                const Registers& regs = pc98::veldra_live_state()->regs;
                out.board.insert(out.board.end(), reinterpret_cast<const uint8_t*>(&regs),
                                 reinterpret_cast<const uint8_t*>(&regs + 1));
            } else {
                brd_in8(0x5F); // another port: the window stays out
            }
        }
        command(0, 0x010F, {255});
        const BoardState& st = state();
        out.board.insert(out.board.end(), reinterpret_cast<const uint8_t*>(&st.regs),
                         reinterpret_cast<const uint8_t*>(&st.regs + 1));
        out.board.insert(out.board.end(), st.frame_rgb, st.frame_rgb + sizeof st.frame_rgb);
        out.board.insert(out.board.end(), st.frame_extra, st.frame_extra + sizeof st.frame_extra);
        out.board.push_back(static_cast<uint8_t>(load_generation(st)));
        return out;
    };
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        const Outcome ahead = run(seed, false), direct = run(seed, true);
        ASSERT_EQ(ahead.reads.size(), direct.reads.size());
        size_t first = first_difference(ahead.reads, direct.reads);
        EXPECT_EQ(first, ahead.reads.size()) << "the reads differ from read " << first;
        ASSERT_EQ(ahead.board.size(), direct.board.size());
        first = first_difference(ahead.board, direct.board);
        EXPECT_EQ(first, ahead.board.size()) << "the boards differ from byte " << first;
    }
}

// A long read-back made of nothing but reads of the data port (no status
// read, no write) still serves the host: each window of reads the bus takes
// from the board ticks the clock.
TEST_F(Ports, ALongReadBackServesTheHost) {
    install();
    start_running(0);
    static int served;
    served = 0;
    pc98::testing::machine().pump().set_service([] { ++served; });
    command(0, 0x010F, {0});
    brd_out16(port(0, 0x00), 0xFFFF); // rows of 65,535 pixels: no row's end comes soon
    brd_out16(port(0, 0x02), 1);
    pc98::testing::machine().pump().serve(); // the next service is due 1/60 s from now
    served = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (served == 0 && std::chrono::steady_clock::now() < give_up)
        for (int i = 0; i < 100000; ++i) {
            brd_in16(port(0, 0x08));
            brd_in8(port(0, 0x08));
        }
    pc98::testing::machine().pump().set_service(nullptr);
    EXPECT_GT(served, 0);
}

TEST_F(Ports, FrameCommandAnswersTheRowsItGives) {
    install();
    start_running(0);
    struct Case {
        uint16_t code, asked, answer;
    } cases[] = {
        {3, 0xFFFF, 808},  {3, 900, 808},     {3, 403, 400},      {3, 0, 8},
        {14, 0xFFFF, 248}, {0, 0xFFFF, 2016}, {15, 0xFFFF, 2016}, // a bad code changes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code * 100000 + c.asked);
        command(0, 0x0202, {c.code, c.asked});
        EXPECT_EQ(brd_in16(port(0, 0x06)), c.answer);
        EXPECT_EQ(frame_rows(regs()), c.answer);
    }
}

// A break under way (raised, not yet taken by a DOS call) changes nothing the
// board answers: a board busy for good stays busy read after read, and what
// the program writes meanwhile acts as without the break. Only the host time
// of the busy reads is gone: with a microsecond owed for each, none of them
// sleeps (the pump serves no idle wait), so a wait of the driver's full
// 3,000,000 reads runs out at once. Each case reads the status 3,000,000
// times, makes its write and reads a few times more; the answers, run by
// run, are those of the same reads without the break.
TEST_F(Ports, ABreakUnderWayLeavesTheAnswersAndSkipsTheBusyTime) {
    using Answers = std::vector<std::pair<uint16_t, uint32_t>>; // value, reads in a row
    auto read_status = [](uint32_t n, Answers& answers) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t v = brd_in16(port(0, 0x06));
            if (answers.empty() || answers.back().first != v)
                answers.emplace_back(v, 1);
            else
                ++answers.back().second;
        }
    };
    struct Case {
        const char* what;
        bool fault_busy;
        void (*set_up)();
        void (*write)();
    };
    const Case cases[] = {
        {"compatible board, then switched on", false, [] {}, [] { switch_on(0); }},
        {"loader stopped by a command it does not know, then switched on", false,
         [] {
             switch_on(0);
             command(0, 0x0103, {1});
         },
         [] { switch_on(0); }},
        {"firmware that hangs the processor, then a command", false,
         [] {
             switch_on(0);
             std::vector<uint8_t> image(brd_firmware_image, brd_firmware_image + BRD_FIRMWARE_SIZE);
             image[100] ^= 0x01;
             load_image(0, image.data(), image.size());
             brd_out16(port(0, 0x0C), 0x00FE);
         },
         [] { command(0, 0x0103, {1}); }},
        {"a board that never gets ready, then a command", true, [] { start_running(0); },
         [] {
             command(0, 0x0202, {3, 0xFFFF});
         }},
        {"running board, then the frame command", false, [] { start_running(0); },
         [] {
             command(0, 0x0202, {14, 0xFFFF});
         }},
    };
    pc98::Pump& pump = pc98::testing::machine().pump();
    pc98::Break& stop = pc98::testing::machine().stop();
    static int idle_serves;
    pump.set_service([] { idle_serves += pc98::testing::machine().pump().serving_idle(); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answers without, with;
        for (bool raised : {false, true}) {
            pc98::testing::remove_board();
            std::filesystem::remove(path);
            install(0, pc98::Timing::Instant, c.fault_busy);
            c.set_up();
            Answers& answers = raised ? with : without;
            // The run with the break owes a microsecond for each busy read,
            // and the break comes after the first thousand of them.
            pc98::testing::machine().set_board_busy_read_ns(raised ? 1000 : 0);
            read_status(1000, answers);
            if (raised) pc98::testing::machine().stop().raise(SIGINT);
            idle_serves = 0;
            read_status(3'000'000 - 1000, answers);
            c.write();
            read_status(4, answers);
            if (raised) {
                EXPECT_EQ(idle_serves, 0) << "a busy read slept";
            }
            // The program ignores the break and goes on past its next DOS
            // call: busy reads take their time again.
            if (raised) {
                dos_sighandler before = dos_signal(SIGINT, SIG_IGN);
                dos_break_point();
                dos_signal(SIGINT, before);
                EXPECT_FALSE(stop.ending());
            }
            if (raised && answers.back().first == 0xFFFF) {
                Answers after;
                idle_serves = 0;
                read_status(20000, after);
                EXPECT_GT(idle_serves, 0) << "busy reads sleep again once the break is over";
            }
        }
        EXPECT_EQ(with, without);
    }
    pc98::testing::machine().set_board_busy_read_ns(0);
    pump.set_service(nullptr);
}

// A display change paced at the retrace keeps its pace while a break is
// under way: the board reads busy until the retrace, but the read that owes
// the time up to it skips that time instead of sleeping it, and the next
// finds the board ready, as after the sleep.
TEST_F(Ports, ABreakUnderWayKeepsTheRetracePaceWithoutSleepingIt) {
    install(0, pc98::Timing::Retrace);
    start_running(0);
    pc98::Pump& pump = pc98::testing::machine().pump();
    static int idle_serves;
    pump.set_service([] { idle_serves += pc98::testing::machine().pump().serving_idle(); });
    idle_serves = 0;
    pc98::testing::machine().stop().raise(SIGINT);
    for (int change = 0; change < 20; ++change) {
        SCOPED_TRACE(change);
        command(0, 0x0204, {static_cast<uint16_t>(change), 0});
        EXPECT_NE(regs().busy_until_ns, 0u) << "held to the retrace";
        int busy = 0;
        while (brd_in16(port(0, 0x06)) == 0xFFFF) ++busy;
        EXPECT_LE(busy, 1);
    }
    EXPECT_EQ(idle_serves, 0) << "a retrace was slept";
    dos_sighandler before = dos_signal(SIGINT, SIG_IGN);
    dos_break_point();
    dos_signal(SIGINT, before);
    pump.set_service(nullptr);
}

} // namespace
