// The machine as one object: a part built afresh from the settings starts
// from power-on, and the parts it does not depend on keep their state.
#include "machine/ems.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"

#include <gtest/gtest.h>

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
    auto type_a_key = [] { pc98::bios_key_stroke(pc98::PcKey::A, false, false); };
    auto a_key_waits = [] { return pc98::bios_peek_key(nullptr); };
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
    EXPECT_EQ(pc98::ems_handles_open(), 1);
    EXPECT_TRUE(file_reads(file));

    // Expanded memory: every page free again, with the settings it was
    // built from; keys and files untouched.
    type_a_key();
    s.ems_pages = 8;
    ASSERT_EQ(pc98::testing::power_on(s, Part::Ems), "");
    EXPECT_EQ(pc98::ems_handles_open(), 0);
    EXPECT_EQ(int67(0x42).x.dx, 8);
    EXPECT_TRUE(a_key_waits());
    EXPECT_TRUE(file_reads(file));

    // DOS's files: all closed; the keys and the expanded memory untouched.
    ASSERT_EQ(int67(0x43, 1).h.ah, 0x00);
    ASSERT_EQ(pc98::testing::power_on(s, Part::Dos), "");
    EXPECT_FALSE(file_reads(file));
    EXPECT_TRUE(a_key_waits());
    EXPECT_EQ(pc98::ems_handles_open(), 1);

    ASSERT_EQ(pc98::testing::power_on(pc98::Settings{}, {Part::Bios, Part::Dos, Part::Ems}), "");
    keys_rig::power_off();
}

} // namespace
