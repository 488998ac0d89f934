// The terminal's byte stream decoded into PC-98 keys: the sequences of the
// common terminals, the machine's own keys, a lone ESC and split sequences.
#include "machine/terminal_keys.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using pc98::HostKeyEvent;
using pc98::PcKey;
using namespace std::chrono_literals;

std::vector<HostKeyEvent> decode(const std::string& bytes, bool give_up = false) {
    pc98::TerminalDecoder d;
    auto t0 = std::chrono::steady_clock::now();
    d.feed(bytes.data(), bytes.size(), t0);
    return d.take(give_up ? t0 + 1s : t0);
}

HostKeyEvent press(PcKey k, bool shift = false, bool ctrl = false) {
    return {HostKeyEvent::Press, k, shift, ctrl};
}

TEST(TerminalBytes, SequencesOfTheCommonTerminalsBecomePc98Keys) {
    using E = HostKeyEvent;
    struct Case {
        const char* bytes;
        E event;
    } cases[] = {
        {"\x1b[A", press(PcKey::Up)},
        {"\x1bOB", press(PcKey::Down)},
        {"\x1b[1;2C", press(PcKey::Right, true)},
        {"\x1bO2D", press(PcKey::Left, true)},
        {"\x1b[1;5D", press(PcKey::Left, false, true)},
        {"\x1b[a", press(PcKey::Up, true)},
        {"\x1b[H", press(PcKey::HomeClr)},
        {"\x1bOH", press(PcKey::HomeClr)},
        {"\x1b[1~", press(PcKey::HomeClr)},
        {"\x1b[7~", press(PcKey::HomeClr)},
        {"\x1b[2~", press(PcKey::Ins)},
        {"\x1b[3~", press(PcKey::Del)},
        {"\x1b[5~", press(PcKey::RollDown)},
        {"\x1b[6~", press(PcKey::RollUp)},
        {"\x1b[6;2~", press(PcKey::RollUp, true)},
        {"\x1b[5$", press(PcKey::RollDown, true)},
        {"\x1bOP", press(PcKey::F1)},
        {"\x1b[[E", press(PcKey::F5)},
        {"\x1b[21~", press(PcKey::F10)},
        {"\x1b[15;2~", press(PcKey::F5, true)},
        {"\x1b[17;5~", press(PcKey::F6, false, true)},
        {"\x1b[17^", press(PcKey::F6, false, true)},
        {"\r", press(PcKey::Return)},
        {"\n", press(PcKey::Return)},
        {"\x1bOM", press(PcKey::Return)},
        {" ", press(PcKey::Space)},
        {"\t", press(PcKey::Tab)},
        {"\x7f", press(PcKey::Bs)},
        {"2", press(PcKey::Digit2)},
        {"q", press(PcKey::Q)},
        {"Q", press(PcKey::Q, true)},
        {"+", press(PcKey::Semicolon, true)},
        {"\x1a", press(PcKey::Z, false, true)},
        {"\x1bx", press(PcKey::X)},
        // kitty's key events
        {"\x1b[99;5u", press(PcKey::C, false, true)},
        {"\x1b[1;1:2C", E{E::Repeat, PcKey::Right, false, false}},
        {"\x1b[1;1:3C", E{E::Release, PcKey::Right, false, false}},
        {"\x1b[57441;2u", press(PcKey::Shift, true)},
        {"\x1b[57441;1:3u", E{E::Release, PcKey::Shift, false, false}},
        {"\x1b[57362u", press(PcKey::Stop)},
        {"\x1b[27u", press(PcKey::Esc)},
        {"\x1b[13;1:3u", E{E::Release, PcKey::Return, false, false}},
        {"\x1b[97;2u", press(PcKey::A, true)},
        {"\x1b[61;2u", press(PcKey::Semicolon, true)}, // '+' on a US keyboard
        {"\x1b[57421u", press(PcKey::RollDown)},
        {"\x1b[57400u", press(PcKey::Kp1)},
    };
    for (const Case& c : cases) {
        auto events = decode(c.bytes);
        ASSERT_EQ(events.size(), 1u) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(events[0], c.event) << testing::PrintToString(std::string(c.bytes));
    }
    // Nothing for keys the PC-98 lacks, reports, and text beyond ASCII.
    for (const char* none : {"\x1b[4~", "\x1b[24~", "\x1b[5;10R", "\xc3\xa9", "\x1b[200~"})
        EXPECT_TRUE(decode(none).empty()) << testing::PrintToString(std::string(none));
}

