// The machine's notes: where it sees that a run will not do what was meant,
// one line each on standard error, prefixed "miravu:". What can be known
// before the picture is shown (the picture is a host picture file such as a
// PNG or a JPEG; its size header is not in the F_ALL / W H form; its length
// does not match the size it is read at) is said at once, as the program
// opens its files, and again after the terminal is given back where it went
// to the terminal's alternate screen (the text screen's or the picture's);
// the rest (a directory named as the
// picture, and after each of the program's own messages what it means, in
// English) after the program has ended and the terminal is given back. The
// DOS file service tells it what the program opens; the program's output,
// the trace and the exit status stay as they are. PC98_NOTES=off: none.
#pragma once
#include "machine/program_files.h"
#include "machine/program_messages.h"
#include "machine/settings.h"

#include <string>
#include <vector>

namespace pc98 {

class Notes {
  public:
    // From the settings: on or off, the picture and header the command line
    // gives, the board's and the expanded memory's settings; whether DOS
    // names become UTF-8 host names, and where the notes said at once go.
    void configure(const Settings& s, bool utf8, int fd = 2);

    // The program opened a DOS name, found at host path, by handle or as a
    // text stream (fd open for reading; what is read from it is not moved).
    void opened(const char* dos_name, const std::string& path, int fd, bool text);
    // The program could not open a DOS name found at host path.
    void not_opened(const char* dos_name, const std::string& path);
    // The board's state file was not used, for this reason.
    void board_refused(veldra::Refusal why) { run_.board_refused = why; }
    // The program wrote these bytes on the console: each of its messages
    // gets a note in English for the end.
    void program_wrote(const char* bytes, size_t n);

    // The notes said at start (each with its line feed), and those kept for the end.
    const std::vector<std::string>& start_lines() const { return start_lines_; }
    const std::vector<std::string>& lines() const { return lines_; }
    // The notes for the end to fd, once.
    void write(int fd);

  private:
    void add(std::string line);
    // Said at once on fd_, and again once the normal screen comes back where
    // it went to the alternate screen (host/terminal.h's text_message).
    void add_start(std::string line);
    // The picture's length against the size it is read at, once the size is
    // known: the header's width and height where it gives them.
    void check_length(const int* header_width, const int* header_height);

    bool on_ = false;
    bool utf8_ = false;
    int fd_ = 2;
    ProgramFiles files_;
    ProgramRun run_;
    std::string line_; // the program's line being written
    std::vector<std::string> lines_;
    std::vector<std::string> start_lines_;
    // The picture as the program opened it: its host path, its length (-1:
    // not a regular file), and whether a note has spoken of it already.
    bool picture_opened_ = false, picture_noted_ = false;
    std::string picture_path_;
    long long picture_length_ = -1;
};

// How to run q0conv: "q0conv" where it is on PATH, else the build's own
// beside this program (its path), else "q0conv" with *missing set.
std::string q0conv_command(bool* missing);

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
