// The program's messages told in English. A line is known by its text as a
// UTF-8 terminal shows it; what it means for this run comes from what the
// machine saw: the command line as the program reads it (options begin with
// '-' or '/', a letter of seven and its number in the same argument, the
// picture's name shorter than 128 bytes), the picture's failed open, the
// board's and the expanded memory's settings.
#include "machine/program_messages.h"

#include "machine/host/text.h"
#include "machine/notes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace pc98 {

namespace {

// The program's options: letter, accepted range, what it sets.
struct OptionRange {
    char letter;
    // Both ends are accepted, since refused_at turns down only values below low or above high: -l
    // takes 640 and 1280 themselves.
    int low, high;
};
// Letters stand here in lower case because option_of lowers the argument's letter before it
// compares. The usage text and the letter list in parameter_note are written by hand, so a change
// here has to be repeated there. A high of 32767 also steers the example parameter_note gives.
constexpr OptionRange kOptions[] = {{'x', 1, 32767}, {'y', 1, 32767}, {'l', 640, 1280}, {'c', 0, 2},
                                    {'m', 0, 2},     {'e', 0, 1},     {'w', 0, 1}};

// The usage, in English.
const char* const kUsage[] = {
    "Usage: miravu [options] PICTURE      (PICTURE or PICTURE.Q0, its size in PICTURE.FAL)",
    "  -xN  the picture's width, where there is no .FAL                  (640)",
    "  -yN  the picture's height, where there is no .FAL                 (400)",
    "  -lN  the largest frame width                       [640 - 1280] (1280)",
    "  -cN  clear the frame: 0 never, 1 for a partial picture, 2 always    (1)",
    "  -mN  expanded memory: 0 none, 1 decide, 2 use                       (1)",
    "  -eN  at the end: 0 back to compatible mode, 1 stay in extended mode (0)",
    "  -wN  wait for keys after loading: 0 no, 1 yes                       (1)",
    "The number follows its letter in the same word: -x800, not -x 800.",
    "Keys: arrows (with Shift: a pixel a key), 2 4 6 8 pan; Page Down (ROLL UP) zooms in,",
    "  Page Up (ROLL DOWN) out, Home 1:1; Space or Enter end and blank the board,",
    "  Esc ends and leaves the picture. The machine's settings: man miravu.",
};

bool starts_with(std::string_view text, std::string_view with) {
    // substr cuts the count to what is there, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, with.size()) == with;
}

bool ends_with(std::string_view text, std::string_view with) {
    // The size test has to come first: for a shorter text the subtraction would wrap round and
    // substr would throw.
    return text.size() >= with.size() && text.substr(text.size() - with.size()) == with;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // A view need not end in a zero byte, so the sizes are compared first and the count bounds
    // strncasecmp.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Why the machine has no board, and what to do: by the reason its state file
// was not used (the machine's own line above names the file). A file or
// directory the machine refused is one veldra reset leaves as it is too.
std::string no_board_note(const ProgramRun& run) {
    // This is tested before the refusal, so the setting decides the answer whatever board_refused
    // holds.
    if (run.board_none)
        return "VELDRA_BOARD=none takes it out of the machine (in the environment or the "
               "settings file): unset it";
    struct Advice {
        veldra::Refusal refusal;
        const char* why;
        const char* to_do;
    };
    // Only refusals that veldra reset leaves alone belong in this table, because the loop below
    // puts those words into the sentence for each row. A board in use and a host error are
    // answered separately after it.
    static const Advice advice[] = {
        {veldra::Refusal::OtherUser, "the board's state file belongs to another user",
         "give this one a board of your own: VELDRA_BOARD=/tmp/second-board"},
        {veldra::Refusal::NotABoard, "the file named above is not a board's state file",
         "remove it (a new board is made in its place), or choose another VELDRA_BOARD"},
        {veldra::Refusal::OtherLayout,
         "the board's state file is of another layout (another version of the machine)",
         "remove it for a new board, or choose another VELDRA_BOARD"},
        {veldra::Refusal::NotAFile,
         "VELDRA_BOARD names a symbolic link or something else than a regular file (links "
         "are not followed)",
         "remove it, or choose another VELDRA_BOARD"},
        {veldra::Refusal::Directory,
         "the board's directory named above is not the user's own of mode 0700 (a link, "
         "another user's, open to others)",
         "chmod 700 it when it is yours, or choose another VELDRA_BOARD"},
    };
    for (const Advice& a : advice)
        if (a.refusal == run.board_refused)
            return std::string(a.why) + ", and veldra reset does not touch it: " + a.to_do;
    if (run.board_refused == veldra::Refusal::InUse)
        return "another program drives the board: end it, or give this one a board of its "
               "own: VELDRA_BOARD=/tmp/second-board";
    if (run.board_refused == veldra::Refusal::System)
        return "the host refused its state file (the machine's message above says why): "
               "mend that, or choose another VELDRA_BOARD";
    // What arrives here is a refusal that none of the tests above matched, None included, so the
    // text offers both possible causes.
    return "the machine's message above says why: another program drives the board (end it, "
           "or give this one a board of its own: VELDRA_BOARD=/tmp/second-board), or its "
           "state file cannot be used";
}

// Appends to the caller's lines: the heading as it is, then the usage indented by two spaces
// beneath it.
void add_usage(std::vector<std::string>* lines, const std::string& first) {
    lines->push_back(first);
    for (const char* line : kUsage) lines->push_back(std::string("  ") + line);
}

// Looks at the second byte alone, so callers first make sure with program_option that the argument
// is an option. The result points into the constant table; it is null when the letter is absent or
// unknown.
const OptionRange* option_of(std::string_view argument) {
    // The cast matters because tolower is undefined for negative values other than EOF, and a
    // Shift-JIS byte above 0x7F is negative where char is signed.
    const char letter = argument.size() < 2
                            ? 0
                            : static_cast<char>(tolower(static_cast<unsigned char>(argument[1])));
    for (const OptionRange& o : kOptions)
        if (letter && o.letter == letter) return &o;
    return nullptr;
}

// Where the program stops on its command line: the first option whose
// letter, number or range is wrong, or a second name, or a name of 128
// bytes or more. args.size() when none.
size_t refused_at(const std::vector<std::string>& args) {
    // Set by the first name that passes, which makes the next one the refusal: for "-x800 A B" the
    // result is 2, the index of B.
    bool named = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!program_option(a)) {
            // The length is counted in bytes as typed: 127 pass, 128 do not.
            if (named || a.size() >= 128) return i;
            named = true;
            continue;
        }
        const OptionRange* o = option_of(a);
        // The number starts after the sign and the letter, so "-x" alone leaves nothing to scan
        // and is refused. What follows the digits is not looked at, as with "%d": "-x800abc"
        // counts as 800.
        size_t at = 2;
        int value = 0;
        if (!o || !scan_program_number(a, &at, &value) || value < o->low || value > o->high)
            return i;
    }
    return args.size();
}

