// The machine's settings from the environment: each variable's good values
// and the message naming it for a bad one, and the key script read from a
// file; the settings file under the environment, its bad lines named by
// number.
#include "machine/settings.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "machine/testing.h"
#include "tests/support/capture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

// A lookup of exactly these variables.
std::function<const char*(const char*)> lookup_in(const Env& env) {
    return [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// The settings parsed from exactly these variables, or the error.
std::optional<std::string> parse(const Env& env, pc98::Settings* out = nullptr) {
    pc98::Settings s;
    auto error = pc98::settings_parse(s, lookup_in(env));
    if (out) *out = s;
    return error;
}

// Values of each variable, good and bad.
struct Value {
    const char* name;
    const char* value;
    bool good;
};
const Value kValues[] = {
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
    {"PC98_KEYS", "HOME ESC", true},
    {"PC98_TRACE", "trace.txt", true},
};

TEST(Settings, EachVariableTakesItsValuesAndNamesItselfForABadOne) {
    for (const Value& c : kValues) {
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

// What each variable takes, as the message for a bad value says it.
TEST(Settings, ABadValueSaysWhatTheVariableTakes) {
    const char* const messages[] = {
        "VELDRA_BASE: bad value 'x' (expected 0 to 15)",
        "VELDRA_TIMING: bad value 'x' (expected instant, retrace or auto)",
        "VELDRA_FAULT: bad value 'x' (expected busy or none)",
        "PC98_EMS: bad value 'x' (expected 4.0, 3.2 or none)",
        "PC98_EMS_PAGES: bad value 'x' (expected 0 to 32767)",
        "PC98_EMS_FAULT: bad value 'x' (expected map-after:N or none)",
        "PC98_MONITOR: bad value 'x' (expected auto, window, terminal or none)",
        "PC98_ASPECT: bad value 'x' (expected square or tall)",
        "PC98_SCALE: bad value 'x' (expected sharp or integer)",
        "PC98_NOTES: bad value 'x' (expected on or off)",
        "PC98_TRACE_DETAIL: bad value 'x' (expected all or none)",
    };
    for (const std::string message : messages) {
        const std::string name = message.substr(0, message.find(':'));
        EXPECT_EQ(parse({{name, "x"}}), message);
    }
    // Of several bad values, the first in the order of the variables is named.
    EXPECT_EQ(parse({{"PC98_TRACE_DETAIL", "x"}, {"PC98_NOTES", "x"}, {"VELDRA_FAULT", "x"}}),
              "VELDRA_FAULT: bad value 'x' (expected busy or none)");
    EXPECT_EQ(parse({{"PC98_TRACE_DETAIL", "x"}, {"PC98_NOTES", "x"}}),
              "PC98_NOTES: bad value 'x' (expected on or off)");
}

std::string read_source(const char* path) {
    std::ifstream in(std::string(MIRAVU_SOURCE_DIR) + "/" + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a text after the line `from`, up to the first that `ends`.
std::vector<std::string> lines_after(const std::string& text, const std::string& from,
                                     bool (*ends)(const std::string&)) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && ends(line)) break;
        if (inside) lines.push_back(line);
        inside |= line == from;
    }
    return lines;
}

// A variable's number as a text shows it: its prefix (between the marks
// given) or its range.
std::string number_shown(const pc98::SettingNumber& n, const char* before, const char* after,
                         const char* to) {
    if (*n.prefix) return before + std::string(n.prefix) + after;
    return std::to_string(n.lo) + to + std::to_string(n.hi);
}

// The README's table of the variables and miravu(1)'s list give those the
// machine reads, in its order, each with the words and the number it
// takes; the README's default is what the variable unset gives.
TEST(Settings, TheReadmeAndTheManualGiveTheVariablesAsTheMachineTakesThem) {
    const auto variables = pc98::settings_variables();
    pc98::Settings defaults;
    ASSERT_FALSE(parse({}, &defaults));

    std::vector<std::string> rows =
        lines_after(read_source("README.md"), "| variable | values | default |",
                    [](const std::string& line) { return line.rfind('|', 0) != 0; });
    ASSERT_FALSE(rows.empty()) << "no table of the variables in the README";
    rows.erase(rows.begin()); // |---|---|---|
    ASSERT_EQ(rows.size(), variables.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const pc98::SettingVariable& variable = variables[i];
        SCOPED_TRACE(rows[i]);
        const std::string name = std::string("| `") + variable.name + "` | ";
        ASSERT_EQ(rows[i].rfind(name, 0), 0u) << "not the row of " << variable.name;
        const size_t cut = rows[i].rfind(" | ");
        const std::string values = rows[i].substr(name.size(), cut - name.size());
        std::string default_value = rows[i].substr(cut + 3, rows[i].size() - cut - 5);
        std::erase(default_value, '`');
        for (const pc98::SettingWord& word : variable.words) {
            if (!word.text) continue;
            EXPECT_TRUE(values.find(std::string("`") + word.text + "`") != std::string::npos ||
                        default_value == word.text)
                << word.text;
        }
        if (variable.number) {
            EXPECT_NE(values.find(number_shown(*variable.number, "`", "N`", "-")),
                      std::string::npos);
        }
        if (!variable.text) {
            pc98::Settings s;
            auto error = parse({{variable.name, default_value}}, &s);
            EXPECT_FALSE(error) << *error;
            EXPECT_TRUE(s == defaults)
                << "the default, " << default_value << ", is not the unset one";
        }
    }

    // miravu(1): .TP, .B NAME, then its text, for each variable.
    std::vector<std::string> names, texts;
    for (const std::string& line :
         lines_after(read_source("man/miravu.1"), ".SH ENVIRONMENT",
                     [](const std::string& line) { return line.rfind(".SH", 0) == 0; })) {
        if (line == ".TP") {
            names.emplace_back();
        } else if (!names.empty() && names.back().empty() && line.rfind(".B ", 0) == 0) {
            names.back() = line.substr(3);
            texts.emplace_back();
        } else if (!texts.empty()) {
            texts.back() += " " + line;
        }
    }
    ASSERT_EQ(names.size(), variables.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const pc98::SettingVariable& variable = variables[i];
        ASSERT_EQ(names[i], variable.name);
        std::string text = texts[i];
        for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
        // Its words, each a word of the text.
        std::set<std::string> words;
        std::string word;
        for (char c : text + " ") {
            if (std::string_view(" \t\"(),;:").find(c) == std::string_view::npos) {
                word += c;
            } else {
                if (!word.empty() && word.back() == '.') word.pop_back();
                words.insert(word);
                word.clear();
            }
        }
        SCOPED_TRACE(text);
        for (const pc98::SettingWord& w : variable.words) {
            if (!w.text) continue;
            EXPECT_TRUE(words.count(w.text)) << variable.name << ": " << w.text;
        }
        if (variable.number) {
            EXPECT_NE(text.find(number_shown(*variable.number, "", "", " to ")), std::string::npos)
                << variable.name;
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

// The settings loaded with this environment, XDG_CONFIG_HOME the scratch
// directory unless the environment names one.
std::optional<std::string> load(const test_support::ScratchDir& dir, Env env,
                                pc98::Settings* out = nullptr) {
    env.emplace("XDG_CONFIG_HOME", dir.path().string());
    pc98::Settings s;
    auto error = pc98::settings_load(s, lookup_in(env));
    if (out) *out = s;
    return error;
}

TEST(SettingsFile, ItsLinesUnderTheEnvironment) {
    test_support::ScratchDir dir;
    const std::string conf = "miravu/machine.conf";
    dir.write(conf, "# the machine I use\r\n"
                    "\r\n"
                    "PC98_EMS_PAGES=100\r\n"
                    "  VELDRA_TIMING = retrace  \n"
                    "PC98_KEYS='ROLLUP ESC'\n"
                    "PC98_NOTES=on\n"
                    "PC98_NOTES=off\n"
                    "VELDRA_BASE=\n"
                    "PC98_MONITOR=none"); // no line end at the end
    pc98::Settings s;
    ASSERT_FALSE(load(dir, {}, &s));
    EXPECT_EQ(s.ems_pages, 100);
    EXPECT_EQ(s.timing, pc98::Timing::Retrace);
    EXPECT_EQ(s.keys, "ROLLUP ESC") << "quotes around the whole value dropped";
    EXPECT_FALSE(s.notes) << "a later line of a name counts";
    EXPECT_EQ(s.base, 0) << "an empty value is unset";
    EXPECT_EQ(s.monitor, pc98::MonitorKind::None);

    // The environment over the file; an empty variable leaves the file's.
    ASSERT_FALSE(load(dir, {{"PC98_EMS_PAGES", "7"}, {"PC98_MONITOR", ""}}, &s));
    EXPECT_EQ(s.ems_pages, 7);
    EXPECT_EQ(s.monitor, pc98::MonitorKind::None);
    // A bad variable of the environment is named as ever, without the file.
    auto error = load(dir, {{"PC98_EMS_PAGES", "many"}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("PC98_EMS_PAGES: bad value 'many'", 0), 0u) << *error;
    // A bad value of the file that the environment overrides is not looked at.
    dir.write(conf, "PC98_EMS=5.0\n");
    EXPECT_FALSE(load(dir, {{"PC98_EMS", "none"}}));
}

// Every variable of the environment may be kept in the file, and its
// value there is taken as the environment's would be.
TEST(SettingsFile, ItTakesEveryVariableAsTheEnvironmentDoes) {
    test_support::ScratchDir dir;
    for (const Value& c : kValues) {
        if (!c.good) continue;
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        dir.write("miravu/machine.conf", std::string(c.name) + "=" + c.value + "\n");
        pc98::Settings from_file, from_environment;
        auto error = load(dir, {}, &from_file);
        EXPECT_FALSE(error) << *error;
        ASSERT_FALSE(parse({{c.name, c.value}}, &from_environment));
        EXPECT_TRUE(from_file == from_environment);
    }
}

TEST(SettingsFile, ABadLineIsNamedWithTheFileAndItsNumber) {
    test_support::ScratchDir dir;
    const std::string path = (dir.path() / "miravu/machine.conf").string();
    struct Case {
        const char* text;
        std::string message; // after "PATH:"
    } cases[] = {
        {"PC98_EMS=4.0\r\nPC98_EMS_PAGES=lots\r\n",
         "2: PC98_EMS_PAGES: bad value 'lots' (expected 0 to 32767)"},
        {"# comment\n\nPC98_EMS none\n", "3: not NAME=value: 'PC98_EMS none'"},
        {"export PC98_EMS=none\n",
         "1: unknown setting 'export PC98_EMS' (the machine's settings are VELDRA_* and PC98_*, "
         "as in the environment)"},
        {"pc98_ems=none\n", "1: unknown setting 'pc98_ems' (the machine's settings are VELDRA_* "
                            "and PC98_*, as in the environment)"},
        {"=none\n", "1: unknown setting '' (the machine's settings are VELDRA_* and PC98_*, as "
                    "in the environment)"},
        {"PC98_NOTES=off # quiet\n", "1: PC98_NOTES: bad value 'off # quiet' (expected on or off)"},
        {"PC98_KEYS=@missing\n", "1: PC98_KEYS: key script file 'missing': cannot read: No such "
                                 "file or directory"},
        {"PC98_ASPECT=\x1b[2J\n", "1: PC98_ASPECT: bad value '\\x1b[2J' (expected square or tall)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("miravu/machine.conf", c.text);
        auto error = load(dir, {});
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, path + ":" + c.message);
    }
}

// No file is no settings; a file that is there and cannot be taken stops
// the machine, as a bad line does: its settings were meant.
TEST(SettingsFile, MissingIsNoneUnreadableOrHugeIsAnError) {
    test_support::ScratchDir dir;
    pc98::Settings defaults, s;
    ASSERT_FALSE(parse({}, &defaults));
    ASSERT_FALSE(load(dir, {}, &s));
    EXPECT_TRUE(s == defaults) << "no miravu directory";
    std::filesystem::create_directory("miravu");
    ASSERT_FALSE(load(dir, {}, &s));
    EXPECT_TRUE(s == defaults) << "no file in it";
    dir.write("file", "");
    ASSERT_FALSE(load(dir, {{"XDG_CONFIG_HOME", (dir.path() / "file").string()}}, &s))
        << "its directory a file";

    const std::string path = (dir.path() / "miravu/machine.conf").string();
    std::filesystem::create_directory(path);
    auto error = load(dir, {});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, path + ": not a regular file");
    std::filesystem::remove(path);
    dir.write("miravu/machine.conf", "# " + std::string(1 << 20, 'x') + "\n");
    error = load(dir, {});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, path + ": larger than 1 MiB");
    if (geteuid() != 0) {
        dir.write("miravu/machine.conf", "PC98_EMS=none\n");
        std::filesystem::permissions(path, std::filesystem::perms::none);
        error = load(dir, {});
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, path + ": cannot read: Permission denied");
    }
}

TEST(SettingsFile, ItsPlaceByTheBaseDirectoryRules) {
    auto path = [](const Env& env) { return pc98::settings_file_path(lookup_in(env)); };
    EXPECT_EQ(path({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}), "/c/miravu/machine.conf");
    EXPECT_EQ(path({{"HOME", "/h"}}), "/h/.config/miravu/machine.conf");
    EXPECT_EQ(path({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}), "/h/.config/miravu/machine.conf");
    EXPECT_EQ(path({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}), "/h/.config/miravu/machine.conf")
        << "a relative XDG_CONFIG_HOME is ignored";
    EXPECT_EQ(path({}), "");
}

} // namespace
