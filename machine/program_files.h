// The files the program's command line gives it, as the machine sees them
// before the program runs: its picture argument, the picture's DOS name
// (".Q0" added when the name has no extension) and its size header's (the
// extension replaced by ".FAL"). The machine's own outputs are never written
// over them, and its notes on standard error speak of them.
#pragma once
#include <string>
#include <vector>

namespace pc98 {

struct ProgramFiles {
    bool given = false;   // a picture argument is there
    std::string argument; // the picture as typed (in the program's Shift-JIS)
    std::string picture;  // DOS names
    std::string header;

    // The DOS names, none when there is no picture argument.
    std::vector<std::string> names() const;
};

// The picture argument is the first one that is not an option (an option
// begins with '-', or with '/' and holds no further '/').
ProgramFiles program_files_of(int argc, char** argv);

} // namespace pc98
