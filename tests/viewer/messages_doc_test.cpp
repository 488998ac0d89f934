// docs/messages.md gives every text the program writes as a UTF-8 terminal
// shows it: each Shift-JIS string of the program's sources (a literal, its
// adjacent literals joined, that holds a byte above 0x7F), converted as the
// machine converts the program's output, is found there line by line. So the
// page follows a message that changes or a message that is added.
#include "machine/host/text.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The literal that starts at the quote src[i], its escapes decoded; i ends
// past its closing quote.
std::string literal_at(const std::string& src, size_t& i) {
    std::string value;
    for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] != '\\') {
            value += src[i];
            continue;
        }
        char e = src[++i];
        if (e == 'x') {
            int v = 0;
            while (i + 1 < src.size() && hex_digit(src[i + 1]) >= 0)
                v = v * 16 + hex_digit(src[++i]);
            value += static_cast<char>(v);
        } else if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && src[i + 1] >= '0' && src[i + 1] <= '7'; ++k)
                v = v * 8 + (src[++i] - '0');
            value += static_cast<char>(v);
        } else {
            const std::string from = "ntrab", to = "\n\t\r\a\b";
            size_t k = from.find(e);
            value += k == std::string::npos ? e : to[k];
        }
    }
    ++i;
    return value;
}

// The string literals of a C++ source, adjacent ones (white space and
// comments between them) joined as the compiler joins them.
std::vector<std::string> string_literals(const std::string& src) {
    std::vector<std::string> found;
    bool joining = false;
    for (size_t i = 0; i < src.size();) {
        char c = src[i];
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i != std::string::npos) i += 2;
        } else if (c == '"') {
            std::string s = literal_at(src, i);
            if (joining)
                found.back() += s;
            else
                found.push_back(s);
            joining = true;
        } else if (c == '\'') {
            // A character literal: its quote and escapes are not a string's.
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            ++i;
            joining = false;
        } else {
            if (!isspace(static_cast<unsigned char>(c))) joining = false;
            ++i;
        }
    }
    return found;
}

bool holds_shift_jis(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

TEST(MessagesPage, GivesEveryMessageAndUsageLineOfTheProgramAsItShows) {
    const fs::path source = MIRAVU_SOURCE_DIR;
    const std::string page = read_text(source / "docs" / "messages.md");
    int messages = 0;
    for (const auto& entry : fs::directory_iterator(source / "viewer")) {
        if (entry.path().extension() != ".cpp") continue;
        for (const std::string& literal : string_literals(read_text(entry.path()))) {
            if (!holds_shift_jis(literal)) continue;
            ++messages;
            std::istringstream lines(pc98::host::sjis_to_utf8(literal));
            for (std::string line; std::getline(lines, line);) {
                if (line.empty()) continue;
                EXPECT_NE(page.find(line), std::string::npos)
                    << entry.path().filename() << ": docs/messages.md lacks \"" << line << "\"";
            }
        }
    }
    EXPECT_GT(messages, 0) << "no message found in viewer/";
}

} // namespace
