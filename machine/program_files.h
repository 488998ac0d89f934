// The files the program's command line gives it, as the machine sees them
// before the program runs: its picture argument, the picture's DOS name
// (".Q0" added when the name has no extension) and its size header's (the
// extension replaced by ".FAL"), the size its -x and -y options give and
// the frame's clearing its -c option asks for.
// The machine's own outputs are never written over those files, and its
// notes on standard error speak of them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pc98 {

struct ProgramFiles {
    std::vector<std::string> arguments; // the command line after the program's name
    bool given = false;                 // a picture argument is there
    std::string argument;               // the picture as typed (in the program's Shift-JIS)
    std::string picture;                // DOS names
    std::string header;
    int width_option = 0, height_option = 0; // -x, -y (the last of each); 0 when not given
    int clear_option = 1;                    // -c (the last), 1 when not given

    bool operator==(const ProgramFiles&) const = default;
};

// An argument the program takes as an option: one that begins with '-', or
// with '/' and holds no further '/'.
bool program_option(std::string_view argument);

// The picture argument is the first one that is not an option (an option
// begins with '-', or with '/' and holds no further '/').
ProgramFiles program_files_of(int argc, char** argv);

// A decimal number as the program reads one ("%d" into a 16-bit integer):
// white space skipped, a sign, digits. False, with *at unchanged, when there
// is none or it does not fit; else *at is past it.
bool scan_program_number(std::string_view text, size_t* at, int* value);

} // namespace pc98