// Why the program refused `argument`.
std::vector<std::string> parameter_note(const ProgramRun& run, const std::string& argument) {
    const std::vector<std::string>& args = run.files.arguments;
    const std::string shown = host::printable(host::sjis_to_utf8(argument));
    const std::string said = "\"The parameter (" + shown + ") is given wrongly.\"";
    // The place is worked out afresh from the command line, then checked against the argument the
    // program printed. Where the two disagree, the first argument with the printed text is taken;
    // if there is none, i becomes args.size(), which the bounds tests further down allow for.
    size_t i = refused_at(args);
    if (i >= args.size() || args[i] != argument)
        i = std::find(args.begin(), args.end(), argument) - args.begin();
    std::vector<std::string> lines;
    // These words are matched whole and ahead of the option lookup, which would otherwise call
    // "-h" an unknown letter instead of giving the usage.
    static const char* const help[] = {"--help", "-help", "-h", "-H", "-?", "/?", "/h", "/H"};
    for (const char* word : help)
        if (argument == word) {
            add_usage(&lines, said + ": MIRAVU is a DOS program and knows no " + shown +
                                  "; its usage, in English:");
            return lines;
        }
    if (argument == "--version" || argument == "-V" || argument == "-v") {
        lines.push_back(said + ": MIRAVU has no " + shown +
                        "; its version is in the banner above (Ver 1.02)");
        return lines;
    }
    // refused_at stops at a name for two reasons, its length or a name before it. The length is
    // ruled out first, so what remains is explained as a second picture.
    if (!program_option(argument)) {
        if (argument.size() >= 128) {
            lines.push_back(said + ": a name of " + std::to_string(argument.size()) +
                            " bytes is longer than a DOS command line carries (127 at most); "
                            "change into the picture's directory and name it from there");
            return lines;
        }
        std::string first;
        // Finds the name accepted earlier. When i comes from refused_at there is exactly one
        // before it, since a second would itself have been the place of refusal.
        for (size_t k = 0; k < i && k < args.size(); ++k)
            if (!program_option(args[k])) first = args[k];
        lines.push_back(said + ": one picture a run, and " +
                        host::printable(host::sjis_to_utf8(first)) + " is named before " + shown +
                        "; to show many: for f in *.Q0; do miravu \"$f\" || break; done");
        return lines;
    }
    const OptionRange* option = option_of(argument);
    if (!option) {
        lines.push_back(said + ": " +
                        (argument.size() < 2 ? shown + " alone is no option"
                                             : shown + " is not one of the options") +
                        "; they are -x -y -l -c -m -e -w, each with its number (miravu alone "
                        "shows the usage)");
        return lines;
    }
    // The option is named in one form, '-' and a lower-case letter, however it was typed: "/L500"
    // is explained as -l.
    const std::string name = std::string("-") + option->letter;
    const std::string range = std::to_string(option->low) + " to " + std::to_string(option->high);
    size_t at = 2;
    int value = 0;
    // Letter and number could both be read, so the range is what remains to explain: "-l500" gives
    // "-l takes 640 to 1280, not 500".
    if (scan_program_number(argument, &at, &value)) {
        lines.push_back(said + ": " + name + " takes " + range + ", not " + std::to_string(value));
        return lines;
    }
    size_t next_at = 0;
    int next = 0;
    // The next argument counts as the stray number only if the scan uses all of it: "-x 800" leads
    // to the advice "-x800", while "800.Q0" after -x is left as a name. Otherwise an example is
    // given: 800 where the upper limit is 32767 (-x, -y), else the lowest value, such as -l640.
    if (i + 1 < args.size() && scan_program_number(args[i + 1], &next_at, &next) &&
        next_at == args[i + 1].size())
        lines.push_back(said + ": the number goes in the same word as its letter: write " + name +
                        std::to_string(next) + ", not " + shown + " " + std::to_string(next));
    else
        lines.push_back(said + ": " + name + " needs its number right after the letter, " + range +
                        " (" + name + std::to_string(option->high == 32767 ? 800 : option->low) +
                        ")");
    return lines;
}

