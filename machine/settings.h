// The emulated machine's settings, read once at start from the environment
// (VELDRA_* and PC98_*) and from the file a user keeps them in,
// $XDG_CONFIG_HOME/miravu/machine.conf (else ~/.config/miravu/machine.conf),
// which the environment overrides. A bad value names its variable (and the
// file's line); the machine then does not start the program (exit status 125).
#pragma once
#include "machine/program_files.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pc98 {

enum class Timing { Instant, Retrace, Auto };
enum class EmsVersion { V40, V32, None };
enum class MonitorKind { Auto, Window, Terminal, None };

struct Settings {
    std::string board_path;    // state file of the board
    bool board_present = true; // VELDRA_BOARD=none: no board in the machine
    int base = 0;              // VELDRA_BASE, 0-15
    Timing timing = Timing::Auto;
    bool fault_busy = false; // VELDRA_FAULT=busy
    EmsVersion ems = EmsVersion::V40;
    int ems_pages = 2048;       // PC98_EMS_PAGES
    long ems_map_after = -1;    // PC98_EMS_FAULT=map-after:N, -1 when none
    bool keys_scripted = false; // PC98_KEYS given
    std::string keys;           // the script's text (a @FILE read in)
    MonitorKind monitor = MonitorKind::Auto;
    bool monitor_aspect_tall = false;   // PC98_ASPECT=tall: the monitor's 640 x 480 shape
    bool monitor_scale_integer = false; // PC98_SCALE=integer: the window by whole multiples
    std::string trace_path;             // PC98_TRACE, empty when none
    bool trace_detail = false;          // PC98_TRACE_DETAIL=all
    bool notes = true;                  // PC98_NOTES=on: notes on standard error at the end
    // Not from the environment: the picture and header the program's command
    // line gives it (machine_run sets them), which the machine's outputs
    // never write over and its notes speak of.
    ProgramFiles program;

    bool operator==(const Settings&) const = default;
};

// A word a variable takes, and the value it gives the variable's member.
struct SettingWord {
    const char* text = nullptr;
    long value = 0;
};

// A whole decimal number a variable takes, after its prefix, in [lo, hi].
struct SettingNumber {
    const char* prefix = "";
    long lo = 0, hi = 0;
};

// The member of Settings that a variable's word or number sets.
using SettingMember =
    std::variant<std::monostate, bool Settings::*, int Settings::*, long Settings::*,
                 Timing Settings::*, EmsVersion Settings::*, MonitorKind Settings::*>;

// One variable the machine reads: the words and the number it takes, each
// setting its member; a variable with a text member takes any other value
// too (a path, a key script), which sets the member to 1 (a board, a key
// script given). With a file, "@FILE" gives the text the file holds.
struct SettingVariable {
    const char* name = nullptr;
    SettingMember member{};
    std::array<SettingWord, 4> words{}; // the unused ones without text
    std::optional<SettingNumber> number{};
    std::string Settings::*text = nullptr;
    const char* file = nullptr; // what an @FILE is called in a message
};

// The variables, in the order settings_parse reads them (the first bad one
// is named); the settings file takes these names, and the README's table
// and miravu(1)'s list give them in this order.
std::span<const SettingVariable> settings_variables();

// What a variable takes, as its message for a bad value says it: its
// number ("0 to 15", or "map-after:N" after a prefix), then its words,
// "4.0, 3.2 or none".
std::string settings_expected(const SettingVariable& variable);

// Parse the settings from an environment lookup (getenv by default). Returns
// an error message naming the variable, or nothing when all values are good.
std::optional<std::string> settings_parse(Settings& out,
                                          const std::function<const char*(const char*)>& env);

// The settings from the environment over the settings file (settings_file_path
// of the same lookup): a file that does not exist is none; one that cannot be
// read, is not a regular file or is larger than 1 MiB, and a bad line in it
// (not NAME=value, an unknown name, a bad value), are errors naming the file
// (and the line's number).
std::optional<std::string> settings_load(Settings& out,
                                         const std::function<const char*(const char*)>& env);

// The settings file's path: $XDG_CONFIG_HOME/miravu/machine.conf, else
// $HOME/.config/miravu/machine.conf; empty when neither is set.
std::string settings_file_path(const std::function<const char*(const char*)>& env);

// The settings the machine runs with (parsed by machine_run; defaults before).
Settings& settings();

// A setting's value as a message shows it: cut at 60 bytes ("..." then
// follows), control bytes escaped as \xNN.
std::string settings_shown_value(std::string_view value);

// The default state file: $XDG_RUNTIME_DIR/veldra/board, else /tmp/veldra-$UID/board.
std::string settings_default_board_path();

} // namespace pc98
