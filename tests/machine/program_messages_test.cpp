// The program's refused parameters told in English, for the arguments a
// newcomer types and for hostile ones: the reason the program had, and no
// byte of an argument that a terminal would take as a control.
#include "machine/host/text.h"
#include "machine/program_messages.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The program's line for a refused argument, in its own bytes.
std::string refused(const std::string& argument) {
    return pc98::host::utf8_to_sjis("パラメタ（") + argument +
           pc98::host::utf8_to_sjis("）の指定が間違っています．");
}

TEST(ProgramMessages, ARefusedParameterSaysWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string refused, why; // the note after its quote of the program
    } cases[] = {
        {{"-"},
         "-",
         "- alone is no option; they are -x -y -l -c -m -e -w, each with its number "
         "(miravu alone shows the usage)"},
        {{"/"},
         "/",
         "/ alone is no option; they are -x -y -l -c -m -e -w, each with its number "
         "(miravu alone shows the usage)"},
        {{"/?"}, "/?", "MIRAVU is a DOS program and knows no /?; its usage, in English:"},
        {{"/X0", "PIC"}, "/X0", "-x takes 1 to 32767, not 0"},
        {{"-e", "1", "PIC"},
         "-e",
         "the number goes in the same word as its letter: write -e1, "
         "not -e 1"},
        {{"-x", "PIC"}, "-x", "-x needs its number right after the letter, 1 to 32767 (-x800)"},
        {{"-c", "-w0"}, "-c", "-c needs its number right after the letter, 0 to 2 (-c0)"},
        {{"-m-1", "PIC"}, "-m-1", "-m takes 0 to 2, not -1"},
        // The second of two equal names is the refused one.
        {{"PIC", "PIC"},
         "PIC",
         "one picture a run, and PIC is named before PIC; to show many: "
         "for f in *.Q0; do miravu \"$f\" || break; done"},
        {{"a\x1b]0;x\x07", "b\x1b[2J"},
         "b\x1b[2J",
         "one picture a run, and a\\x1b]0;x\\x07 is named before b\\x1b[2J; to show many: for "
         "f in *.Q0; do miravu \"$f\" || break; done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        pc98::ProgramRun run;
        run.files.arguments = c.args;
        std::vector<std::string> note = pc98::program_message_in_english(refused(c.refused), run);
        ASSERT_FALSE(note.empty());
        const std::string said =
            "\"The parameter (" + pc98::host::printable(c.refused) + ") is given wrongly.\": ";
        EXPECT_EQ(note[0], said + c.why);
        for (const std::string& line : note)
            for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << line;
    }
    // Lines that are none of the program's messages have no note.
    for (const char* line : {"", "PIC", "\x1b*", "\x83\x70\x83\x89"})
        EXPECT_TRUE(pc98::program_message_in_english(line, {}).empty()) << line;
}

} // namespace
