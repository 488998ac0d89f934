// Where keys come from: the key script's timing rules, and a terminal (a
// pseudo-terminal here) in raw mode with and without the kitty keyboard
// protocol.
#include "tests/machine/keys_rig.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "tests/support/capture.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <atomic>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <thread>

namespace {

using pc98::PcKey;
using namespace keys_rig;
using namespace std::chrono_literals;

constexpr uint8_t RIGHT_BIT = 0x10;

class KeyScript : public ::testing::Test {
  protected:
    void TearDown() override { power_off(); }
};

int breaks = 0;
void count_break(int) {
    ++breaks;
}

// The status the program ends with while waiting for a key (an exit catcher
// must be in place), or -1 when a key came instead.
int status_of_key_wait() {
    try {
        dos_getch();
    } catch (const test_support::ProgramExit& e) {
        return e.code;
    }
    return -1;
}

TEST_F(KeyScript, KeysComeOneAtATimeInOrderEachAfterTheLastIsReleased) {
    power_on("a b RIGHT*2 ~0 c");
    EXPECT_EQ(dos_getch(), 'a');
    EXPECT_EQ(dos_getch(), 'b');
    EXPECT_EQ(dos_getch(), 0x0C); // RIGHT, as DOS defines it at power-on
    // c may come on a test, but not while RIGHT is still down.
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(dos_kbhit(), 1);
    EXPECT_EQ(dos_getch(), 'c');
}

TEST_F(KeyScript, KeysComeWhenTheProgramWaitsOrAfterNEmptyTests) {
    power_on("a b ~3 c");
    EXPECT_EQ(dos_getch(), 'a');
    // Without ~N no test brings the next key: flushes and drains find nothing.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_FALSE(buffer_has_key());
    EXPECT_EQ(dos_getch(), 'b');
    // ~3: three tests find nothing, the fourth finds c; BIOS and DOS tests
    // both count.
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_FALSE(buffer_has_key());
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_EQ(dos_kbhit(), 1);
    EXPECT_EQ(dos_kbhit(), 1);
    EXPECT_EQ(dos_getch(), 'c');
}

TEST_F(KeyScript, HeldKeysLastTheirKeySenseReads) {
    // RIGHT*3: down for three reads of group 7; other groups do not count.
    power_on("RIGHT*3 UP a SHIFT+LEFT*2 DOWN*50 x");
    dos_getch();
    EXPECT_EQ(sense(6), 0);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(sense(7), 0);
    // UP: one read by default.
    dos_getch();
    EXPECT_EQ(sense(7), 0x04);
    EXPECT_EQ(sense(7), 0);
    // A tap is released as it is typed.
    EXPECT_EQ(dos_getch(), 'a');
    EXPECT_EQ(sense(3), 0);
    // SHIFT+K: SHIFT is down from the stroke to the release.
    dos_getch();
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);
    EXPECT_EQ(sense(7), 0x08);
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);
    EXPECT_EQ(sense(7), 0x08);
    EXPECT_EQ(shift_byte(), 0);
    // Waiting for a key releases a held key at once.
    dos_getch();
    EXPECT_EQ(sense(7), 0x20);
    EXPECT_EQ(dos_getch(), 'x');
    EXPECT_EQ(sense(7), 0);
}

TEST_F(KeyScript, ActionsRunWhenTheNextKeyWouldBeTyped) {
    test_support::ScratchDir dir;
    power_on("RIGHT*1 status:st1 a break wait:40 b");
    breaks = 0;
    dos_signal(SIGINT, count_break);
    dos_getch();
    // RIGHT is still down: nothing happens on a test yet.
    dos_kbhit();
    EXPECT_FALSE(std::filesystem::exists("st1"));
    sense(7);
    dos_kbhit();
    EXPECT_TRUE(std::filesystem::exists("st1"));
    EXPECT_EQ(breaks, 0);
    // After a: the break, taken inside the same DOS call.
    EXPECT_EQ(dos_getch(), 'a');
    dos_kbhit();
    EXPECT_EQ(breaks, 1);
    // wait:40 pauses before b is typed.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dos_getch(), 'b');
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

    // A break ends a pause at once and is taken before the key after it.
    power_on("wait:20000 c");
    breaks = 0;
    dos_signal(SIGINT, count_break);
    window_event_after(20ms, [] { pc98::testing::machine().keyboard().stop(); });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(dos_getch(), 'c');
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(breaks, 1);
}