// The names in the picture's directory that differ from it only in letter
// case or extension.
std::vector<std::string> names_like(const std::string& path) {
    size_t slash = path.rfind('/');
    // The slash is kept in the directory, so that "/PIC" lists "/" and not an empty name.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Cuts at the last dot, so "a.b.Q0" has the stem "a.b". A dot in first place begins no
    // extension: ".q0" is its own stem.
    auto stem_of = [](const std::string& n) {
        size_t dot = n.rfind('.');
        return dot == std::string::npos || dot == 0 ? n : n.substr(0, dot);
    };
    const std::string stem = stem_of(name);
    std::vector<std::string> found;
    // A directory that cannot be opened gives an empty list, and the caller then leaves out its
    // "beside it" part.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string entry = e->d_name;
            if (entry != "." && entry != ".." && same_ignoring_case(stem_of(entry), stem))
                found.push_back(entry);
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps the note the same from run to run and settles which
    // names survive the caller's cut to eight.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> cannot_open_note(const ProgramRun& run) {
    const std::string said = "\"Cannot open the input file.\": ";
    const std::string& path = run.picture_missing;
    const std::string shown = host::printable(path);
    struct stat st;
    // The causes are tried from the surest to the vaguest, and the first that fits ends the
    // search. An empty path has to be caught before stat and the path arithmetic below.
    if (run.picture_directory) return {said + "it names a directory (the note above)"};
    if (path.empty()) return {said + "the program found no picture of that name"};
    // The name exists although the program could not open it, so if it is no directory,
    // permissions are offered as a guess.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {said + shown + " is a directory"};
        return {said + shown + " cannot be read (its permissions?)"};
    }
    size_t slash = path.rfind('/');
    // A slash in first place is left out because the part before it would be an empty string, for
    // which stat fails, and the root would be reported as absent.
    if (slash != std::string::npos && slash > 0 && stat(path.substr(0, slash).c_str(), &st) != 0)
        return {said + "there is no directory " + host::printable(path.substr(0, slash))};
    std::string note = said + "there is no " + shown;
    // The two differ when ".Q0" was added to a name without extension; the note then shows that
    // PIC means PIC.Q0.
    if (run.files.picture != run.files.argument)
        note += " (" + host::printable(host::sjis_to_utf8(run.files.argument)) + " means " +
                host::printable(host::sjis_to_utf8(run.files.picture)) + ", in any letter case)";
    std::vector<std::string> like = names_like(path);
    if (like.size() > 8) like.resize(8);
    if (!like.empty()) {
        note += "; beside it: ";
        for (size_t k = 0; k < like.size(); ++k) note += (k ? ", " : "") + host::printable(like[k]);
        std::string q0;
        // Only the names kept after the cut are searched, and the last match wins. The size test
        // passes over a file called just ".q0", which would leave no name to suggest.
        for (const std::string& n : like)
            if (n.size() > 3 && same_ignoring_case(n.substr(n.size() - 3), ".q0")) q0 = n;
        bool missing = false;
        // Without a slash in the path, slash + 1 wraps to 0 and the directory part is empty. For
        // "pics/CAT.PNG" with cat.q0 beside it, the word suggested is "pics/cat", to which the
        // program adds its extension itself.
        if (!q0.empty())
            note += " (a name with an extension is taken as it is: miravu " +
                    shell_word(path.substr(0, slash + 1) + q0.substr(0, q0.size() - 3)) +
                    " shows " + host::printable(q0) + ")";
        else
            note += " (a name with an extension is taken as it is; " + q0conv_command(&missing) +
                    " makes a .Q0 of a picture file)";
    }
    return {note};
}

} // namespace

