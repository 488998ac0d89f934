// For tests, benchmarks and fuzz targets only: the machine, or a part of it,
// powered on afresh from the settings without running a program.
#pragma once
#include "machine/cpu.h"
#include "machine/settings.h"
#include "machine/the_machine.h"

#include <initializer_list>
#include <string>

namespace pc98::testing {

using Part = Machine::Part;

// Build these parts afresh from s, in the order given; the others stay as
// they are. Empty on success, else the first part's message.
inline std::string power_on(const Settings& s, std::initializer_list<Part> parts) {
    for (Part part : parts) {
        std::string error = machine().build(part, s);
        if (!error.empty()) return error;
    }
    return {};
}
inline std::string power_on(const Settings& s, Part part) {
    return power_on(s, {part});
}
// The same from the machine's settings().
inline std::string power_on(Part part) {
    return power_on(settings(), {part});
}

// Take the board out of the machine: off the bus, its state written back and
// its lock released.
inline void remove_board() {
    Settings none;
    none.board_present = false;
    machine().build(Part::Board, none);
}

// The vector table and memory map.
inline Cpu& cpu() {
    return machine().cpu();
}

} // namespace pc98::testing