// The host's break (here SIGTERM, the window closed, the script's own
// `break`) releases every held key at once, before any DOS call, so that a
// pan that senses its key ends; the break is then taken at the next DOS
// call, and a program whose handler goes on gets the rest of the script.
TEST_F(KeyScript, TheHostsBreakReleasesEveryHeldKey) {
    power_on("SHIFT+UP*999999999 a");
    breaks = 0;
    dos_signal(SIGINT, count_break);
    dos_getch();
    EXPECT_EQ(sense(7), 0x04);
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);
    kill(getpid(), SIGTERM);
    EXPECT_EQ(sense(7), 0);
    EXPECT_EQ(shift_byte(), 0);
    EXPECT_EQ(breaks, 0) << "a BIOS call is no DOS call";
    dos_kbhit();
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(dos_getch(), 'a');

    // A key held in the window, the window closed.
    power_on();
    dos_signal(SIGINT, count_break);
    pc98::testing::machine().keyboard().host_key(PcKey::Right, true, false);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    pc98::testing::machine().keyboard().stop();
    EXPECT_EQ(sense(7), 0);
    dos_kbhit();
    EXPECT_EQ(breaks, 2);

    // The script's `break` after a held key: no action of the script runs
    // before the break is taken.
    test_support::ScratchDir dir;
    power_on("RIGHT*1 break status:st a");
    dos_signal(SIGINT, count_break);
    dos_getch();
    sense(7);
    int18(0x01); // a test for a key: the break is raised
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    int18(0x01);
    EXPECT_FALSE(std::filesystem::exists("st"));
    EXPECT_EQ(dos_getch(), 'a');
    EXPECT_EQ(breaks, 3);
    EXPECT_TRUE(std::filesystem::exists("st"));
}

// The script's CTRL+c is the PC-98 key: code 03h for console input, the
// break for the test for a waiting key.
TEST_F(KeyScript, CtrlCIsAKeyTypedOnThePc98) {
    power_on("CTRL+c ~0 CTRL+c x");
    breaks = 0;
    dos_signal(SIGINT, count_break);
    EXPECT_EQ(dos_getch(), 0x03);
    EXPECT_EQ(breaks, 0);
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(dos_getch(), 'x');
}

TEST_F(KeyScript, UsedUpWithoutATerminalIsTheBreak) {
    test_support::ExitCatcher catcher;
    power_on("a");
    EXPECT_EQ(dos_getch(), 'a');
    testing::internal::CaptureStderr();
    EXPECT_EQ(status_of_key_wait(), 130);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PC98_KEYS"), std::string::npos);

    // A window does not take over from a used-up script: a scripted run ends
    // the same way with or without one.
    for (const char* script : {"a", ""}) {
        SCOPED_TRACE(script);
        power_on(script);
        pc98::testing::machine().keyboard().set_window(true);
        if (*script) {
            EXPECT_EQ(dos_getch(), 'a');
        }
        EXPECT_EQ(status_of_key_wait(), 130);
    }

    // Without a script, the program waits for the window's keys.
    power_on();
    window_event_after(10ms, [] { tap(PcKey::Digit8); });
    EXPECT_EQ(dos_getch(), '8');
}