std::vector<std::string> program_message_in_english(std::string_view line, const ProgramRun& run) {
    // Matching is done on this UTF-8 copy, since the messages below are UTF-8 literals. The line
    // itself is kept for cutting out the refused argument.
    std::string text = host::sjis_to_utf8(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    auto has = [&text](const char* message) { return text.find(message) != std::string::npos; };
    std::vector<std::string> lines;
    if (text == "使用法 : MIRAVU [options] filename") {
        add_usage(&lines, "the usage above, in English:");
        return lines;
    }
    const std::string_view refused_start = "パラメタ（", refused_end = "）の指定が間違っています．";
    if (starts_with(text, refused_start) && ends_with(text, refused_end)) {
        // The argument as typed, in the program's own bytes.
        std::string_view sjis = line;
        while (!sjis.empty() && (sjis.back() == '\r' || sjis.back() == '\n')) sjis.remove_suffix(1);
        // The lengths must be those of the Shift-JIS forms, as the cut is made in the original
        // bytes: the opening text is 10 bytes there but 15 in UTF-8. Cutting there also lets the
        // argument be compared with run.files.arguments, which hold the same encoding.
        const size_t start = host::utf8_to_sjis(refused_start).size(),
                     end = host::utf8_to_sjis(refused_end).size();
        // Keeps the length given to substr from wrapping below zero.
        if (sjis.size() >= start + end)
            return parameter_note(run, std::string(sjis.substr(start, sjis.size() - start - end)));
        return lines;
    }
    if (has("ファイル名を指定して下さい。"))
        return {"\"Please give a file name.\": only options were given; name the picture too "
                "(miravu -w0 PIC shows PIC.Q0)"};
    if (has("入力ファイルをオープンできません。")) return cannot_open_note(run);
    if (has("ＶＥＬＤＲＡがありません"))
        return {std::string("\"There is no VELDRA (board).\": ") + no_board_note(run)};
    if (has("ＶＥＬＤＲＡの初期化で異常が発生しました"))
        return {std::string("\"A fault occurred while initialising the VELDRA.\": the board did "
                            "not become ready or did not take its firmware; ") +
                (run.board_fault_busy ? "VELDRA_FAULT=busy makes it so: unset it"
                                      : "veldra reset powers it off and on")};
    // Indexed by the number in the program's message less one, so the order matters: "(2)" means
    // the free pages could not be counted.
    static const char* const ems_calls[] = {"the page frame could not be found",
                                            "its free pages could not be counted",
                                            "its pages could not be allocated"};
    for (int n = 1; n <= 3; ++n)
        if (has(("ＥＭＳファンクショクコールでエラーが発生しました(" + std::to_string(n) + ")。")
                    .c_str()))
            return {"\"An EMS function call failed (" + std::to_string(n) +
                    ").\": the expanded-memory manager failed (" + ems_calls[n - 1] +
                    "); the program went on without it, so of a tall picture only the rows the "
                    "board holds can be viewed (-m0 goes without it from the start)"};
    if (has("ＥＭＳが総て使用されています。ズリズリは出来ません。"))
        return {"\"All of the EMS is in use; scrolling through is not possible.\": the machine's "
                "expanded memory has no free page (PC98_EMS_PAGES=0): unset PC98_EMS_PAGES "
                "(2,048 pages) or give more, and the whole picture can be scrolled through"};
    const std::string short_start = "ＥＭＳが不足しています。",
                      short_end = "ラインしかズリズリできません。";
    if (starts_with(text, short_start) && ends_with(text, short_end)) {
        // The two fixed parts cannot overlap, so the subtraction stays at zero or above. The row
        // count is passed on as text and not read as a number.
        std::string rows =
            text.substr(short_start.size(), text.size() - short_start.size() - short_end.size());
        return {"\"Not enough EMS: only " + host::printable(rows) +
                " lines can be scrolled through.\": the view reaches only the picture's last " +
                host::printable(rows) + " rows; give the machine more expanded memory (now " +
                "PC98_EMS_PAGES=" + std::to_string(run.ems_pages) +
                ", at most 32767 pages of 16 KiB; a row takes three bytes a pixel), or shrink "
                "the picture (q0conv --fit 1280x4000 ...)"};
    }
    if (has("ＥＭＳの割り当てに失敗しました。"))
        return {std::string("\"Mapping the EMS failed.\": a page of expanded memory could not be "
                            "mapped while the picture was loaded or scrolled, and the program "
                            "stopped; ") +
                (run.ems_map_fault ? "PC98_EMS_FAULT makes it so: unset it"
                                   : "-m0 goes without expanded memory")};
    // An empty result tells the caller that the line is not one of the known messages.
    return lines;
}

} // namespace pc98
