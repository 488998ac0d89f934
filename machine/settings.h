// The emulated machine's settings, read from the environment once at start
// (VELDRA_* and PC98_*). A bad value names its variable; the machine then does
// not start the program (exit status 125).
#pragma once
#include "machine/program_files.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Parse the settings from an environment lookup (getenv by default). Returns
// an error message naming the variable, or nothing when all values are good.
std::optional<std::string> settings_parse(Settings& out,
                                          const std::function<const char*(const char*)>& env);

// The settings the machine runs with (parsed by machine_run; defaults before).
Settings& settings();

// A setting's value as a message shows it: cut at 60 bytes ("..." then
// follows), control bytes escaped as \xNN.
std::string settings_shown_value(std::string_view value);

// The default state file: $XDG_RUNTIME_DIR/veldra/board, else /tmp/veldra-$UID/board.
std::string settings_default_board_path();

} // namespace pc98
