// Files the machine writes for its user: the trace, the key script's status:
// and snap: files, and the board tool's pictures. Each is opened without
// harming the board's own state file, and every write and the close are
// checked, so that a failure is said rather than lost. What an output must
// keep off (the board's state file, the program's picture and header) is
// given by its caller.
#pragma once
#include "machine/program_files.h"

#include <cstdio>
#include <string>

namespace pc98 {

struct Settings;

// The files the machine's outputs never write over.
struct KeptFiles {
    std::string board;    // the board's state file (empty: the machine has none)
    ProgramFiles program; // the program's picture and header, by their DOS names
    bool utf8 = false;    // those names found as under a UTF-8 locale
};

// What the settings s keep: their board's file and their program's files,
// whose DOS names are found as under a UTF-8 locale when utf8.
KeptFiles kept_files_of(const Settings& s, bool utf8);

// PATH opened for writing as fopen's "w" does (made with mode 0666 less the
// umask; a regular file emptied), except that the board's state file (the
// same file as kept.board by device and inode, under any name) and the
// program's picture and header (as its DOS file service finds them, under
// any name) are refused and left as they are, and a FIFO that no one reads
// is refused rather than waited for. nullptr with *error ("PATH: reason").
FILE* output_open(const std::string& path, const KeptFiles& kept, std::string* error);

// PATH made anew for writing (mode 0666 less the umask), never replacing
// anything: nullptr with *taken set when the name is in use, else with
// *error ("PATH: reason").
FILE* output_create(const std::string& path, bool* taken, std::string* error);

// Flush and close: false with *error ("PATH: reason") when a write or the
// close failed.
bool output_close(FILE* f, const std::string& path, std::string* error);

// The whole of `text` into PATH, opened as output_open does.
bool output_write(const std::string& path, const KeptFiles& kept, const std::string& text,
                  std::string* error);

} // namespace pc98
