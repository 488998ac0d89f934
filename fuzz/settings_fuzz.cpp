// libFuzzer target: the machine's settings from an arbitrary environment and
// settings file. The input is an environment block, NAME=VALUE entries
// separated by zero bytes (the last entry of a name counts); after a double
// zero byte, the rest is the settings file's text (miravu/machine.conf under
// a scratch XDG_CONFIG_HOME; without one there is no file). HOME is never
// looked at, so that no settings file of the host is read. A PC98_KEYS=@TEXT
// of the environment names a scratch file holding TEXT (a bare @ names a
// missing one); the file's own PC98_KEYS=@PATH is read as the machine
// reads it (a regular file of at most 1 MiB, opened without blocking). Checked: a
// refusal names a variable that was set, or the settings file and one of
// its lines; accepted values lie in their ranges; an accepted key script
// goes on to the key-script parser.
#include "fuzz/fuzz_support.h"
#include "machine/keyboard.h"
#include "machine/testing.h"
#include "machine/settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> env;
    std::string block(reinterpret_cast<const char*>(data), size);
    const size_t file_at = block.find(std::string_view("\0\0", 2));
    std::string file_text;
    const bool file = file_at != std::string::npos;
    if (file) {
        file_text = block.substr(file_at + 2);
        block.resize(file_at);
    }
    for (size_t at = 0; at <= block.size();) {
        size_t end = block.find('\0', at);
        if (end == std::string::npos) end = block.size();
        std::string entry = block.substr(at, end - at);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    auto keys = env.find("PC98_KEYS");
    if (keys != env.end() && !keys->second.empty() && keys->second[0] == '@') {
        std::string text = keys->second.substr(1);
        std::string file = (fuzz::scratch_dir() / (text.empty() ? "missing" : "keys")).string();
        if (!text.empty()) std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        keys->second = "@" + file;
    }

    // The settings file where the input has one; else a directory without it.
    static const std::filesystem::path kWithFile = fuzz::scratch_dir() / "config",
                                       kWithoutFile = fuzz::scratch_dir() / "no-config";
    static const std::string kConf = [] {
        std::filesystem::create_directories(kWithFile / "miravu");
        return (kWithFile / "miravu/machine.conf").string();
    }();
    if (file) std::ofstream(kConf, std::ios::binary | std::ios::trunc) << file_text;
    env.erase("HOME");
    env["XDG_CONFIG_HOME"] = (file ? kWithFile : kWithoutFile).string();

    pc98::Settings s;
    auto error = pc98::settings_load(s, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (error) {
        bool named = false;
        for (const pc98::SettingVariable& variable : pc98::settings_variables())
            if (error->rfind(std::string(variable.name) + ":", 0) == 0 && env.count(variable.name))
                named = true;
        if (file && error->rfind(kConf + ":", 0) == 0) {
            // PATH:LINE: a line the file has, or PATH: the file's own fault.
            const std::string rest = error->substr(kConf.size() + 1);
            const long line = strtol(rest.c_str(), nullptr, 10);
            const long lines =
                1 + static_cast<long>(std::count(file_text.begin(), file_text.end(), '\n'));
            named = (line >= 1 && line <= lines) || rest.rfind(" larger than 1 MiB", 0) == 0;
        }
        fuzz::require(named, "a refusal names a variable that was set or a line of the file");
        return 0;
    }
    fuzz::require(s.base >= 0 && s.base <= 15, "VELDRA_BASE in 0-15");
    fuzz::require(s.ems_pages >= 0 && s.ems_pages <= 32767, "PC98_EMS_PAGES in 0-32767");
    fuzz::require(s.ems_map_after >= -1, "PC98_EMS_FAULT's count");
    fuzz::require(!s.board_present || !s.board_path.empty(), "a board has a state file");
    if (s.keys_scripted) {
        if (auto bad = pc98::Keyboard::check_script(s.keys))
            fuzz::require(bad->rfind("PC98_KEYS: ", 0) == 0, "a bad script names PC98_KEYS");
    }
    return 0;
}
