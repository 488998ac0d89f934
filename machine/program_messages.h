// The program's own messages as the machine sees them on the console (its
// Japanese lines, in Shift-JIS), each told in English with what it means for
// this run and what to do: the usage, a parameter the program refused (with
// why: an unknown letter, a number missing, apart from its letter or out of
// range, a second picture, a name longer than a DOS command line carries,
// and --help, which gets the usage in English), no file name, a picture
// that cannot be opened (with the names beside it that differ only in
// letter case or extension), no board or a board that did not start, and
// the expanded-memory messages. The machine only reads what the program
// writes; the program's output stays as it is.
#pragma once
#include "machine/program_files.h"
#include "machine/veldra/state_file.h"

#include <string>
#include <string_view>
#include <vector>

namespace pc98 {

// What the machine knows of the run, for the explanations.
struct ProgramRun {
    ProgramFiles files;
    bool utf8 = false;              // DOS names are UTF-8 host names
    std::string picture_missing;    // the host path of the picture the program could not open
    bool picture_directory = false; // the picture named is a directory (noted already)
    bool board_none = false;        // VELDRA_BOARD=none
    // Why the board's state file was not used, where it was not.
    veldra::Refusal board_refused = veldra::Refusal::None;
    bool board_fault_busy = false;
    int ems_pages = 0;          // PC98_EMS_PAGES
    bool ems_map_fault = false; // PC98_EMS_FAULT set
};

// The English for one line the program wrote (its Shift-JIS bytes, without
// the line feed): the notes' lines (without "miravu: "), or none when the
// line is not one of the program's messages.
std::vector<std::string> program_message_in_english(std::string_view line, const ProgramRun& run);

} // namespace pc98
