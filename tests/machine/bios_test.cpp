// The keyboard device and INT 18h, the special-key definitions of INT DCh,
// DOS console input, INT 21h function 35h, and the break's delivery.
#include "machine/ports.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"
#include "tests/support/capture.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using pc98::PcKey;
using namespace keys_rig;

int handled = 0;
void count_break(int sig) {
    EXPECT_EQ(sig, SIGINT);
    ++handled;
}

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override { power_on(); }
    void TearDown() override { power_off(); }
};

TEST_F(Keyboard, KeySenseGroupsAndShiftByte) {
    struct Case {
        PcKey key;
        int group;
        uint8_t bit;
    } cases[] = {
        {PcKey::Ins, 7, 0x01},     {PcKey::Del, 7, 0x02},    {PcKey::Up, 7, 0x04},
        {PcKey::Left, 7, 0x08},    {PcKey::Right, 7, 0x10},  {PcKey::Down, 7, 0x20},
        {PcKey::HomeClr, 7, 0x40}, {PcKey::RollUp, 6, 0x40}, {PcKey::RollDown, 6, 0x80},
        {PcKey::Esc, 0, 0x01},     {PcKey::Digit2, 0, 0x04}, {PcKey::Space, 6, 0x10},
    };
    for (const Case& c : cases) {
        pc98::testing::machine().keyboard().host_key(c.key, true, false);
        EXPECT_EQ(sense(c.group), c.bit) << "key " << int(c.key);
        pc98::testing::machine().keyboard().host_key(c.key, false, false);
        EXPECT_EQ(sense(c.group), 0) << "key " << int(c.key);
    }
    // Two held keys of one group read together.
    pc98::testing::machine().keyboard().host_key(PcKey::Up, true, false);
    pc98::testing::machine().keyboard().host_key(PcKey::Right, true, false);
    EXPECT_EQ(sense(7), 0x14);

    EXPECT_EQ(shift_byte(), 0);
    pc98::testing::machine().keyboard().host_key(PcKey::Shift, true, true);
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);
    pc98::testing::machine().keyboard().host_key(PcKey::Ctrl, true, true, true);
    EXPECT_EQ(shift_byte(), pc98::kShiftBit | pc98::kCtrlBit);
    pc98::testing::machine().keyboard().host_key(PcKey::Shift, false, false, true);
    pc98::testing::machine().keyboard().host_key(PcKey::Ctrl, false, false, false);
    EXPECT_EQ(shift_byte(), 0);
    // A key that arrives with SHIFT held shows it in the shift byte.
    pc98::testing::machine().keyboard().host_key(PcKey::Left, true, true);
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);
}

// However short a press, the program sees it: a key pressed and released
// between two of its reads (a window's press and release taken in one
// service) is down for the next read of its group, and up after it; its
// stroke is in the key buffer all the same.
TEST_F(Keyboard, AKeyReleasedBeforeItsGroupIsReadIsDownForOneRead) {
    struct Case {
        PcKey key;
        uint16_t entry; // INT 18h 00h's AX: key code, key data
    } cases[] = {
        {PcKey::Right, 0x3C00},   {PcKey::Up, 0x3A00},     {PcKey::RollUp, 0x3600},
        {PcKey::HomeClr, 0x3E00}, {PcKey::Digit6, 0x0636},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        const int group = static_cast<int>(c.key) >> 3;
        const uint8_t bit = static_cast<uint8_t>(1u << (static_cast<int>(c.key) & 7));
        tap(c.key);
        EXPECT_EQ(int18(0x00).x.ax, c.entry);
        EXPECT_EQ(sense(group ^ 1), 0) << "another group's read leaves it";
        EXPECT_EQ(sense(group), bit);
        EXPECT_EQ(sense(group), 0);
    }

    // Tapped twice before a read: two strokes, one read down.
    tap(PcKey::Left);
    tap(PcKey::Left);
    EXPECT_EQ(sense(7), 0x08);
    EXPECT_EQ(sense(7), 0);
    EXPECT_EQ(int18(0x00).x.ax, 0x3B00);
    EXPECT_EQ(int18(0x00).x.ax, 0x3B00);
    EXPECT_EQ(int18(0x01).h.bh, 0);

    // SHIFT is the state the next key finds, not held for a read: after a
    // SHIFT+Q the program never sensed, an arrow pressed alone finds SHIFT
    // up, and so glides instead of stopping after one pixel.
    tap(PcKey::Q, true);
    int18(0x00);
    pc98::testing::machine().keyboard().host_key(PcKey::Right, true, false);
    EXPECT_EQ(sense(7), 0x10);
    EXPECT_EQ(shift_byte(), 0);
    pc98::testing::machine().keyboard().host_key(PcKey::Right, false, false);
    EXPECT_EQ(int18(0x00).x.ax, 0x3C00);

    // A second STOP tapped before any read is a second press: the break again.
    dos_signal(SIGINT, SIG_IGN);
    tap(PcKey::Stop);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    dos_break_point();
    tap(PcKey::Stop);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    dos_break_point();
    dos_signal(SIGINT, SIG_DFL);
}

