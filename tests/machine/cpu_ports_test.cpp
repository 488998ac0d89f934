// The I/O bus and the CPU's software interrupts and far memory.
#include "machine/cpu.h"
#include "machine/ports.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"

#include <gtest/gtest.h>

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
    pc98::ports_attach(0x00D0, 32, &latch);
    brd_out16(0x00D0, 0xBEEF);
    EXPECT_EQ(brd_in16(0x00EF), 0xBEEF);
    EXPECT_EQ(brd_in16(0x00F0), 0xFFFF);
    uint8_t block[4] = {1, 2, 3, 4};
    brd_out16_block(0x00D8, block, 2);
    EXPECT_EQ(latch.last, 0x0403);
    pc98::ports_detach(&latch);
    EXPECT_EQ(brd_in16(0x00D0), 0xFFFF);
    EXPECT_NE(pc98::ports_device_at(0x5F), nullptr);
}

// Devices in and out of the table: the wait port takes a device and gets its
// own behaviour back afterwards, a device at two places leaves both, one that
// was partly covered by another leaves the other in place, and the block
// forms read an empty port as an open bus.
TEST(IoBus, PluggingInAndOut) {
    Latch waits, low, high;
    pc98::ports_attach(0x5F, 1, &waits);
    brd_out8(0x5F, 0x42);
    EXPECT_EQ(waits.last, 0x42);
    pc98::ports_detach(&waits);
    EXPECT_EQ(brd_in8(0x5F), 0xFF);
    EXPECT_NE(pc98::ports_device_at(0x5F), nullptr);
    EXPECT_EQ(pc98::ports_device_at(0x5F)->in8(0x5F), 0xFF);

    pc98::ports_attach(0x00D0, 32, &low);
    pc98::ports_attach(0xFFF0, 0x100, &low); // runs off the end of the bus: cut there
    pc98::ports_attach(0x00E0, 8, &high);
    EXPECT_EQ(pc98::ports_device_at(0xFFFF), &low);
    EXPECT_EQ(pc98::ports_device_at(0x00E0), &high);
    pc98::ports_detach(&low);
    for (uint16_t port : {0x00D0, 0x00DF, 0x00E8, 0x00EF, 0xFFF0, 0xFFFF})
        EXPECT_EQ(brd_in16(port), 0xFFFF) << std::hex << port;
    brd_out16(0x00E4, 0x1234);
    EXPECT_EQ(high.last, 0x1234);
    EXPECT_EQ(brd_in16(0x00E7), 0x1234);
    pc98::ports_detach(&high);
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
    pc98::ports_attach(0x00D0, 32, &latch);
    pc98::ports_post_writes(0x00D8, &latch);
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
    pc98::ports_attach(0x0100, 1, &other);
    EXPECT_EQ(pc98::ports_device_at(0x0100), &other);
    brd_out8(0x0100, 7);
    EXPECT_EQ(brd_in8(0x0100), 7);
    pc98::ports_detach(&other);
    EXPECT_EQ(brd_in16(0x0100), 0xFFFF);
    EXPECT_EQ(pc98::ports_device_at(0x00D0), &latch);
    pc98::ports_trace_accesses(false);
    brd_out16(0x00D8, 9);
    EXPECT_EQ(latch.last, 9);
    pc98::ports_detach(&latch);
    pc98::trace_close();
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

TEST(Cpu, InterruptsAndFarMemory) {
    pc98::testing::cpu().set_vector(0x77, 0xD000, [](REGS& r, SREGS& s) {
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
    EXPECT_EQ(pc98::testing::cpu().vector_segment(0x77), 0xD000);

    uint8_t memory[64] = {};
    pc98::testing::cpu().map_memory(0xD000, sizeof memory, memory);
    EXPECT_EQ(mk_fp(0xD000, 10), memory + 10);
    EXPECT_EQ(mk_fp(0xD001, 10), memory + 26);
    EXPECT_EQ(mk_fp(0xD000, 64), nullptr);
    EXPECT_EQ(mk_fp(0xC000, 0), nullptr);
    pc98::testing::cpu().unmap_memory(0xD000);
    EXPECT_EQ(mk_fp(0xD000, 0), nullptr);
}

} // namespace
