// DOS names mapped onto host paths: the drive prefix dropped, '\' and '/' as
// separators (not inside a double-byte character), each component found as
// typed, converted from Shift-JIS, or else without regard to letter case.
#include "machine/dos_names.h"

#include "machine/console.h"
#include "machine/host/text.h"

#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace pc98 {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The entry of dir that is name but for letter case; the first in byte order
// when there are several. Empty when there is none.
std::string find_ignoring_case(const std::string& dir, const std::string& name) {
    std::string found;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string_view entry = e->d_name;
        if (same_ignoring_case(entry, name) && (found.empty() || entry < found)) found = entry;
    }
    closedir(d);
    return found;
}

} // namespace

std::string host_path_of_dos_name(const char* dos_name, bool utf8) {
    std::string_view name = dos_name;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);

    // The components, split at '\' and '/' but not inside a double-byte
    // character (whose second byte may be 0x5C).
    std::vector<std::string> components;
    std::string current;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (sjis_lead(c) && i + 1 < name.size() &&
            sjis_trail(static_cast<unsigned char>(name[i + 1]))) {
            current += name.substr(i, 2);
            ++i;
        } else if (is_separator(name[i])) {
            if (!current.empty()) components.push_back(current);
            current.clear();
        } else {
            current += name[i];
        }
    }
    if (!current.empty()) components.push_back(current);

    std::string path = !name.empty() && is_separator(name[0]) ? "/" : "";
    for (std::string& component : components) {
        // "PIC." is PIC with no extension.
        if (component != "." && component != ".." && component.back() == '.') component.pop_back();
        std::string host = utf8 ? host::sjis_to_utf8(component) : component;
        // The name as converted, then the bytes as given (a name the host
        // spells in neither UTF-8 nor Shift-JIS).
        std::vector<std::string> candidates{host};
        if (component != host) candidates.push_back(component);
        std::string chosen;
        for (const std::string& candidate : candidates)
            if (chosen.empty() && exists(join(path, candidate))) chosen = candidate;
        for (const std::string& candidate : candidates)
            if (chosen.empty()) chosen = find_ignoring_case(path, candidate);
        path = join(path, chosen.empty() ? host : chosen);
    }
    return path;
}

} // namespace pc98
