// libFuzzer target: the machine's settings from an arbitrary environment.
// The input is an environment block, NAME=VALUE entries separated by zero
// bytes (the last entry of a name counts). A PC98_KEYS=@TEXT names a scratch
// file holding TEXT (a bare @ names a missing one), so that no host file is
// read. Checked: a refusal names a variable that was set; accepted values lie
// in their ranges; an accepted key script goes on to the key-script parser.
#include "fuzz/fuzz_support.h"
#include "machine/keyboard.h"
#include "machine/testing.h"
#include "machine/settings.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace {

const char* const kNames[] = {
    "VELDRA_BOARD",   "VELDRA_BASE",       "VELDRA_TIMING", "VELDRA_FAULT", "PC98_EMS",
    "PC98_EMS_PAGES", "PC98_EMS_FAULT",    "PC98_KEYS",     "PC98_MONITOR", "PC98_ASPECT",
    "PC98_TRACE",     "PC98_TRACE_DETAIL", "PC98_NOTES",    "PC98_SCALE",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> env;
    std::string block(reinterpret_cast<const char*>(data), size);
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

    pc98::Settings s;
    auto error = pc98::settings_parse(s, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (error) {
        bool named = false;
        for (const char* name : kNames)
            if (error->rfind(std::string(name) + ":", 0) == 0 && env.count(name)) named = true;
        fuzz::require(named, "a refusal names a variable that was set");
        return 0;
    }
    fuzz::require(s.base >= 0 && s.base <= 15, "VELDRA_BASE in 0-15");
    fuzz::require(s.ems_pages >= 0 && s.ems_pages <= 32767, "PC98_EMS_PAGES in 0-32767");
    fuzz::require(s.ems_map_after >= -1, "PC98_EMS_FAULT's count");
    fuzz::require(!s.board_present || !s.board_path.empty(), "a board has a state file");
    if (s.keys_scripted) {
        if (auto bad = pc98::keyboard_check_script(s.keys))
            fuzz::require(bad->rfind("PC98_KEYS: ", 0) == 0, "a bad script names PC98_KEYS");
    }
    return 0;
}
