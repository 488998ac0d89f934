// The machine's settings from the environment: each variable's good values
// and the message naming it for a bad one, and the key script read from a
// file.
#include "machine/settings.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "machine/testing.h"
#include "tests/support/capture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using Env = std::map<std::string, std::string>;

// The settings parsed from exactly these variables, or the error.
std::optional<std::string> parse(const Env& env, pc98::Settings* out = nullptr) {
    pc98::Settings s;
    auto error = pc98::settings_parse(s, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (out) *out = s;
    return error;
}

TEST(Settings, EachVariableTakesItsValuesAndNamesItselfForABadOne) {
    struct Case {
        const char* name;
        const char* value;
        bool good;
    } cases[] = {
        {"VELDRA_BOARD", "none", true},
        {"VELDRA_BASE", "15", true},
        {"VELDRA_BASE", "16", false},
        {"VELDRA_BASE", "-1", false},
        {"VELDRA_BASE", "1x", false},
        {"VELDRA_TIMING", "retrace", true},
        {"VELDRA_TIMING", "fast", false},
        {"VELDRA_FAULT", "busy", true},
        {"VELDRA_FAULT", "hung", false},
        {"PC98_EMS", "3.2", true},
        {"PC98_EMS", "4", false},
        {"PC98_EMS_PAGES", "0", true},
        {"PC98_EMS_PAGES", "32768", false},
        {"PC98_EMS_FAULT", "map-after:3", true},
        {"PC98_EMS_FAULT", "map-after:", false},
        {"PC98_MONITOR", "terminal", true},
        {"PC98_MONITOR", "tv", false},
        {"PC98_ASPECT", "tall", true},
        {"PC98_ASPECT", "wide", false},
        {"PC98_SCALE", "sharp", true},
        {"PC98_SCALE", "integer", true},
        {"PC98_SCALE", "2", false},
        {"PC98_TRACE_DETAIL", "all", true},
        {"PC98_TRACE_DETAIL", "ports", false},
        {"PC98_NOTES", "off", true},
        {"PC98_NOTES", "on", true},
        {"PC98_NOTES", "no", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        auto error = parse({{c.name, c.value}});
        if (c.good) {
            EXPECT_FALSE(error) << *error;
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->find(c.name), 0u) << *error;
            EXPECT_NE(error->find(std::string("'") + c.value + "'"), std::string::npos) << *error;
        }
    }
}

const char* const kVariables[] = {
    "VELDRA_BOARD",   "VELDRA_BASE",       "VELDRA_TIMING", "VELDRA_FAULT", "PC98_EMS",
    "PC98_EMS_PAGES", "PC98_EMS_FAULT",    "PC98_KEYS",     "PC98_MONITOR", "PC98_ASPECT",
    "PC98_TRACE",     "PC98_TRACE_DETAIL", "PC98_NOTES",    "PC98_SCALE",
};

TEST(Settings, AnEmptyValueIsTheSameAsAnUnsetVariable) {
    pc98::Settings unset;
    ASSERT_FALSE(parse({}, &unset));
    for (const char* name : kVariables) {
        SCOPED_TRACE(name);
        pc98::Settings empty;
        auto error = parse({{name, ""}}, &empty);
        EXPECT_FALSE(error) << *error;
        EXPECT_TRUE(empty == unset);
    }
}

// A bad value is shown cut at 60 bytes with its control bytes escaped: a
// megabyte of a value, or a terminal's escape sequences, never reach the
// message whole.
TEST(Settings, ABadValueIsShownShortAndWithoutControlBytes) {
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x7f" + std::string(1 << 20, 'x');
    auto expect_shown = [&](const std::string& message, const char* name) {
        EXPECT_EQ(message.find(name), 0u) << message.substr(0, 200);
        EXPECT_LT(message.size(), 200u);
        EXPECT_NE(message.find("\\x1b]0;owned\\x07\\x1b[2J\\x7fxxx"), std::string::npos)
            << message.substr(0, 200);
        EXPECT_NE(message.find("x..."), std::string::npos) << message.substr(0, 200);
        for (char c : message)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << int(c);
    };
    for (const char* name : kVariables) {
        std::string n = name;
        if (n == "VELDRA_BOARD" || n == "PC98_TRACE" || n == "PC98_KEYS" ||
            n == "PC98_TRACE_DETAIL")
            continue; // any value is a path or a script
        SCOPED_TRACE(name);
        auto error = parse({{name, hostile}});
        ASSERT_TRUE(error);
        expect_shown(*error, name);
    }
    {
        SCOPED_TRACE("a key script file's name");
        auto error = parse({{"PC98_KEYS", "@" + hostile}});
        ASSERT_TRUE(error);
        expect_shown(*error, "PC98_KEYS");
    }
    {
        SCOPED_TRACE("a key script's token");
        pc98::settings().keys_scripted = true;
        pc98::settings().keys = "ESC " + hostile;
        expect_shown(pc98::testing::power_on(pc98::testing::Part::Keyboard), "PC98_KEYS");
        pc98::settings() = pc98::Settings{};
        pc98::testing::power_on(pc98::testing::Part::Keyboard);
    }
    // A value cut inside a UTF-8 character keeps the character out whole.
    EXPECT_EQ(pc98::settings_shown_value(std::string(59, 'a') + "\xc3\xa9"),
              std::string(59, 'a') + "...");
    EXPECT_EQ(pc98::settings_shown_value("caf\xc3\xa9"), "caf\xc3\xa9");
    // C1 controls too (a terminal takes U+009B as CSI), in UTF-8 or alone;
    // other characters whole, whatever bytes they are made of.
    struct Shown {
        const char *value, *shown;
    } shown[] = {
        {"a\xc2\x9b"
         "2Jb",
         "a\\xc2\\x9b2Jb"},
        {"a\x9b"
         "2Jb",
         "a\\x9b2Jb"},
        {"\xe6\x97\xa5\xe6\x9c\xac",
         "\xe6\x97\xa5\xe6\x9c\xac"}, // two characters whose bytes hold 0x97, 0x9c
        {"\xe6\x97", "\xe6\\x97"},    // a character cut short
        {"\xc2\xa0", "\xc2\xa0"},
    };
    for (const Shown& s : shown) EXPECT_EQ(pc98::settings_shown_value(s.value), s.shown) << s.shown;
}

TEST(Settings, TheKeyScriptInlineOrFromAFile) {
    test_support::ScratchDir dir;
    std::ofstream("keys") << "ROLLUP\nESC\n";
    std::ofstream("empty");
    std::filesystem::create_directory("folder");

    pc98::Settings s;
    ASSERT_FALSE(parse({}, &s));
    EXPECT_FALSE(s.keys_scripted);
    ASSERT_FALSE(parse({{"PC98_KEYS", "HOME ESC"}}, &s));
    EXPECT_TRUE(s.keys_scripted);
    EXPECT_EQ(s.keys, "HOME ESC");
    ASSERT_FALSE(parse({{"PC98_KEYS", "@keys"}}, &s));
    EXPECT_EQ(s.keys, "ROLLUP\nESC\n");
    ASSERT_FALSE(parse({{"PC98_KEYS", "@empty"}}, &s));
    EXPECT_TRUE(s.keys_scripted);
    EXPECT_EQ(s.keys, "");

    // A file that is missing or cannot be read (a directory) is an error,
    // never an empty script.
    for (const char* bad : {"@missing", "@folder"}) {
        auto error = parse({{"PC98_KEYS", bad}});
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->find("PC98_KEYS"), std::string::npos) << *error;
        EXPECT_NE(error->find(bad + 1), std::string::npos) << *error;
    }
}

} // namespace
