// The .Q0 picture and its .FAL header, as the viewer reads them. A .Q0 file
// is the picture's pixels and nothing else: three bytes a pixel (red, green,
// blue), rows from the top, no header and no padding. Its size is in the
// .FAL header beside it, a text file of two CR LF lines: "F_ALL", then
// "W H". The viewer takes at most 10,240 pixels a row (its line buffer) and
// 32,767 rows (a 16-bit count).
#include "tools/q0conv_q0.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>

namespace q0conv {

bool is_q0(const fs::path& p) {
    return lower(p.extension().string()) == ".q0";
}

namespace {

// The same name but for the letter case of a to z.
bool same_but_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(std::string(1, a[i])) != lower(std::string(1, b[i]))) return false;
    return true;
}

} // namespace

std::optional<fs::path> header_found(const fs::path& q0) {
    std::string name = q0.filename().string();
    name = name.substr(0, name.rfind('.')) + ".FAL";
    const fs::path dir = q0.parent_path();
    struct stat st;
    if (stat((dir / name).c_str(), &st) == 0) return dir / name;
    std::string found;
    if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string_view entry = e->d_name;
            if (same_but_case(entry, name) && (found.empty() || entry < found)) found = entry;
        }
        closedir(d);
    }
    if (found.empty()) return std::nullopt;
    return dir / found;
}

fs::path header_written(const fs::path& q0) {
    if (std::optional<fs::path> found = header_found(q0)) return *found;
    fs::path h = q0;
    return h.replace_extension(q0.extension() == ".q0" ? ".fal" : ".FAL");
}

namespace {

// A line as the viewer's text stream gives it: at most 255 characters, up
// to and including a line feed, CR LF read as LF; nullopt at the file's end.
// The viewer takes it as a string: to its first zero byte.
std::optional<std::string> text_line(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    std::string line;
    while (line.size() < 255 && !rest.empty()) {
        char c = rest[0];
        rest.remove_prefix(1);
        if (c == '\r' && !rest.empty() && rest[0] == '\n') {
            c = '\n';
            rest.remove_prefix(1);
        }
        line += c;
        if (c == '\n') break;
    }
    return line.substr(0, line.find('\0'));
}

// A decimal number as "%d" reads it into the viewer's 16 bits: leading
// blanks, a sign, digits. 1 with the value, 0 when there is none, -1 when its
// digits do not fit (in *digits); p moves past what was read.
int scan16(const char*& p, int* value, std::string* digits) {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    const char* sign = q;
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') return 0;
    int64_t magnitude = 0;
    for (; *q >= '0' && *q <= '9'; ++q)
        magnitude = std::min<int64_t>(magnitude * 10 + *q - '0', 32769);
    p = q;
    const int64_t number = *sign == '-' ? -magnitude : magnitude;
    if (number < -32768 || number > 32767) {
        *digits = std::string(sign, size_t(q - sign));
        return -1;
    }
    *value = int(number);
    return 1;
}

} // namespace

Size size_as_viewer(const std::optional<fs::path>& header, int width, int height) {
    Size s{width, height, false, false, {}};
    // A name that leads nowhere (a link to no file) is no header, as the
    // viewer cannot open it either.
    struct stat st;
    if (header && stat(header->c_str(), &st) != 0 && errno == ENOENT)
        return size_as_viewer({}, width, height);
    if (header) {
        Input in(*header);
        char text[1024];
        ssize_t n = pread(in.fd(), text, sizeof text, 0);
        if (n < 0) fail(*header, std::string("cannot be read: ") + strerror(errno));
        std::string_view rest(text, size_t(n));
        std::optional<std::string> first = text_line(rest);
        std::optional<std::string> second = first ? text_line(rest) : std::nullopt;
        if (first && strncasecmp(first->c_str(), "F_ALL", 5) == 0 && second) {
            const char* p = second->c_str();
            int* fields[2] = {&s.width, &s.height};
            bool* read[2] = {&s.width_from_header, &s.height_from_header};
            const char* names[2] = {"width", "height"};
            for (int i = 0; i < 2; ++i) {
                std::string digits;
                int value = 0;
                int r = scan16(p, &value, &digits);
                if (r < 0)
                    s.passed_over = "its header " + shown(*header) + " gives a " + names[i] +
                                    " of " + shown(digits) +
                                    ", beyond the viewer's 16-bit numbers: passed over, as the "
                                    "viewer passes it over";
                if (r != 1) break;
                *fields[i] = value;
                *read[i] = true;
            }
        }
    }
    if (s.width <= 0) s.width = 640;
    if (s.height <= 0) s.height = 400;
    return s;
}

std::string fal_text(int width, int height) {
    return "F_ALL\r\n" + std::to_string(width) + " " + std::to_string(height) + "\r\n";
}

} // namespace q0conv
