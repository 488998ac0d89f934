// The I/O bus and the CPU's software interrupts and far memory.
#include "machine/cpu.h"
#include "machine/ports.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Latch : pc98::IoDevice {
    uint16_t last = 0;
    uint8_t in8(uint16_t) override { return static_cast<uint8_t>(last); }
    uint16_t in16(uint16_t) override { return last; }
    void out8(uint16_t, uint8_t v) override { last = v; }
    void out16(uint16_t, uint16_t v) override { last = v; }
};

TEST(IoBus, OpenBusWaitPortAndAttachedDevice) {
    EXPECT_EQ(brd_in8(0x1234), 0xFF);
    EXPECT_EQ(brd_in16(0x1234), 0xFFFF);
    brd_out8(0x5F, 0); // the wait port takes writes
    EXPECT_EQ(brd_in8(0x5F), 0xFF);

    Latch latch;
    pc98::testing::machine().bus().attach(0x00D0, 32, &latch);
    brd_out16(0x00D0, 0xBEEF);
    EXPECT_EQ(brd_in16(0x00EF), 0xBEEF);
    EXPECT_EQ(brd_in16(0x00F0), 0xFFFF);
    uint8_t block[4] = {1, 2, 3, 4};
    brd_out16_block(0x00D8, block, 2);
    EXPECT_EQ(latch.last, 0x0403);
    pc98::testing::machine().bus().detach(&latch);
    EXPECT_EQ(brd_in16(0x00D0), 0xFFFF);
    EXPECT_NE(pc98::testing::machine().bus().device_at(0x5F), nullptr);
}

// Devices in and out of the table: the wait port takes a device and gets its
// own behaviour back afterwards, a device at two places leaves both, one that
// was partly covered by another leaves the other in place, and the block
// forms read an empty port as an open bus.
TEST(IoBus, PluggingInAndOut) {
    Latch waits, low, high;
    pc98::testing::machine().bus().attach(0x5F, 1, &waits);
    brd_out8(0x5F, 0x42);
    EXPECT_EQ(waits.last, 0x42);
    pc98::testing::machine().bus().detach(&waits);
    EXPECT_EQ(brd_in8(0x5F), 0xFF);
    EXPECT_NE(pc98::testing::machine().bus().device_at(0x5F), nullptr);
    EXPECT_EQ(pc98::testing::machine().bus().device_at(0x5F)->in8(0x5F), 0xFF);

    pc98::testing::machine().bus().attach(0x00D0, 32, &low);
    pc98::testing::machine().bus().attach(0xFFF0, 0x100,
                                          &low); // runs off the end of the bus: cut there
    pc98::testing::machine().bus().attach(0x00E0, 8, &high);
    EXPECT_EQ(pc98::testing::machine().bus().device_at(0xFFFF), &low);
    EXPECT_EQ(pc98::testing::machine().bus().device_at(0x00E0), &high);
    pc98::testing::machine().bus().detach(&low);
    for (uint16_t port : {0x00D0, 0x00DF, 0x00E8, 0x00EF, 0xFFF0, 0xFFFF})
        EXPECT_EQ(brd_in16(port), 0xFFFF) << std::hex << port;
    brd_out16(0x00E4, 0x1234);
    EXPECT_EQ(high.last, 0x1234);
    EXPECT_EQ(brd_in16(0x00E7), 0x1234);
    pc98::testing::machine().bus().detach(&high);
    EXPECT_EQ(brd_in16(0x00E4), 0xFFFF);

    uint8_t block[6] = {1, 2, 3, 4, 5, 6};
    brd_in16_block(0x00D8, block, 2);
    brd_in8_block(0x00D9, block + 4, 1);
    for (uint8_t b : {block[0], block[1], block[2], block[3], block[4]}) EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(block[5], 6);
}