TEST_F(KeyScript, TokensAndTheirErrors) {
    power_on("SHIFT+CTRL+x **3 ~ + HOME F10 STOP");
    breaks = 0;
    dos_signal(SIGINT, count_break);
    EXPECT_EQ(dos_getch(), 0x18); // CTRL+x
    EXPECT_EQ(dos_getch(), '*');
    EXPECT_EQ(sense(4), 0x80); // '*' is SHIFT with the ':' key, held for 3 reads
    EXPECT_EQ(dos_getch(), '~');
    EXPECT_EQ(dos_getch(), '+');
    EXPECT_EQ(dos_getch(), 0x1A); // HOME/CLR
    EXPECT_EQ(dos_getch(), 0x00); // a function key
    tap(PcKey::Digit1);           // typed by the window, which the script replaces
    dos_kbhit();
    EXPECT_EQ(breaks, 0);
    {
        // STOP is the break; then the script is used up: the break again.
        test_support::ExitCatcher catcher;
        testing::internal::CaptureStderr();
        EXPECT_EQ(status_of_key_wait(), 130);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(breaks, 1);
    }

    for (const char* bad : {"ROLLUPP", "snap:", "wait:x", "SHIFT+", "ab", "UP*x", "~x2", "é"}) {
        pc98::settings().keys_scripted = true;
        pc98::settings().keys = std::string("a ") + bad;
        std::string error = pc98::testing::power_on(pc98::testing::Part::Keyboard);
        EXPECT_NE(error.find("PC98_KEYS"), std::string::npos) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << bad;
        // The parser alone says the same, installing nothing.
        EXPECT_EQ(pc98::Keyboard::check_script(pc98::settings().keys), error) << bad;
    }
    EXPECT_EQ(pc98::Keyboard::check_script("a UP*3 ~2 SHIFT+CTRL+F1 snap:x wait:5 break"),
              std::nullopt);
}

// ---- a terminal ----

class HostTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        tcgetattr(slave_, &before_);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        power_off();
        if (master_ >= 0) close(master_);
        close(slave_);
    }
    // Start the machine's keyboard on the terminal, which answers its first
    // questions (up to the device attributes, CSI c) as given, and the next
    // ones with `again` (none when empty), as a kitty terminal answers once
    // the machine has pushed its flags.
    void start(const std::string& answer, const std::string& again = "\x1b[?11u\x1b[?62c") {
        std::atomic<bool> started{false};
        std::thread terminal([&] {
            size_t asked = 0;
            while (!started) {
                seen_ += read_master();
                for (size_t q; (q = seen_.find("\x1b[c", asked)) != std::string::npos;) {
                    type(asked == 0 ? answer : again);
                    asked = q + 3;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        pc98::testing::machine().set_key_terminal(slave_);
        pc98::settings().keys_scripted = false;
        // The BIOS with its keyboard.
        const std::string error = pc98::testing::power_on(pc98::testing::Part::Bios);
        started = true;
        terminal.join();
        ASSERT_EQ(error, "");
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        tcdrain(master_);
        std::this_thread::sleep_for(5ms); // through the line discipline
    }
    std::string read_master() {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(master_, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }
    // What the machine wrote to the terminal since the last call.
    std::string output() {
        std::string out = seen_ + read_master();
        seen_.clear();
        return out;
    }
    void expect_given_back() {
        termios now{};
        tcgetattr(slave_, &now);
        EXPECT_EQ(now.c_lflag, before_.c_lflag);
        EXPECT_EQ(now.c_iflag, before_.c_iflag);
        EXPECT_EQ(memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc), 0);
    }
    int master_ = -1, slave_ = -1;
    termios before_{};
    std::string seen_;
};

TEST_F(HostTerminal, RawModeKeepsTheBreakSignalAndIsGivenBack) {
    start("\x1b[?62;22c");
    termios raw{};
    tcgetattr(slave_, &raw);
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_FALSE(raw.c_lflag & ECHO);
    EXPECT_TRUE(raw.c_lflag & ISIG);
    EXPECT_FALSE(raw.c_iflag & ICRNL);
    EXPECT_EQ(raw.c_cc[VSUSP], before_.c_cc[VSUSP]); // Ctrl-Z stops the job
    // the questions, and no protocol push
    EXPECT_EQ(output(), "\x1b[?u\x1b[c");

    // Keys typed, a lone ESC after its delay.
    type("6\r\x1b[6~");
    EXPECT_EQ(dos_getch(), '6');
    EXPECT_EQ(dos_getch(), 0x0D);
    EXPECT_EQ(dos_getch(), 0x1B); // ROLL UP's power-on definition: ESC v
    EXPECT_EQ(dos_getch(), 'v');
    type("\x1b");
    EXPECT_EQ(dos_getch(), 0x1B);
    EXPECT_EQ(dos_kbhit(), 0);

    // Without key releases, a key is held for a while after each arrival.
    type("\x1b[C");
    EXPECT_EQ(sense(7), RIGHT_BIT);
    std::this_thread::sleep_for(80ms);
    type("\x1b[C"); // a repeat
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sense(7), 0);
    // A key whose hold ran out before the program read its group is down
    // for that read.
    type("\x1b[B");
    EXPECT_EQ(dos_kbhit(), 1); // taken in
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sense(7), 0x20);
    EXPECT_EQ(sense(7), 0);
    type("\x1b[1;2D");
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);

    pc98::testing::machine().set_key_terminal(-1);
    pc98::testing::power_on(pc98::testing::Part::Keyboard);
    expect_given_back();
}