TEST_F(Keyboard, KeyBufferEntriesSenseAndRead) {
    EXPECT_EQ(int18(0x01).h.bh, 0);
    tap(PcKey::A);
    tap(PcKey::A, true);
    tap(PcKey::RollUp);
    REGS r = int18(0x01);
    EXPECT_EQ(r.h.bh, 1);
    EXPECT_EQ(r.x.ax, 0x1D61); // sensing leaves the entry in the buffer
    EXPECT_EQ(int18(0x00).x.ax, 0x1D61);
    EXPECT_EQ(int18(0x00).x.ax, 0x1D41);
    EXPECT_EQ(int18(0x00).x.ax, 0x3600); // special keys have no key data
    EXPECT_EQ(int18(0x01).h.bh, 0);

    // A repeat while the key is held is one more entry; the buffer holds 16.
    pc98::testing::machine().keyboard().host_key(PcKey::Digit6, true, false);
    for (int i = 0; i < 30; ++i)
        pc98::testing::machine().keyboard().host_key(PcKey::Digit6, true, false);
    int entries = 0;
    while (int18(0x01).h.bh) {
        EXPECT_EQ(int18(0x00).x.ax, 0x0636);
        ++entries;
    }
    EXPECT_EQ(entries, 16);
}

TEST_F(Keyboard, StopAndCtrlCAreTheBreakNotKeys) {
    tap(PcKey::Stop);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    EXPECT_EQ(int18(0x01).h.bh, 0);
    power_on();
    tap(PcKey::C, false, true);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    EXPECT_EQ(int18(0x01).h.bh, 0);
    power_on();
    EXPECT_FALSE(pc98::testing::machine().stop().pending());
    pc98::testing::machine().keyboard().stop(); // the window closed
    EXPECT_TRUE(pc98::testing::machine().stop().pending());

    // Held down, STOP and CTRL+C are one break: their repeats raise no more.
    struct Held {
        PcKey key;
        bool ctrl;
    } held[] = {{PcKey::Stop, false}, {PcKey::C, true}};
    for (const Held& h : held) {
        power_on();
        dos_signal(SIGINT, SIG_IGN);
        pc98::testing::machine().keyboard().host_key(h.key, true, false, h.ctrl);
        EXPECT_TRUE(pc98::testing::machine().stop().pending());
        dos_break_point();
        for (int i = 0; i < 3; ++i)
            pc98::testing::machine().keyboard().host_key(h.key, true, false, h.ctrl);
        EXPECT_FALSE(pc98::testing::machine().stop().pending()) << static_cast<int>(h.key);
        pc98::testing::machine().keyboard().host_key(h.key, false, false, h.ctrl);
        EXPECT_FALSE(pc98::testing::machine().stop().pending());
        EXPECT_EQ(int18(0x01).h.bh, 0);
        dos_signal(SIGINT, SIG_DFL);
    }
}

TEST_F(Keyboard, DisplayCallsAreTracedKeyPollingIsNot) {
    Trace trace;
    int18(0x0D);
    EXPECT_FALSE(pc98::testing::machine().console().text_display());
    int18(0x0C);
    EXPECT_TRUE(pc98::testing::machine().console().text_display());
    int18(0x41);
    EXPECT_FALSE(pc98::testing::machine().bios().graphics_display());
    int18(0x01);
    int18(0x02);
    int18(0x04, 7);
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"int18 ah=0d", "int18 ah=0c", "int18 ah=41"}));
}

TEST_F(Keyboard, WithTheDetailKeyPollingAndConsoleInputAreTracedWithTheirResults) {
    test_support::ConsoleCapture capture;
    Trace trace;
    pc98::testing::machine().trace().set_detail(true);
    pc98::testing::machine().bios().key_state(PcKey::Right, true);
    tap(PcKey::Q);
    int18(0x04, 7);
    int18(0x01);
    int18(0x00);
    int18(0x02);
    tap(PcKey::Digit6);
    dos_kbhit();
    dos_getch();
    dos_kbhit();
    dos_printf("%c", 7);
    dos_puts("ok");
    int18(0x0C);
    pc98::testing::machine().trace().set_detail(false);
    int18(0x01);
    dos_kbhit();
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                 "int18 ah=04 al=07 -> ah=10",
                                 "int18 ah=01 -> bh=01 ah=10 al=71",
                                 "int18 ah=00 -> ah=10 al=71",
                                 "int18 ah=02 -> al=00",
                                 "dos kbhit -> 1",
                                 "dos getch -> 36",
                                 "dos kbhit -> 0",
                                 "dos out 07",
                                 "dos out 6f 6b 0a",
                                 "int18 ah=0c",
                             }));
}

