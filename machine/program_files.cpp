// The picture and header names of the program's command line, by the rules
// the program builds them with: the last '.' of the argument begins its
// extension unless a ':', '\' or '/' follows it (single bytes, as the
// program scans them). Numbers as it reads them.
#include "machine/program_files.h"

#include <cstring>

namespace pc98 {

bool scan_program_number(std::string_view text, size_t* at, int* value) {
    size_t p = *at;
    while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
    long magnitude = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p)
        magnitude = std::min(magnitude * 10 + (text[p] - '0'), 32768L);
    long number = negative ? -magnitude : magnitude;
    if (number > 32767 || number < -32768 || (magnitude == 32768 && !negative)) return false;
    *value = static_cast<int>(number);
    *at = p;
    return true;
}

bool program_option(std::string_view a) {
    return !a.empty() && (a[0] == '-' || (a[0] == '/' && a.find('/', 1) == std::string_view::npos));
}

ProgramFiles program_files_of(int argc, char** argv) {
    ProgramFiles files;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        files.arguments.push_back(a);
        bool option = program_option(a);
        if (!option && !files.given) {
            files.given = true;
            files.argument = a;
        }
        char letter = option ? a[1] : 0;
        int* size = letter == 'x' || letter == 'X'   ? &files.width_option
                    : letter == 'y' || letter == 'Y' ? &files.height_option
                    : letter == 'c' || letter == 'C' ? &files.clear_option
                                                     : nullptr;
        size_t at = 2;
        if (size) scan_program_number(a, &at, size);
    }
    if (!files.given) return files;
    const std::string& a = files.argument;
    size_t dot = std::string::npos;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '.')
            dot = i;
        else if (a[i] == ':' || a[i] == '\\' || a[i] == '/')
            dot = std::string::npos;
    }
    files.picture = dot == std::string::npos ? a + ".Q0" : a;
    files.header = a.substr(0, dot) + ".FAL";
    return files;
}

} // namespace pc98