// The machine's own keys typed in the terminal reach the monitor's one
// dispatcher, whatever monitor the machine has (none here): F12 switches
// fast-forward at each press, in xterm's and rxvt's forms, and types nothing.
TEST_F(HostTerminal, F12InTheTerminalSwitchesFastForwardAndTypesNothing) {
    start("\x1b[?62;22c");
    pc98::Pump& pump = pc98::testing::machine().pump();
    ASSERT_FALSE(pump.fast_forward());
    type("\x1b[24~");
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_TRUE(pump.fast_forward());
    type("\x1b[24;2~\x1b[24^");
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_TRUE(pump.fast_forward());
    type("\x1b[24~");
    EXPECT_EQ(dos_kbhit(), 0);
    EXPECT_FALSE(pump.fast_forward());
}

TEST_F(HostTerminal, ATerminalThatGoesAwayIsOneBreakWithItsHangup) {
    start("\x1b[?62;22c");
    output();
    test_support::ExitCatcher catcher;
    dos_signal(SIGINT, [](int) { dos_exit(2); });
    close(master_); // the terminal's window closed
    master_ = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(status_of_key_wait(), 2); // through the program's handler
    EXPECT_NE(testing::internal::GetCapturedStderr().find("terminal has gone"), std::string::npos);
    // The kernel's hangup for the same loss is not a second break.
    kill(getpid(), SIGHUP);
    EXPECT_FALSE(pc98::testing::machine().stop().pending());
    // Any other hangup is the break.
    power_off();
    kill(getpid(), SIGHUP);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    dos_signal(SIGINT, SIG_IGN);
    dos_break_point();
}

// A key held down in a terminal with key releases, and the terminal goes
// away: the key is released, and with no other keyboard that is the break.
TEST_F(HostTerminal, AKeyHeldInATerminalThatGoesAwayIsReleased) {
    start("\x1b[?0u\x1b[?62c");
    output();
    type("\x1b[C");
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(sense(7), RIGHT_BIT);
    close(master_);
    master_ = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sense(7), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("terminal has gone"), std::string::npos);
    EXPECT_TRUE(pc98::testing::machine().stop().pending());
    dos_signal(SIGINT, SIG_IGN);
    dos_break_point();
}