// A CTRL+C typed on the PC-98's keyboard (as the key script types it) is the
// key code 03h. The DOS calls that check for the break take it from the
// buffer as the break; console input without break checking reads it; other
// calls leave it where it is.
TEST_F(Keyboard, ATypedCtrlCIsCodeThreeAndTheBreakWhereDosChecksForIt) {
    test_support::ConsoleCapture capture;
    struct Case {
        const char* call;
        std::function<void()> make;
        bool breaks, taken;
    } cases[] = {
        {"console input", [] { EXPECT_EQ(dos_getch(), 0x03); }, false, true},
        {"the test for a key", [] { EXPECT_EQ(dos_kbhit(), 0); }, true, true},
        {"console output", [] { dos_putch('x'); }, true, true},
        {"a file call", [] { dos_close(-1); }, false, false},
        {"the keyboard BIOS", [] { int18(0x01); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        power_on();
        handled = 0;
        dos_signal(SIGINT, count_break);
        pc98::testing::machine().bios().key_stroke(PcKey::C, false, true);
        EXPECT_FALSE(pc98::testing::machine().stop().pending()) << "a key, not the host's break";
        EXPECT_EQ(int18(0x01).x.ax, 0x2B03);
        c.make();
        EXPECT_EQ(handled, c.breaks ? 1 : 0);
        EXPECT_EQ(int18(0x01).h.bh, c.taken ? 0 : 1);
        dos_signal(SIGINT, SIG_DFL);
    }
    // The host's own CTRL+C (the terminal's, the window's) stays the break.
    power_on();
    tap(PcKey::C, false, true);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    EXPECT_EQ(int18(0x01).h.bh, 0);
}

// INT DCh with CL and the key number; the 6-byte block as DS:DX.
void intdc(uint8_t cl, uint16_t key, uint8_t* block) {
    REGS r{};
    SREGS s{};
    r.x.ax = key;
    r.h.cl = cl;
    s.ds_dx = block;
    int86x(0xDC, &r, &r, &s);
}

std::string read_keys() {
    std::string out;
    while (dos_kbhit()) out += static_cast<char>(dos_getch());
    return out;
}

TEST_F(Keyboard, SpecialKeyDefinitionsReadInstalledAndSent) {
    Trace trace;
    // The definitions DOS starts with, and what the keys send with them.
    struct Case {
        uint16_t number;
        PcKey key;
        std::string sent;
    } cases[] = {
        {0x15, PcKey::RollUp, "\x1bv"},
        {0x16, PcKey::RollDown, "\x1bw"},
        {0x17, PcKey::Ins, "\x1bP"},
        {0x18, PcKey::Del,
         "\x1b"
         "D"},
        {0x19, PcKey::Up, "\x0b"},
        {0x1A, PcKey::Left, "\x08"},
        {0x1B, PcKey::Right, "\x0c"},
        {0x1C, PcKey::Down, "\x0a"},
        {0x1D, PcKey::HomeClr, "\x1a"},
    };
    for (const Case& c : cases) {
        uint8_t block[6];
        memset(block, 0xEE, sizeof block);
        intdc(0x0C, c.number, block);
        std::string expected = c.sent;
        expected.resize(6, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 6), expected) << c.number;
        tap(c.key);
        EXPECT_EQ(read_keys(), c.sent) << c.number;
    }
    // A new definition is what the key sends from then on, up to its first
    // zero byte; it reads back whole.
    uint8_t mine[6] = {'a', 'b', 0, 'z', 0, 0};
    intdc(0x0D, 0x1B, mine);
    tap(PcKey::Right);
    EXPECT_EQ(read_keys(), "ab");
    uint8_t back[6] = {};
    intdc(0x0C, 0x1B, back);
    EXPECT_EQ(memcmp(back, mine, 6), 0);
    // Defined to send nothing: the key is dropped, and no key waits.
    uint8_t none[6] = {};
    intdc(0x0D, 0x1B, none);
    tap(PcKey::Right);
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_EQ(int18(0x01).h.bh, 0);
    // Key numbers this machine has no definition for leave the block alone.
    uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
    intdc(0x0C, 0x01, untouched);
    intdc(0x0C, 0x1E, untouched);
    EXPECT_EQ(untouched[0], 9);

    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "intdc cl=0c ax=0015 -> 1b 76 00 00 00 00");
    EXPECT_EQ(lines[8], "intdc cl=0c ax=001d -> 1a 00 00 00 00 00");
    EXPECT_EQ(lines[9], "intdc cl=0d ax=001b <- 61 62 00 7a 00 00");
    EXPECT_EQ(lines[10], "intdc cl=0c ax=001b -> 61 62 00 7a 00 00");
    EXPECT_EQ(lines[11], "intdc cl=0d ax=001b <- 00 00 00 00 00 00");
}

