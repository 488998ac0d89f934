// The console on the host: which hosts get UTF-8, the conversion of the
// program's Shift-JIS output, the PC-98 sequences on a terminal, and the
// cursor given back at shutdown.
#include "machine/console.h"
#include "machine/testing.h"
#include "machine/host/text.h"
#include "machine/machine.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

using test_support::ConsoleCapture;

// UTF-8 output is chosen when the locale is UTF-8 or the output is a terminal, so a pipe under a C
// locale keeps the raw bytes. The locale comes from the first of LC_ALL, LC_CTYPE and LANG that is
// set and not empty, and one the host does not know counts as C.
TEST(ConsoleHost, LocaleAndTerminalDecideTheEncoding) {
    struct Case {
        std::map<std::string, std::string> env;
        bool terminal;
        bool utf8_locale, to_utf8;
    };
    const Case cases[] = {
        {{{"LC_ALL", "C"}}, false, false, false},
        {{{"LC_ALL", "C"}}, true, false, true},
        {{{"LC_ALL", "POSIX"}}, true, false, true},
        {{}, true, false, true}, // nothing set: the C locale
        {{}, false, false, false},
        {{{"LANG", "C.UTF-8"}}, false, true, true},
        {{{"LC_ALL", "C.UTF-8"}}, true, true, true},
        {{{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, false, false, false}, // LC_ALL wins
        {{{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, false, true, true}, // then LC_CTYPE
        {{{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, false, true, true},    // empty is unset
        {{{"LANG", "xx_NOWHERE.UTF-8"}}, true, false, true},           // unknown: falls back to C
    };
    for (const Case& c : cases) {
        // A name missing from the map gives null, which stands for an unset variable, while LC_ALL
        // set to nothing comes back as an empty string, so both forms are tried.
        auto env = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        pc98::ConsoleHost h = pc98::console_host_for(env, c.terminal);
        std::string label = "terminal " + std::to_string(c.terminal);
        for (const auto& [name, value] : c.env) label += " " + name + "=" + value;
        EXPECT_EQ(h.utf8_locale, c.utf8_locale) << label;
        EXPECT_EQ(h.to_utf8, c.to_utf8) << label;
        EXPECT_EQ(h.terminal, c.terminal) << label;
    }
}

TEST(ConsoleEncoding, ShiftJisAndUtf8BothWays) {
    struct Case {
        std::string sjis, utf8;
    };
    const Case cases[] = {
        {"MIRAVU \\ ~", "MIRAVU \\ ~"},   // 0x5C stays a backslash
        {"\x95\x5c\x8e\xa6", "表示"},     // second byte 0x5C
        {"\x81\x40\x82\x60", "\u3000Ａ"}, // ideographic space, full-width A
        {"\xb1\xdd", "ｱﾝ"},               // half-width katakana
        {"\x87\x40", "①"},                // NEC special character
        {"\x1b[>5h\r\n", "\x1b[>5h\r\n"}, // control bytes
    };
    // Each row is converted in both directions, so a new row must be a pair that survives the
    // round trip.
    for (const Case& c : cases) {
        EXPECT_EQ(pc98::host::sjis_to_utf8(c.sjis), c.utf8);
        EXPECT_EQ(pc98::host::utf8_to_sjis(c.utf8), c.sjis);
    }
    // What cannot be converted passes as it is.
    EXPECT_EQ(pc98::host::sjis_to_utf8("a\x80z"), "a\x80z");
    EXPECT_EQ(pc98::host::sjis_to_utf8("a\x82"), "a\x82");
    // 0xFF cannot occur in UTF-8, and the four bytes after it are a well-formed character that
    // Shift-JIS has no code for; both are left alone.
    EXPECT_EQ(pc98::host::utf8_to_sjis("a\xff\xf0\x9f\x98\x80z"), "a\xff\xf0\x9f\x98\x80z");
}

TEST(ConsoleOutput, EncodingAndSequencesByHost) {
    struct Case {
        const char* name;
        bool to_utf8, terminal;
        std::vector<std::string> writes;
        std::string expected;
    };
    const std::string hide = "\x1b[>5h", show = "\x1b[>5l", keys_off = "\x1b[>1h",
                      keys_on = "\x1b[>1l", clear = "\x1b*";
    const Case cases[] = {
        {"pipe, raw",
         false,
         false,
         {"\x95\x5c" + hide + clear + "\x82"},
         "\x95\x5c" + hide + clear + "\x82"},
        {"pipe, UTF-8",
         true,
         false,
         {"\x95\x5c\x8e\xa6" + hide + keys_off + clear},
         "表示" + hide + keys_off + clear},
        {"character split across writes", true, false, {"a\x95", "\x5c", "b"}, "a表b"},
        {"lead byte before a non-trail byte", true, false, {"\x95\n"}, "\x95\n"},
        {"terminal, UTF-8",
         true,
         true,
         {hide + "\x82\xa0" + show + keys_off + keys_on + clear},
         "\x1b[?25lあ\x1b[?25h\x1b[?1049h\x1b[2J\x1b[H"},
        {"sequence split across writes", true, true, {"x\x1b[", ">5", "hy"}, "x\x1b[?25ly"},
        {"other sequences pass", true, true, {"\x1b[2J\x1b[>3h\x1b"}, "\x1b[2J\x1b[>3h\x1b"},
        {"terminal, raw", false, true, {"\x95\x5c" + hide}, "\x95\x5c\x1b[?25l"},
    };
    for (const Case& c : cases) {
        ConsoleCapture capture(c.to_utf8, c.terminal);
        for (const std::string& w : c.writes)
            pc98::testing::machine().console().write(w.data(), w.size());
        pc98::testing::machine().console().flush(); // a trailing held byte comes out as it stands
        EXPECT_EQ(capture.take(), c.expected) << c.name;
    }
}

// Each BEL the program writes sounds the beep once, and still reaches the
// host, whether it comes alone, among text or after a held lead byte.
TEST(ConsoleOutput, EveryBelSoundsTheBeepAndStillReachesTheHost) {
    ConsoleCapture capture(true, false);
    int beeps = 0;
    pc98::testing::machine().console().set_beep([&beeps] { ++beeps; });
    for (const std::string w : {"\a", "a\a\ab", "\x95", "\a"})
        pc98::testing::machine().console().write(w.data(), w.size());
    pc98::testing::machine().console().flush();
    pc98::testing::machine().console().set_beep({});
    EXPECT_EQ(beeps, 4);
    EXPECT_EQ(capture.take(), "\aa\a\ab\x95\a");
}

TEST(ConsoleOutput, ShutdownShowsTheCursorTheProgramHid) {
    for (bool leave_hidden : {true, false}) {
        pc98::testing::power_on(pc98::testing::Part::Console);
        ConsoleCapture capture(true, true);
        std::string seq = leave_hidden ? "\x1b[>5h" : "\x1b[>5h\x1b[>5l";
        pc98::testing::machine().console().write(seq.data(), seq.size());
        capture.take();
        pc98::machine_shutdown();
        EXPECT_EQ(capture.take(), leave_hidden ? "\x1b[?25h" : "") << leave_hidden;
    }
}

// On a terminal the text screen is the alternate screen from the program's
// first clear; at shutdown the normal screen comes back followed by what
// was written after the last clear (beeps sound once). Into a pipe the bytes
// pass as they are.
TEST(ConsoleOutput, TheTextScreenIsTheAlternateScreenFromTheFirstClear) {
    const std::string clear = "\x1b*", enter = "\x1b[?1049h\x1b[2J\x1b[H", again = "\x1b[H\x1b[2J",
                      leave = "\x1b[0m\x1b[?1049l";
    const std::string long_line = std::string(9000, 'x') + "\r\n";
    struct Case {
        const char* name;
        bool terminal;
        std::string written;
        std::string during, at_shutdown;
    } cases[] = {
        {"into a pipe", false, "A" + clear + "B", "A" + clear + "B", ""},
        {"no clear: the normal screen", true, "A\r\n", "A\r\n", ""},
        {"one clear", true, "banner\r\n" + clear + "message\r\n",
         "banner\r\n" + enter + "message\r\n", leave + "message\r\n"},
        {"the last clear counts", true, "A" + clear + "B" + clear + "C\a",
         "A" + enter + "B" + again + "C\a", leave + "C"},
        {"cleared last", true, clear + "B" + clear, enter + "B" + again, leave},
        {"only the last lines of a long text", true, clear + long_line + long_line + "end",
         enter + long_line + long_line + "end", leave + long_line + "end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc98::testing::power_on(pc98::testing::Part::Console);
        ConsoleCapture capture(true, c.terminal);
        pc98::testing::machine().console().write(c.written.data(), c.written.size());
        EXPECT_EQ(capture.take(), c.during);
        pc98::machine_shutdown();
        EXPECT_EQ(capture.take(), c.at_shutdown);
    }
}

} // namespace
