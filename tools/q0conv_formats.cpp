// q0conv's lists of the formats it reads and writes (picture_formats.h).
#include "tools/q0conv_formats.h"

#include <string_view>

namespace q0conv {

// The separator depends on the item's place: none before the first, " and " before the last, ", "
// before the others. Two items give "A and B", one stands alone, and no items give an empty
// string.
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::vector<std::string> formats_read() {
    std::vector<std::string> names;
    // A row whose read_as is null is skipped; the others keep the table's order.
    for (const picture_formats::Format& f : picture_formats::kFormats)
        if (f.read_as) names.push_back(f.read_as);
    return names;
}

std::vector<std::string> formats_written() {
    std::vector<std::string> names;
    for (const picture_formats::Format& f : picture_formats::kFormats) {
        if (!f.written) continue;
        std::string name = std::string(f.name) + " (";
        std::string_view rest = f.written;
        // f.written holds extensions parted by spaces and without their dots: "jpg jpeg" becomes
        // ".jpg, .jpeg".
        for (bool first = true; !rest.empty(); first = false) {
            const size_t space = std::min(rest.find(' '), rest.size());
            name += (first ? "." : ", .") + std::string(rest.substr(0, space));
            // Held to what is left: after the last word space + 1 would pass the end, which
            // remove_prefix must not do.
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
        names.push_back(name + ")");
    }
    return names;
}

namespace {

// Words wrapped to lines of at most 79 columns; a format's name ("JPEG 2000") is one word,
// its spaces kept as \1 until then.
std::string wrapped(const std::string& text) {
    constexpr size_t kColumns = 79;
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // The 1 is the joining space: 70 columns and a word of 8 make 79 and stay, a word of 9
        // starts a new line. A word longer than 79 is not split.
        if (!line.empty() && line.size() + 1 + word.size() > kColumns) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    out += line + "\n";
    // Done after the wrapping; one byte replaces another, so the line lengths hold.
    for (char& c : out)
        if (c == '\1') c = ' ';
    return out;
}

// Marks the spaces within each entry, extensions included, before listed adds its separators, so
// lines break only between entries.
std::string unbroken(std::vector<std::string> names) {
    for (std::string& name : names)
        for (char& c : name)
            if (c == ' ') c = '\1';
    return listed(names);
}

} // namespace

std::string formats_paragraph() {
    return wrapped("Converts between .Q0 pictures (R, G, B bytes, rows top to bottom, the size in "
                   "a .FAL header beside them) and picture files. Reads " +
                   unbroken(formats_read()) +
                   " (by their content). Writes, by the output name's extension: " + unbroken([] {
                       // Added before the joining, so that " and " falls before .Q0.
                       std::vector<std::string> w = formats_written();
                       w.push_back(".Q0");
                       return w;
                   }()) +
                   ". A .Q0 is read with the .FAL the viewer reads: its name up to the dot and "
                   ".FAL, in any letter case; a .Q0 output gets that header (the one there, else "
                   "pic.q0: pic.fal, PIC.Q0: PIC.FAL). Names are plain file names: save options "
                   "go in --save-options.");
}

} // namespace q0conv