TEST_F(Keyboard, ConsoleInputGivesKeyDataForOrdinaryKeys) {
    struct Case {
        PcKey key;
        bool shift, ctrl;
        int code;
    } cases[] = {
        {PcKey::Digit2, false, false, '2'},  {PcKey::Digit8, false, false, '8'},
        {PcKey::Return, false, false, 0x0D}, {PcKey::Space, false, false, ' '},
        {PcKey::Esc, false, false, 0x1B},    {PcKey::Q, false, false, 'q'},
        {PcKey::Q, true, false, 'Q'},        {PcKey::Semicolon, true, false, '+'},
        {PcKey::A, false, true, 0x01},       {PcKey::F1, false, false, 0x00},
        {PcKey::Kp6, false, false, '6'},
    };
    for (const Case& c : cases) {
        tap(c.key, c.shift, c.ctrl);
        EXPECT_EQ(dos_kbhit(), 1);
        EXPECT_EQ(dos_kbhit(), 1) << "the test consumes nothing";
        EXPECT_EQ(dos_getch(), c.code) << int(c.key);
        EXPECT_EQ(dos_kbhit(), 0);
    }
}

TEST_F(Keyboard, Interrupt21Function35GivesTheVectorsSegment) {
    Trace trace;
    pc98::testing::machine().cpu().set_vector(0x77, 0xABCD, [](REGS&, SREGS&) {});
    REGS r{};
    SREGS s{};
    r.h.ah = 0x35;
    r.h.al = 0x77;
    int86x(0x21, &r, &r, &s);
    EXPECT_EQ(s.es, 0xABCD);
    EXPECT_EQ(r.x.bx, 0);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"int21 ah=35 al=77 -> es=abcd"});
    pc98::testing::machine().cpu().set_vector(0x77, 0, {});
}

TEST_F(Keyboard, BreakWaitsForADosCallWithInterruptsOn) {
    handled = 0;
    EXPECT_EQ(dos_signal(SIGINT, count_break), SIG_DFL);
    pc98::testing::machine().stop().raise(SIGINT);
    // BIOS calls are not DOS calls.
    int18(0x01);
    int18(0x04, 7);
    EXPECT_EQ(handled, 0);
    // Inside a board command (interrupts masked) the break stays pending.
    brd_interrupts_off();
    dos_break_point();
    EXPECT_EQ(handled, 0);
    brd_interrupts_on();
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    dos_kbhit();
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(pc98::testing::machine().stop().pending());
    // The handler is reset as it runs; ignoring works.
    EXPECT_EQ(dos_signal(SIGINT, SIG_IGN), SIG_DFL);
    pc98::testing::machine().stop().raise(SIGINT);
    dos_kbhit();
    EXPECT_FALSE(pc98::testing::machine().stop().pending());
    EXPECT_EQ(dos_signal(SIGTERM, count_break), SIG_ERR);

    // A break while the program waits for a key ends the wait; the handler
    // runs inside it, and the wait goes on when the handler returns.
    dos_signal(SIGINT, [](int) {
        ++handled;
        tap(PcKey::Digit4);
    });
    window_event_after(std::chrono::milliseconds(20),
                       [] { pc98::testing::machine().keyboard().stop(); });
    EXPECT_EQ(dos_getch(), '4');
    EXPECT_EQ(handled, 2);
}

TEST_F(Keyboard, WithoutAHandlerTheBreakEndsTheProgram) {
    test_support::ExitCatcher catcher;
    struct Case {
        int sig;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const Case& c : cases) {
        power_on();
        pc98::testing::machine().stop().raise(c.sig);
        try {
            dos_kbhit();
            ADD_FAILURE() << "the program went on";
        } catch (const test_support::ProgramExit& e) {
            EXPECT_EQ(e.code, c.status);
        }
    }
    // A host signal goes through the program's handler like the break.
    power_on();
    handled = 0;
    dos_signal(SIGINT, count_break);
    raise(SIGTERM);
    dos_kbhit();
    EXPECT_EQ(handled, 1);
}

} // namespace
