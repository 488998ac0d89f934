// Conversion between the program's Shift-JIS and the host's UTF-8 (iconv).
#include "machine/host/text.h"

#include <cerrno>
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

} // namespace

std::string sjis_to_utf8(std::string_view sjis) {
    return convert(false, sjis);
}
std::string utf8_to_sjis(std::string_view utf8) {
    return convert(true, utf8);
}

} // namespace pc98::host
