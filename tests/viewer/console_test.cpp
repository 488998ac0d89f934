// The viewer's console: the nine key definitions saved, replaced and put back
// in table order, the codes the keys send meanwhile, the console sequences,
// the drain of typed-ahead keys, and the display switches.
#include "tests/machine/keys_rig.h"
#include "tests/support/capture.h"
#include "viewer/viewer.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using pc98::PcKey;
using namespace keys_rig;
using test_support::ConsoleCapture;

struct SpecialKey {
    PcKey key;
    uint16_t selector;
    std::string viewer_code;
};
const SpecialKey special_keys[KEY_TABLE_SIZE] = {
    {PcKey::RollUp, 0x15, "\x14"}, {PcKey::RollDown, 0x16, "\x15"}, {PcKey::Ins, 0x17, "\x12"},
    {PcKey::Del, 0x18, "\x11"},    {PcKey::Up, 0x19, "\x1e"},       {PcKey::Left, 0x1A, "\x1d"},
    {PcKey::Right, 0x1B, "\x1c"},  {PcKey::Down, 0x1C, "\x1f"},     {PcKey::HomeClr, 0x1D, "\x0b"},
};

std::string sent_by(PcKey key) {
    tap(key);
    std::string out;
    while (dos_kbhit()) out += static_cast<char>(dos_getch());
    return out;
}

class ViewerConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        power_on();
        // What the keys sent before the program started.
        for (const SpecialKey& k : special_keys) before_.push_back(sent_by(k.key));
    }
    void TearDown() override { power_off(); }
    void expect_keys_as_before() {
        for (int i = 0; i < KEY_TABLE_SIZE; ++i)
            EXPECT_EQ(sent_by(special_keys[i].key), before_[i]) << "key " << i;
    }
    std::vector<std::string> before_;
};

TEST_F(ViewerConsole, DefinitionsSavedReplacedAndPutBackInTableOrder) {
    // A user's own definition is kept whatever it holds.
    uint8_t own[6] = {'r', 'u', 0, 0xFF, 0, 1};
    set_key_definition(0x15, own);
    before_[0] = "ru";

    ConsoleCapture console;
    Trace trace;
    save_key_table();
    EXPECT_EQ(memcmp(key_table[0].saved_definition, own, 6), 0);
    EXPECT_EQ(console.take(), "") << "saving changes nothing";

    console_enter();
    EXPECT_EQ(console.take(), "\x1b[>5h\x1b[>1h\x1b*");
    for (int i = 0; i < KEY_TABLE_SIZE; ++i)
        EXPECT_EQ(sent_by(special_keys[i].key), special_keys[i].viewer_code) << "key " << i;

    console_leave();
    EXPECT_EQ(console.take(), "\x1b[>5l\x1b[>1l");
    expect_keys_as_before();

    std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 27u);
    for (int i = 0; i < KEY_TABLE_SIZE; ++i) {
        char ax[8];
        snprintf(ax, sizeof ax, "%04x", special_keys[i].selector);
        EXPECT_EQ(lines[i].substr(0, 22), std::string("intdc cl=0c ax=") + ax + " ->");
        EXPECT_EQ(lines[9 + i].substr(0, 22), std::string("intdc cl=0d ax=") + ax + " <-");
        EXPECT_EQ(lines[18 + i].substr(0, 22), std::string("intdc cl=0d ax=") + ax + " <-");
        EXPECT_EQ(lines[18 + i].substr(23), lines[i].substr(23)) << "put back as read";
    }
    EXPECT_EQ(lines[0], "intdc cl=0c ax=0015 -> 72 75 00 ff 00 01");
    EXPECT_EQ(lines[9], "intdc cl=0d ax=0015 <- 14 00 00 00 00 00");
    EXPECT_EQ(lines[17], "intdc cl=0d ax=001d <- 0b 00 00 00 00 00");
}

TEST_F(ViewerConsole, LeavingWithoutEnteringAndTwiceIsHarmless) {
    ConsoleCapture console;
    save_key_table();
    console_leave();
    EXPECT_EQ(console.take(), "\x1b[>5l\x1b[>1l");
    expect_keys_as_before();
    console_enter();
    console_leave();
    console_leave();
    expect_keys_as_before();
}

TEST_F(ViewerConsole, DrainThrowsAwayTypedAheadKeysAndNeverWaits) {
    drain_keys(); // an empty buffer: back at once, without a key source
    tap(PcKey::Right);
    tap(PcKey::Digit6);
    tap(PcKey::Space);
    drain_keys();
    EXPECT_EQ(dos_kbhit(), 0);

    // A script's next key is not typed by a drain.
    power_on("a");
    drain_keys();
    EXPECT_EQ(dos_getch(), 'a');
}

TEST_F(ViewerConsole, DisplaySwitches) {
    Trace trace;
    graphics_display_off();
    text_display_off();
    EXPECT_FALSE(pc98::testing::machine().console().text_display());
    EXPECT_FALSE(pc98::testing::machine().bios().graphics_display());
    text_display_on();
    EXPECT_TRUE(pc98::testing::machine().console().text_display());
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"int18 ah=41", "int18 ah=0d", "int18 ah=0c"}));
}

} // namespace