// Traced, every access the program makes is one line in the order made, with
// its value: to a device, to the wait port and to the open bus, a block as
// its single accesses, and a run of identical ones as one line with its
// count (in hex). A device whose writes the bus would hold gets each at
// once, and a device plugged in or out meanwhile is traced as well.
TEST(IoBus, TracedAccessesInOrderWithRunsAsOneLine) {
    keys_rig::Trace trace;
    Latch latch, other;
    pc98::testing::machine().bus().attach(0x00D0, 32, &latch);
    pc98::testing::machine().bus().post_writes(0x00D8, &latch);
    pc98::ports_trace_accesses(true);
    brd_out16(0x00D8, 1);
    EXPECT_EQ(latch.last, 1) << "not held back";
    for (int i = 0; i < 17; ++i) brd_out8(0x5F, 0);
    brd_out16(0x00D8, 2);
    brd_interrupts_off();
    brd_in16(0x00D6);
    brd_in16(0x00D6);
    brd_interrupts_on();
    const uint8_t block[4] = {1, 2, 3, 4};
    brd_out16_block(0x00D8, block, 2);
    EXPECT_EQ(brd_in8(0x1234), 0xFF);
    pc98::testing::machine().bus().attach(0x0100, 1, &other);
    EXPECT_EQ(pc98::testing::machine().bus().device_at(0x0100), &other);
    brd_out8(0x0100, 7);
    EXPECT_EQ(brd_in8(0x0100), 7);
    pc98::testing::machine().bus().detach(&other);
    EXPECT_EQ(brd_in16(0x0100), 0xFFFF);
    EXPECT_EQ(pc98::testing::machine().bus().device_at(0x00D0), &latch);
    pc98::ports_trace_accesses(false);
    brd_out16(0x00D8, 9);
    EXPECT_EQ(latch.last, 9);
    pc98::testing::machine().bus().detach(&latch);
    pc98::testing::machine().trace().close();
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                 "port out16 00d8 0001",
                                 "port out8 005f 00 x11",
                                 "port out16 00d8 0002",
                                 "cli",
                                 "port in16 00d6 -> 0002 x2",
                                 "sti",
                                 "port out16 00d8 0201",
                                 "port out16 00d8 0403",
                                 "port in8 1234 -> ff",
                                 "port out8 0100 07",
                                 "port in8 0100 -> 07",
                                 "port in16 0100 -> ffff",
                             }));
}

// A device whose counting port reads in a cycle of widths, a word then a
// byte, each the next value of a count; a read of the other width gives 0xEE
// and counts nothing. What else reaches it is logged with the count by then.
// It hands the bus up to `ahead` reads at a time, and posts its data writes.
// The counting port is its data port, or its status port (reads ahead on
// one port, writes held on another, as the board's status on the way out
// from a break).
struct Counter : pc98::IoDevice {
    static constexpr uint16_t kData = 0x00D8;
    static constexpr uint16_t kStatus = 0x00D6;
    explicit Counter(size_t ahead, uint16_t counting = kData)
        : counting(counting), other(counting == kData ? kStatus : kData), ahead(ahead) {
        pc98::testing::machine().bus().attach(0x00D0, 32, this);
        pc98::testing::machine().bus().post_writes(kData, this);
        pc98::testing::machine().bus().prefetch_reads(counting, this);
    }
    ~Counter() override { pc98::testing::machine().bus().detach(this); }
    const uint16_t counting, other;
    const size_t ahead;
    uint32_t reads = 0;
    std::vector<std::string> log;

    static uint32_t value(uint32_t k) {
        return k % 2 ? (k * 7 & 0xFF) | pc98::kPosted8 : (k * 0x0123) & 0xFFFF;
    }
    void note(const char* what, uint16_t port, uint32_t v) {
        log.push_back(std::string(what) + " " + std::to_string(port) + " " + std::to_string(v) +
                      " @" + std::to_string(reads));
    }
    uint8_t in8(uint16_t port) override {
        if (port != counting) return note("in8", port, 0), 0x56;
        if (reads % 2 == 0) return 0xEE;
        return static_cast<uint8_t>(value(reads++));
    }
    uint16_t in16(uint16_t port) override {
        if (port != counting) return note("in16", port, 0), 0x1234;
        if (reads % 2) return 0xEEEE;
        return static_cast<uint16_t>(value(reads++));
    }
    void out8(uint16_t port, uint8_t v) override { note("out8", port, v); }
    void out16(uint16_t port, uint16_t v) override { note("out16", port, v); }
    void posted_writes(uint16_t port, const uint32_t* entries, size_t n) override {
        EXPECT_EQ(port, kData);
        IoDevice::posted_writes(port, entries, n);
    }
    size_t prefetch_reads(uint16_t port, uint32_t* entries, size_t max) override {
        EXPECT_EQ(port, counting);
        const size_t n = std::min(ahead, max);
        for (size_t i = 0; i < n; ++i) entries[i] = value(reads + static_cast<uint32_t>(i));
        return n;
    }
    void prefetched_reads_taken(uint16_t port, size_t n) override {
        EXPECT_EQ(port, counting);
        EXPECT_LE(n, ahead);
        reads += static_cast<uint32_t>(n);
    }
};

