// The picture and header names of the program's command line, by the rules
// the program builds them with: the last '.' of the argument begins its
// extension unless a ':', '\' or '/' follows it (single bytes, as the
// program scans them).
#include "machine/program_files.h"

#include <cstring>

namespace pc98 {

std::vector<std::string> ProgramFiles::names() const {
    if (!given) return {};
    return {picture, header};
}

ProgramFiles program_files_of(int argc, char** argv) {
    ProgramFiles files;
    for (int i = 1; i < argc && !files.given; ++i) {
        const char* a = argv[i];
        bool option = a[0] == '-' || (a[0] == '/' && strchr(a + 1, '/') == nullptr);
        if (!option) {
            files.given = true;
            files.argument = a;
        }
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
