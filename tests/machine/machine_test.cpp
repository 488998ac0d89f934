// The machine as one object: a part built afresh from the settings starts
// from power-on, and the parts it does not depend on keep their state.
#include "machine/ems.h"
#include "machine/ports.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using pc98::testing::Part;

REGS int67(uint8_t ah, uint16_t bx = 0) {
    REGS r{};
    r.h.ah = ah;
    r.x.bx = bx;
    int86(0x67, &r, &r);
    return r;
}

TEST(Machine, APartBuiltAfreshLeavesTheOthersAsTheyWere) {
    keys_rig::power_on();
    pc98::Settings s;
    s.ems_pages = 16;
    ASSERT_EQ(pc98::testing::power_on(s, {Part::Dos, Part::Ems}), "");
    auto type_a_key = [] {
        pc98::testing::machine().bios().key_stroke(pc98::PcKey::A, false, false);
    };
    auto a_key_waits = [] { return pc98::testing::machine().bios().peek_key(nullptr); };
    char byte;
    auto file_reads = [&](int16_t h) { return dos_read(h, &byte, 1) == 1; };

    type_a_key();
    ASSERT_EQ(int67(0x43, 2).h.ah, 0x00);
    int16_t file = dos_open(MIRAVU_SOURCE_DIR "/README.md");
    ASSERT_GE(file, 0);

    // The BIOS (and the DOS console on it): the key buffer empty again; the
    // program's expanded memory and files untouched.
    ASSERT_EQ(pc98::testing::power_on(s, Part::Bios), "");
    EXPECT_FALSE(a_key_waits());
    EXPECT_EQ(pc98::testing::machine().ems().handles_open(), 1);
    EXPECT_TRUE(file_reads(file));

    // Expanded memory: every page free again, with the settings it was
    // built from; keys and files untouched.
    type_a_key();
    s.ems_pages = 8;
    ASSERT_EQ(pc98::testing::power_on(s, Part::Ems), "");
    EXPECT_EQ(pc98::testing::machine().ems().handles_open(), 0);
    EXPECT_EQ(int67(0x42).x.dx, 8);
    EXPECT_TRUE(a_key_waits());
    EXPECT_TRUE(file_reads(file));

    // DOS's files: all closed; the keys and the expanded memory untouched.
    ASSERT_EQ(int67(0x43, 1).h.ah, 0x00);
    ASSERT_EQ(pc98::testing::power_on(s, Part::Dos), "");
    EXPECT_FALSE(file_reads(file));
    EXPECT_TRUE(a_key_waits());
    EXPECT_EQ(pc98::testing::machine().ems().handles_open(), 1);

    ASSERT_EQ(pc98::testing::power_on(pc98::Settings{}, {Part::Bios, Part::Dos, Part::Ems}), "");
    keys_rig::power_off();
}

// A device that answers one word and counts what reaches it.
struct Answering final : pc98::IoDevice {
    explicit Answering(uint16_t word) : word(word) {}
    const uint16_t word;
    int accesses = 0;
    uint8_t in8(uint16_t) override { return ++accesses, static_cast<uint8_t>(word); }
    uint16_t in16(uint16_t) override { return ++accesses, word; }
    void out8(uint16_t, uint8_t) override { ++accesses; }
    void out16(uint16_t, uint16_t) override { ++accesses; }
};

// Two machines made one after the other in one process: each has a bus of
// its own, with its own devices and its own board, and the program's calls
// (its port operations, int86) reach the one that runs; once both are taken
// down, the tests' own machine runs again with nothing of theirs.
TEST(Machine, TwoMachinesOneAfterTheOtherEachWithItsOwnBus) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("two-machines-" + std::to_string(getpid()));
    fs::create_directories(dir);
    pc98::Machine& tests_own = pc98::testing::machine();
    Answering first_device(0x1111), second_device(0x2222);
    const uint16_t kIdent0 = 0x00DE, kIdent1 = 0x01DE; // the board's word at bases 0 and 1
    {
        auto first = std::make_unique<pc98::Machine>();
        ASSERT_EQ(pc98::running_machine, first.get());
        pc98::Settings s;
        s.board_path = (dir / "first").string();
        s.timing = pc98::Timing::Instant;
        s.ems_pages = 16;
        ASSERT_EQ(first->build(Part::Board, s), "");
        ASSERT_EQ(first->build(Part::Ems, s), "");
        first->bus().attach(0x0040, 1, &first_device);
        EXPECT_EQ(brd_in16(0x0040), 0x1111);
        EXPECT_EQ(brd_in16(kIdent0), 0xFF00) << "the first machine's board at base 0";
        EXPECT_EQ(brd_in16(kIdent1), 0xFFFF);
        EXPECT_EQ(int67(0x43, 3).h.ah, 0x00);
        EXPECT_EQ(int67(0x42).x.bx, 13) << "pages free in the first machine";
    }
    EXPECT_EQ(pc98::running_machine, nullptr);
    {
        auto second = std::make_unique<pc98::Machine>();
        ASSERT_EQ(pc98::running_machine, second.get());
        pc98::Settings s;
        s.board_path = (dir / "second").string();
        s.base = 1;
        s.timing = pc98::Timing::Instant;
        s.ems_pages = 16;
        ASSERT_EQ(second->build(Part::Board, s), "");
        ASSERT_EQ(second->build(Part::Ems, s), "");
        EXPECT_EQ(brd_in16(0x0040), 0xFFFF) << "the first machine's device is not on this bus";
        EXPECT_EQ(brd_in16(kIdent0), 0xFFFF) << "nor its board";
        EXPECT_EQ(brd_in16(kIdent1), 0xFF01) << "the second machine's board at base 1";
        EXPECT_EQ(int67(0x42).x.bx, 16) << "the second machine's expanded memory is its own";
        second->bus().attach(0x0040, 1, &second_device);
        brd_out8(0x0040, 0);
        EXPECT_EQ(brd_in16(0x0040), 0x2222);
    }
    EXPECT_EQ(first_device.accesses, 1);
    EXPECT_EQ(second_device.accesses, 2);
    EXPECT_EQ(&pc98::testing::machine(), &tests_own);
    EXPECT_EQ(brd_in16(0x0040), 0xFFFF);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