// Reads served ahead by the bus give the program what the device itself
// gives, and the device sees everything else in the same order and at the
// same point of its read stream, whatever comes between the reads: the
// other width, its other ports, writes held or not, block reads, the
// machine's settling, other devices, a window used up; and so when the
// reads are served ahead on another port than the one whose writes are held.
TEST(IoBus, PrefetchedReadsAreTheDevicesOwnInOrder) {
    auto run = [](size_t ahead, uint32_t seed, uint16_t counting) {
        Counter device(ahead, counting);
        Latch other;
        pc98::testing::machine().bus().attach(0x0100, 1, &other);
        std::mt19937 random(seed);
        std::vector<uint32_t> got;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t what = static_cast<uint32_t>(random() % 100);
            if (what < 35) {
                got.push_back(brd_in16(device.counting));
            } else if (what < 70) {
                got.push_back(brd_in8(device.counting) | 0x10000);
            } else if (what < 74) {
                got.push_back(brd_in16(device.other));
            } else if (what < 76) {
                got.push_back(brd_in8(0x00DE));
            } else if (what < 82) {
                brd_out16(Counter::kData, static_cast<uint16_t>(random()));
            } else if (what < 85) {
                brd_out8(Counter::kData, static_cast<uint8_t>(random()));
            } else if (what < 88) {
                brd_out16(0x00DC, static_cast<uint16_t>(random()));
            } else if (what < 91) {
                uint8_t block[6];
                brd_in16_block(device.counting, block, 3);
                for (int i = 0; i < 3; ++i) got.push_back(block[2 * i] | block[2 * i + 1] << 8);
            } else if (what < 94) {
                pc98::testing::machine().bus().settle();
            } else if (what < 97) {
                brd_out8(0x0100, static_cast<uint8_t>(random()));
                got.push_back(brd_in8(0x0100));
            } else {
                brd_out8(0x5F, 0);
            }
        }
        brd_in8(0x00DF); // everything to the device
        pc98::testing::machine().bus().detach(&other);
        device.log.push_back("reads " + std::to_string(device.reads));
        return std::make_pair(got, device.log);
    };
    for (uint16_t counting : {Counter::kData, Counter::kStatus})
        for (uint32_t seed : {1u, 2u}) {
            const auto direct = run(0, seed, counting);
            for (size_t ahead : {1u, 2u, 3u, 64u, 100000u}) {
                SCOPED_TRACE(testing::Message()
                             << "port " << counting << ", seed " << seed << ", ahead " << ahead);
                const auto served = run(ahead, seed, counting);
                EXPECT_EQ(served.first, direct.first);
                EXPECT_EQ(served.second, direct.second);
            }
        }
}

// Traced, no read is served ahead: each reaches the device and is traced
// with its value, a window out when tracing starts is settled first, and
// serving ahead resumes when tracing ends and the device asks again.
TEST(IoBus, TracedReadsAreEachMadeAtOnce) {
    keys_rig::Trace trace;
    Counter device(8);
    EXPECT_EQ(brd_in16(Counter::kData), 0);
    EXPECT_EQ(brd_in8(Counter::kData), 7);
    EXPECT_EQ(device.reads, 1u) << "the byte came from the window";
    pc98::ports_trace_accesses(true);
    EXPECT_EQ(device.reads, 2u);
    EXPECT_EQ(brd_in16(Counter::kData), 2 * 0x0123);
    EXPECT_EQ(brd_in16(Counter::kData), 0xEEEE);
    EXPECT_EQ(brd_in8(Counter::kData), 21);
    EXPECT_EQ(device.reads, 4u);
    pc98::testing::machine().bus().prefetch_reads(Counter::kData, &device); // refused while tracing
    EXPECT_EQ(brd_in16(Counter::kData), 4 * 0x0123);
    EXPECT_EQ(device.reads, 5u);
    pc98::ports_trace_accesses(false);
    pc98::testing::machine().trace().close();
    pc98::testing::machine().bus().post_writes(Counter::kData, &device);
    pc98::testing::machine().bus().prefetch_reads(Counter::kData, &device);
    EXPECT_EQ(brd_in8(Counter::kData), 35);
    EXPECT_EQ(brd_in16(Counter::kData), 6 * 0x0123);
    EXPECT_EQ(brd_in8(Counter::kData), 49);
    EXPECT_EQ(device.reads, 6u) << "served ahead again";
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                 "port in16 00d8 -> 0246",
                                 "port in16 00d8 -> eeee",
                                 "port in8 00d8 -> 15",
                                 "port in16 00d8 -> 048c",
                             }));
}

TEST(Cpu, InterruptsAndFarMemory) {
    pc98::testing::machine().cpu().set_vector(0x77, 0xD000, [](REGS& r, SREGS& s) {
        r.h.al = static_cast<uint8_t>(r.h.ah + 1);
        s.es = 0x1234;
    });
    REGS r{};
    SREGS s{};
    r.h.ah = 0x41;
    int86x(0x77, &r, &r, &s);
    EXPECT_EQ(r.h.al, 0x42);
    EXPECT_EQ(r.x.ax, 0x4142);
    EXPECT_EQ(s.es, 0x1234);
    EXPECT_EQ(pc98::testing::machine().cpu().vector_segment(0x77), 0xD000);

    uint8_t memory[64] = {};
    pc98::testing::machine().cpu().map_memory(0xD000, sizeof memory, memory);
    EXPECT_EQ(mk_fp(0xD000, 10), memory + 10);
    EXPECT_EQ(mk_fp(0xD001, 10), memory + 26);
    EXPECT_EQ(mk_fp(0xD000, 64), nullptr);
    EXPECT_EQ(mk_fp(0xC000, 0), nullptr);
    pc98::testing::machine().cpu().unmap_memory(0xD000);
    EXPECT_EQ(mk_fp(0xD000, 0), nullptr);
}

} // namespace
