// q0conv's manual page held to the host's picture formats (the table its
// usage, refusals and, through its usage, its completion are made from):
// each format it reads named where the page says what it reads, each it
// writes with its extensions where the page says what it writes, and no
// other.
#include "tools/q0conv_formats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string manual() {
    std::ifstream f(std::string(MIRAVU_SOURCE_DIR) + "/man/q0conv.1");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The page's text from `from` up to the next line that begins with ".B"
// and holds `to`.
std::string passage(const std::string& page, const std::string& from, const std::string& to) {
    const size_t at = page.find(from);
    if (at == std::string::npos) return "";
    return page.substr(at, page.find(to, at) - at);
}

TEST(Manual, NamesTheFormatsQ0convReadsAndWrites) {
    const std::string page = manual();
    ASSERT_FALSE(page.empty());
    std::string reads = passage(page, "It reads ", " pictures");
    for (char& c : reads)
        if (c == '\n') c = ' ';
    const std::string writes = passage(page, "It writes, ", ".BR .Q0 ;");
    ASSERT_FALSE(reads.empty());
    ASSERT_FALSE(writes.empty());
    size_t written = 0;
    for (const picture_formats::Format& f : picture_formats::kFormats) {
        if (f.read_as) {
            // "HEIF/AVIF": HEIF and AVIF both named.
            std::string name = f.read_as;
            for (size_t slash; (slash = name.find('/')) != std::string::npos;) {
                EXPECT_NE(reads.find(name.substr(0, slash)), std::string::npos) << name;
                name.erase(0, slash + 1);
            }
            EXPECT_NE(reads.find(name), std::string::npos) << f.read_as << " in: " << reads;
        }
        if (f.written) {
            ++written;
            std::string extensions;
            std::istringstream words(f.written);
            for (std::string w; words >> w;)
                extensions += (extensions.empty() ? "." : " \", \" .") + w;
            const std::string entry = std::string(f.name) + "\n.RB ( " + extensions + " )";
            EXPECT_NE(writes.find(entry), std::string::npos) << entry;
        }
    }
    size_t listed = 0;
    for (size_t at = 0; (at = writes.find(".RB ( .", at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, written) << "formats the page says q0conv writes, and the table";
}

} // namespace
