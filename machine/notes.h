// The machine's notes: where it sees that a run will not do what was meant
// (the picture is a host picture file such as a PNG or a JPEG, or a
// directory; its size header is not in the F_ALL / W H form), one line each
// on standard error, prefixed "miravu:", after the program has ended and the
// terminal is given back. The DOS file service tells it what the program
// opens; the program's output, the trace and the exit status stay as they
// are. PC98_NOTES=off: none.
#pragma once
#include "machine/program_files.h"

#include <string>
#include <vector>

namespace pc98 {

class Notes {
  public:
    // On or off, the picture and header the command line gives, and whether
    // DOS names become UTF-8 host names.
    void configure(bool on, const ProgramFiles& files, bool utf8);

    // The program opened a DOS name, found at host path, by handle or as a
    // text stream (fd open for reading; what is read from it is not moved).
    void opened(const char* dos_name, const std::string& path, int fd, bool text);
    // The program could not open a DOS name found at host path.
    void not_opened(const char* dos_name, const std::string& path);

    const std::vector<std::string>& lines() const { return lines_; }
    // The notes to fd, once.
    void write(int fd);

  private:
    void add(std::string line);

    bool on_ = false;
    bool utf8_ = false;
    ProgramFiles files_;
    std::vector<std::string> lines_;
};

// What kind of host picture file the first bytes of a file show: its
// format's name and usual extension, or nullptr when none. size: the file's.
struct PictureFormat {
    const char* name;
    const char* extension;
};
const PictureFormat* picture_format_of(std::string_view first_bytes, long long size);

// A word of a shell command (bash, zsh, ksh): as it is when it needs no
// quoting, else in single quotes, or in $'...' when it holds control bytes.
std::string shell_word(std::string_view word);

} // namespace pc98
