// Conversion between the program's Shift-JIS and the host's UTF-8 (iconv).
#include "machine/host/text.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <mutex>

namespace pc98::host {
namespace {

// A converter between UTF-8 and the PC-98's Shift-JIS: Microsoft's code page
// 932 (which keeps 0x5C a backslash and has NEC's special characters) where
// the host has it, plain Shift-JIS otherwise.
iconv_t open_converter(bool to_sjis) {
    for (const char* sjis : {"CP932", "SHIFT_JIS"}) {
        iconv_t cd = to_sjis ? iconv_open(sjis, "UTF-8") : iconv_open("UTF-8", sjis);
        if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
    }
    return reinterpret_cast<iconv_t>(-1);
}

// The two converters, opened on first use and kept: every message and file
// name goes through one, and opening a converter costs more than using it.
struct Converter {
    std::mutex lock;
    bool opened = false;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
};

Converter& converter(bool to_sjis) {
    static Converter converters[2];
    return converters[to_sjis ? 1 : 0];
}

// One conversion; a byte the converter cannot take is copied as it stands.
std::string convert(bool to_sjis, std::string_view in) {
    Converter& c = converter(to_sjis);
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.opened) {
        c.cd = open_converter(to_sjis);
        c.opened = true;
    }
    iconv_t cd = c.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    std::string out;
    char buffer[1024];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += *src++; // not convertible: pass the byte on
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

// The length of the UTF-8 sequence at s[at] (2 to 4) by its lead and
// continuation bytes, or 0 when there is none whole there.
size_t utf8_sequence(std::string_view s, size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    size_t n = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
    return n;
}

// The length of the UTF-8 character at s[at] (1 to 4), or 0 when the bytes
// there are no well-formed character (overlong forms and surrogates
// included).
size_t utf8_length(std::string_view s, size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return 1;
    const size_t n = utf8_sequence(s, at);
    if (n == 0) return 0;
    const auto c1 = static_cast<unsigned char>(s[at + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    for (size_t at = 0; at < s.size();) {
        size_t n = utf8_length(s, at);
        if (!n) return false;
        at += n;
    }
    return true;
}

} // namespace

TextPiece text_piece(std::string_view text, size_t at) {
    auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) return {1, b < 0x20 || b == 0x7F};
    // A UTF-8 character whole: a control when it is U+0080-U+009F.
    if (size_t length = utf8_sequence(text, at))
        return {length, b == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F};
    // Any other byte alone: a control in C1's range.
    return {1, b >= 0x80 && b <= 0x9F};
}

std::string printable(std::string_view text) {
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        TextPiece piece = text_piece(text, i);
        if (!piece.control) {
            shown.append(text.substr(i, piece.length));
            i += piece.length;
            continue;
        }
        for (size_t n = piece.length; n > 0; --n, ++i) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            shown += escaped;
        }
    }
    return shown;
}

std::string text_for_display(std::string_view bytes) {
    std::string text(bytes);
    if (!valid_utf8(text)) text = sjis_to_utf8(bytes);
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8_length(text, at);
        if (!n || text_piece(text, at).control) {
            out += replacement;
            at += n ? n : 1;
        } else {
            out.append(text, at, n);
            at += n;
        }
    }
    return out;
}

std::string sjis_to_utf8(std::string_view sjis) {
    return convert(false, sjis);
}
std::string utf8_to_sjis(std::string_view utf8) {
    return convert(true, utf8);
}

} // namespace pc98::host