TEST_F(HostTerminal, KittyProtocolGivesRealReleasesAndCtrlCIsTheBreak) {
    start("\x1b[?0u\x1b[?62c");
    // the questions, the protocol pushed and its flags read back
    EXPECT_EQ(output(), "\x1b[?u\x1b[c\x1b[>11u\x1b[?u\x1b[c");

    type("\x1b[C");
    EXPECT_EQ(sense(7), RIGHT_BIT);
    std::this_thread::sleep_for(150ms);
    type("\x1b[1;1:2C");
    EXPECT_EQ(sense(7), RIGHT_BIT); // held until its release
    type("\x1b[1;1:3C");
    EXPECT_EQ(sense(7), 0);
    EXPECT_EQ(dos_getch(), 0x0C); // press and repeat: two entries
    EXPECT_EQ(dos_getch(), 0x0C);
    EXPECT_EQ(dos_kbhit(), 0);
    // A press and its release in one read: down for the next key sense.
    type("\x1b[C\x1b[1;1:3C");
    EXPECT_EQ(sense(7), RIGHT_BIT);
    EXPECT_EQ(sense(7), 0);
    EXPECT_EQ(dos_getch(), 0x0C);

    type("\x1b[57441;2u");
    EXPECT_EQ(shift_byte(), pc98::kShiftBit);
    type("\x1b[57441;1:3u");
    EXPECT_EQ(shift_byte(), 0);

    // CTRL+C is the break once, however long it is held.
    breaks = 0;
    dos_signal(SIGINT, count_break);
    type("\x1b[99;5u");
    dos_kbhit();
    EXPECT_EQ(breaks, 1);
    dos_signal(SIGINT, count_break);
    type("\x1b[99;5:2u\x1b[99;5:2u\x1b[99;5:3u");
    dos_kbhit();
    EXPECT_EQ(breaks, 1);

    pc98::testing::machine().set_key_terminal(-1);
    pc98::testing::power_on(pc98::testing::Part::Keyboard);
    EXPECT_EQ(output(), "\x1b[<u");
    expect_given_back();
}

