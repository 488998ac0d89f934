// What a terminal's two screens were given, from the bytes a program wrote
// to it: the normal screen's bytes and the alternate screen's, split where
// the alternate screen is taken (ESC [?1049h) and left (ESC [?1049l).
#pragma once
#include <string>
#include <vector>

namespace test_support {

struct Screens {
    std::string normal;    // every byte written while the normal screen showed
    std::string alternate; // every byte written while the alternate screen showed
    std::string last;      // the normal screen's bytes after the alternate screen was last left
    std::vector<std::string> normals; // the normal screen's bytes between takes of the alternate
    bool ends_normal = true;
    int taken = 0; // how many times the alternate screen was taken
};

inline Screens screens_of(const std::string& out) {
    static const std::string on = "\x1b[?1049h", off = "\x1b[?1049l";
    Screens s;
    bool alternate = false;
    size_t at = 0;
    s.normals.emplace_back();
    while (at < out.size()) {
        const size_t next = out.find(alternate ? off : on, at);
        const std::string part =
            out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        (alternate ? s.alternate : s.normal) += part;
        if (!alternate) s.normals.back() += part;
        if (next == std::string::npos) break;
        alternate = !alternate;
        if (alternate)
            ++s.taken;
        else
            s.normals.emplace_back();
        at = next + on.size();
    }
    s.ends_normal = !alternate;
    if (s.ends_normal && s.taken > 0) s.last = s.normals.back();
    return s;
}

} // namespace test_support
