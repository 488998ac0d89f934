// The machine's settings from the environment: each variable's good values
// and the message naming it for a bad one, and the key script read from a
// file.
#include "machine/settings.h"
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
        {"VELDRA_BOARD", "", false},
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
        {"PC98_TRACE_DETAIL", "all", true},
        {"PC98_TRACE_DETAIL", "ports", false},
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