// F12 (fast-forward), Print Screen and Ctrl+F5 (the screenshot) are the
// machine's own keys, not PC-98 keys: each press counts once, F12 in the
// legacy and in the kitty protocol's form, Print Screen in the kitty
// protocol's (the only one that reports it), Ctrl+F5 in xterm's, the kitty
// protocol's and rxvt's, with other modifiers too; none of them types
// anything, not even its release, while F5 without Ctrl is the PC-98's f·5.
TEST(TerminalBytes, F12PrintScreenAndCtrlF5AreTheMachinesOwnKeys) {
    const struct {
        const char* bytes;
        int fast_forward, screenshot;
        bool typed; // a PC-98 key
    } cases[] = {
        {"\x1b[24~", 1, 0, false},
        {"\x1b[24;5~", 1, 0, false},
        {"\x1b[24;1:1~", 1, 0, false},
        {"\x1b[24;1:2~", 0, 0, false},
        {"\x1b[24;1:3~", 0, 0, false},
        {"\x1b[24~\x1b[24~", 2, 0, false},
        {"\x1b[24^", 1, 0, false}, // rxvt's, with Ctrl, as xterm's
        {"\x1b[24$", 1, 0, false}, // rxvt's, with Shift
        {"\x1b[23~", 0, 0, false}, // F11 is nothing
        {"\x1b[21~", 0, 0, true},  // F10 is a PC-98 key
        {"\x1b[57361u", 0, 1, false},
        {"\x1b[57361;1:1u", 0, 1, false},
        {"\x1b[57361;3u", 0, 1, false}, // with Alt
        {"\x1b[57361;1:2u", 0, 0, false},
        {"\x1b[57361;1:3u", 0, 0, false},
        {"\x1b[57361u\x1b[57361;1:3u\x1b[57361u", 0, 2, false},
        // Ctrl+F5: xterm's, with Shift, with Alt; the kitty protocol's press,
        // repeat and release; rxvt's, and with Shift
        {"\x1b[15;5~", 0, 1, false},
        {"\x1b[15;6~", 0, 1, false},
        {"\x1b[15;7~", 0, 1, false},
        {"\x1b[15;5:1~", 0, 1, false},
        {"\x1b[15;5:2~", 0, 0, false},
        {"\x1b[15;5:3~", 0, 0, false},
        {"\x1b[15^", 0, 1, false},
        {"\x1b[15@", 0, 1, false},
        {"\x1b[15;5~\x1b[15;5:3~\x1b[15;5~", 0, 2, false},
        // F5 without Ctrl, and Ctrl with the keys beside it: PC-98 keys
        {"\x1b[15~", 0, 0, true},
        {"\x1b[15;2~", 0, 0, true},
        {"\x1b[15$", 0, 0, true},
        {"\x1b[[E", 0, 0, true},
        {"\x1b[14;5~", 0, 0, true},
        {"\x1b[17;5~", 0, 0, true},
        {"\x1b[17^", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        pc98::TerminalDecoder d;
        auto now = std::chrono::steady_clock::now();
        d.feed(c.bytes, strlen(c.bytes), now);
        auto events = d.take(now + 1s);
        EXPECT_EQ(
            std::count(d.machine_keys.begin(), d.machine_keys.end(), pc98::MachineKey::FastForward),
            c.fast_forward);
        EXPECT_EQ(
            std::count(d.machine_keys.begin(), d.machine_keys.end(), pc98::MachineKey::Screenshot),
            c.screenshot);
        EXPECT_EQ(events.empty(), !c.typed) << events.size();
    }
}

TEST(TerminalBytes, LoneEscapeAfterTheDelayAndSplitSequences) {
    pc98::TerminalDecoder d;
    auto t0 = std::chrono::steady_clock::now();
    d.feed("\x1b", 1, t0);
    EXPECT_TRUE(d.take(t0 + 49ms).empty());
    std::chrono::steady_clock::time_point deadline;
    ASSERT_TRUE(d.waiting(&deadline));
    EXPECT_EQ(deadline, t0 + pc98::TerminalDecoder::ESCAPE_DELAY);
    EXPECT_EQ(d.take(t0 + 50ms), std::vector<HostKeyEvent>{press(PcKey::Esc)});
    EXPECT_FALSE(d.waiting(nullptr));

    // The rest of a sequence in time makes it one key.
    d.feed("\x1b[", 2, t0);
    d.feed("1;2", 3, t0 + 10ms);
    EXPECT_TRUE(d.take(t0 + 20ms).empty());
    d.feed("A", 1, t0 + 30ms);
    EXPECT_EQ(d.take(t0 + 30ms), std::vector<HostKeyEvent>{press(PcKey::Up, true)});

    // ESC ESC, ESC with a sequence, and a started sequence given up.
    EXPECT_EQ(decode("\x1b\x1b[B"),
              (std::vector<HostKeyEvent>{press(PcKey::Esc), press(PcKey::Down)}));
    EXPECT_EQ(decode("\x1b[", true),
              (std::vector<HostKeyEvent>{press(PcKey::Esc), press(PcKey::LBracket)}));
    // An answer of the terminal's cut short types nothing: no ESC, no digits.
    for (const char* cut : {"\x1b[?", "\x1b[?62;4", "\x1b[?2;0;1000"})
        EXPECT_TRUE(decode(cut, true).empty()) << testing::PrintToString(std::string(cut));
    EXPECT_EQ(decode("\x1b[?62;4\x1b[B", true), std::vector<HostKeyEvent>{press(PcKey::Down)});

    // A sequence longer than any, sent faster than the delay gives it up, is
    // dropped whole to its final byte: none of it is typed (its ESC would
    // end the program), given up or not, and the keys after its end (its
    // final byte, a new sequence, or a pause as long as the delay) are keys.
    for (const char* after : {"x", "\x1b[B", ""}) {
        SCOPED_TRACE(testing::PrintToString(std::string(after)));
        pc98::TerminalDecoder endless;
        endless.feed("\x1b[", 2, t0);
        const std::string parameters(512, ';');
        for (int i = 0; i < 8; ++i)
            endless.feed(parameters.data(), parameters.size(), t0 + 1ms * i);
        EXPECT_TRUE(endless.take(t0 + 1s).empty());
        endless.feed(after, strlen(after), t0 + 9ms);
        const auto then = *after ? t0 + 10ms : t0 + 100ms;
        endless.feed("q", 1, then);
        std::vector<HostKeyEvent> keys{press(PcKey::Q)};
        if (*after == '\x1b') keys.insert(keys.begin(), press(PcKey::Down));
        EXPECT_EQ(endless.take(then), keys);
    }

    // The terminal's answers to the protocol query are not keys.
    pc98::TerminalDecoder q;
    q.feed("\x1b[?1u\x1b[?62;22c", 14, t0);
    EXPECT_TRUE(q.take(t0).empty());
    EXPECT_TRUE(q.kitty_reply);
    EXPECT_TRUE(q.device_reply);
}

// The terminal's answers to the machine's questions: what they say, and that
// none of them, nor a piece of one given up, is taken for anything it does
// not say. Keys typed around an answer still count.
TEST(TerminalBytes, TheTerminalsAnswersSayWhatItHas) {
    const struct {
        const char* bytes;
        int kitty_flags; // -1: no kitty answer
        bool device;     // device attributes answered
        bool sixel;      // ... with sixel graphics
        int sixel_w, sixel_h;
        std::vector<HostKeyEvent> keys;
    } cases[] = {
        {"\x1b[?11u", 11, false, false, 0, 0, {}},
        {"\x1b[?u", 0, false, false, 0, 0, {}},
        // xterm started as a VT340, its sixel image's size; foot; tmux built
        // with sixel, which answers as a VT100
        {"\x1b[?2;0;1000;1000S\x1b[?63;1;2;4;6;9;15;22c", -1, true, true, 1000, 1000, {}},
        {"\x1b[?0u\x1b[?62;4;22c", 0, true, true, 0, 0, {}},
        {"\x1b[?1;2;4c", -1, true, true, 0, 0, {}},
        // the features without 4: plain xterm, the Linux console, a VT100
        // class of 4 (not a feature), 14 or 40 (not 4), 4 as a sub-field only
        {"\x1b[?2;3;0S\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", -1, true, false, 0, 0, {}},
        {"\x1b[?6c", -1, true, false, 0, 0, {}},
        {"\x1b[?4;6c", -1, true, false, 0, 0, {}},
        {"\x1b[?62;14;40c", -1, true, false, 0, 0, {}},
        {"\x1b[?62;1:4c", -1, true, false, 0, 0, {}},
        // no size: a failure, the colour registers' answer, a size of nothing
        {"\x1b[?2;1;0S", -1, false, false, 0, 0, {}},
        {"\x1b[?1;0;256S", -1, false, false, 0, 0, {}},
        {"\x1b[?2;0;0;480S", -1, false, false, 0, 0, {}},
        {"\x1b[?2;0;640S", -1, false, false, 0, 0, {}},
        // keys typed before and after the answers
        {"a\x1b[?1u\x1b[?62;4cb", 1, true, true, 0, 0, {press(PcKey::A), press(PcKey::B)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        pc98::TerminalDecoder d;
        auto t0 = std::chrono::steady_clock::now();
        d.feed(c.bytes, strlen(c.bytes), t0);
        EXPECT_EQ(d.take(t0 + 1s), c.keys);
        EXPECT_EQ(d.kitty_reply, c.kitty_flags >= 0);
        EXPECT_EQ(d.kitty_flags, c.kitty_flags);
        EXPECT_EQ(d.device_reply, c.device);
        EXPECT_EQ(d.device_sixel, c.sixel);
        EXPECT_EQ(d.sixel_w, c.sixel_w);
        EXPECT_EQ(d.sixel_h, c.sixel_h);
        EXPECT_FALSE(d.release_seen);
    }
}

// Whether the terminal has sent a key's release: the protocol's event type 3,
// in any key's form; a repeat or a press is not one.
TEST(TerminalBytes, AReleaseIsSeenOnlyInARelease) {
    const struct {
        const char* bytes;
        bool seen;
    } cases[] = {
        {"\x1b[1;1:3C", true},     {"\x1b[97;1:3u", true},  {"\x1b[6;1:3~", true},
        {"\x1b[1;1:2C", false},    {"\x1b[97;1:1u", false}, {"\x1b[97;3u", false},
        {"\x1b[C\x1b[6~a", false}, {"\x1b[?3u", false},
    };
    for (const auto& c : cases) {
        pc98::TerminalDecoder d;
        auto t0 = std::chrono::steady_clock::now();
        d.feed(c.bytes, strlen(c.bytes), t0);
        d.take(t0);
        EXPECT_EQ(d.release_seen, c.seen) << testing::PrintToString(std::string(c.bytes));
    }
}

} // namespace