// A terminal, or a multiplexer in front of it, may answer the protocol's
// query and then send no releases. A key is held until its release only
// where the flags read back after the push include the release events, or
// once a release has come; until then it is held for a while after each
// press or repeat, as in any terminal, and never stays down for good.
TEST_F(HostTerminal, ReleasesCountOnceTheFlagsAreReadBackOrOneHasCome) {
    const std::string asked_twice = "\x1b[?u\x1b[c\x1b[>11u\x1b[?u\x1b[c";
    const struct {
        const char* what;
        const char* answer;
        const char* again;
        bool trusted; // releases count from the start
        std::string questions;
    } cases[] = {
        {"the flags read back", "\x1b[?0u\x1b[?62c", "\x1b[?11u\x1b[?62c", true, asked_twice},
        {"the flags not taken", "\x1b[?0u\x1b[?62c", "\x1b[?0u\x1b[?62c", false, asked_twice},
        {"the flags read back without releases", "\x1b[?0u\x1b[?62c", "\x1b[?9u\x1b[?62c", false,
         asked_twice},
        {"no answer the second time", "\x1b[?0u\x1b[?62c", "", false, asked_twice},
        {"no device attributes: nothing asked again", "\x1b[?0u", "", false,
         "\x1b[?u\x1b[c\x1b[>11u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.answer, c.again);
        EXPECT_EQ(output(), c.questions);
        type("\x1b[C");
        EXPECT_EQ(sense(7), RIGHT_BIT);
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(sense(7), c.trusted ? RIGHT_BIT : 0);
        type("\x1b[27u\x1b[32u"); // ESC and SPACE still typed
        EXPECT_EQ(dos_getch(), 0x0C);
        EXPECT_EQ(dos_getch(), 0x1B);
        EXPECT_EQ(dos_getch(), ' ');
        // A release has come: from now on a key is held until its own.
        type("\x1b[1;1:3C");
        EXPECT_EQ(sense(7), 0);
        type("\x1b[C");
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(sense(7), RIGHT_BIT);
        type("\x1b[1;1:3C");
        EXPECT_EQ(sense(7), 0);
        EXPECT_EQ(dos_getch(), 0x0C);
        EXPECT_EQ(dos_kbhit(), 0);
        pc98::testing::machine().set_key_terminal(-1);
        pc98::testing::power_on(pc98::testing::Part::Keyboard);
        EXPECT_EQ(output(), "\x1b[<u");
        expect_given_back();
    }
}

// What the machine asks the terminal, by its answers, and what it keeps of
// them for the monitor: the sixel image's size only from a terminal whose
// device attributes name sixel graphics, asked with the flags read back
// where the protocol was pushed; a terminal that answers nothing costs one
// wait, and a size it does not give is none.
TEST_F(HostTerminal, TheSixelSizeIsAskedOnlyOfATerminalWithSixel) {
    const struct {
        const char* what;
        const char* answer;
        const char* again;
        std::string questions;
        pc98::host::TerminalReplies replies;
    } cases[] = {
        {"xterm as a VT340",
         "\x1b[?63;1;2;4;6;9;15;22c",
         "\x1b[?2;0;840;585S\x1b[?63;1;2;4c",
         "\x1b[?u\x1b[c\x1b[?2;1;0S\x1b[c",
         {true, 840, 585}},
        {"a kitty terminal with sixel",
         "\x1b[?0u\x1b[?62;4c",
         "\x1b[?11u\x1b[?2;0;1280;800S\x1b[?62;4c",
         "\x1b[?u\x1b[c\x1b[>11u\x1b[?u\x1b[?2;1;0S\x1b[c",
         {true, 1280, 800}},
        {"no size given",
         "\x1b[?62;4c",
         "\x1b[?2;3;0S\x1b[?62;4c",
         "\x1b[?u\x1b[c\x1b[?2;1;0S\x1b[c",
         {true, 0, 0}},
        {"no answer the second time",
         "\x1b[?62;4c",
         "",
         "\x1b[?u\x1b[c\x1b[?2;1;0S\x1b[c",
         {true, 0, 0}},
        {"xterm as a VT420", "\x1b[?64;1;2;6;9;15;22c", "", "\x1b[?u\x1b[c", {}},
        {"no answer", "", "", "\x1b[?u\x1b[c", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.answer, c.again);
        EXPECT_EQ(output(), c.questions);
        const pc98::host::TerminalReplies& kept = pc98::host::keys_replies();
        EXPECT_EQ(kept.sixel, c.replies.sixel);
        EXPECT_EQ(kept.sixel_w, c.replies.sixel_w);
        EXPECT_EQ(kept.sixel_h, c.replies.sixel_h);
        pc98::testing::machine().set_key_terminal(-1);
        pc98::testing::power_on(pc98::testing::Part::Keyboard);
        output();
    }
}

// The job stopped from outside (SIGTSTP from another process, or SIGSTOP)
// with a key held: the terminal has its modes back meanwhile, so the key's
// release comes in the legacy form (nothing) or not at all. Once the job
// goes on the key is up, and down again with its next repeat.
TEST_F(HostTerminal, AKeyHeldWhenTheJobStopsIsReleasedWhenItGoesOn) {
    pc98::host::stop_signals_install();
    start("\x1b[?0u\x1b[?62c");
    output();
    type("\x1b[C");
    EXPECT_EQ(sense(7), RIGHT_BIT);
    kill(getpid(), SIGCONT);
    EXPECT_EQ(sense(7), 0);
    type("\x1b[1;1:2C");
    EXPECT_EQ(sense(7), RIGHT_BIT);
    type("\x1b[1;1:3C");
    EXPECT_EQ(sense(7), 0);
    signal(SIGTSTP, SIG_DFL);
    signal(SIGCONT, SIG_DFL);
    pc98::host::take_continued();
}

} // namespace
