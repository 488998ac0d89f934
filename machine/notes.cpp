// The machine's notes on what the program was given: a host picture file
// (told by its first bytes) where a .Q0 was meant, with the q0conv command
// that converts it; a directory named as the picture; a size header that the
// program cannot read (as it reads one: line 1 begins with F_ALL in either
// case, line 2 holds "%d %d", lines of at most 255 bytes, CR LF read as LF),
// with what the program took instead; a picture whose length is not that of
// the size it is read at (the header's, else -x and -y, else 640 x 400),
// with what the screen shows where it falls short. Names in notes have
// their control characters escaped; in commands they are quoted for the
// shell.
#include "machine/notes.h"

#include "machine/dos_names.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"
#include "tools/picture_formats.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace pc98 {

namespace {

bool starts(std::string_view bytes, std::string_view with, size_t at = 0) {
    return bytes.size() >= at + with.size() && bytes.substr(at, with.size()) == with;
}

uint32_t le32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The host path's name without its extension (the last '.' of its last
// component, not a leading one), and the extension without its '.'.
std::pair<std::string, std::string> split_extension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= start) return {path, ""};
    return {path.substr(0, dot), path.substr(dot + 1)};
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A line of the header as the program reads it, shown in a note.
std::string shown_line(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    bool cut = line.size() > 40;
    if (cut) line.resize(40);
    return "'" + host::printable(line) + (cut ? "...'" : "'");
}

// A count with its thousands grouped: 1,440,000.
std::string grouped(long long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string size_text(long long w, long long h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

// A size whose pixels make up exactly `length` bytes: of the width given
// (when one is), else of a usual width in a landscape picture's shape (no
// taller than wide, at least half as tall), else 640 pixels wide. {0, 0}
// when none.
std::pair<long long, long long> size_fitting(long long length, long long given_width) {
    const long long widths[] = {640, 800, 1024, 1280, 1920, 320, 1600, 1152, 768, 960, 512};
    auto height_of = [length](long long width) -> long long {
        if (width <= 0 || width > 10240 || length % (width * 3) != 0) return 0;
        long long height = length / (width * 3);
        return height >= 1 && height <= 32767 ? height : 0;
    };
    if (given_width > 0) {
        long long h = height_of(given_width);
        return {h ? given_width : 0, h};
    }
    for (long long width : widths) {
        long long h = height_of(width);
        if (h && 2 * h >= width && h <= width) return {width, h};
    }
    long long h = height_of(640);
    return {h ? 640 : 0, h};
}

bool executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string q0conv_command(bool* missing) {
    *missing = false;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t at = 0; path && at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (executable_file((dir.empty() ? "." : dir) + "/q0conv")) return "q0conv";
        at = end + 1;
    }
    // The build's converter: beside this program, or in the build's tools/.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        for (const std::string& candidate : {dir + "q0conv", dir + "../tools/q0conv"}) {
            char real[PATH_MAX];
            if (executable_file(candidate) && realpath(candidate.c_str(), real))
                return shell_word(real);
        }
    }
    *missing = true;
    return "q0conv";
}

// A host format's name and usual extension, as the host's picture formats
// list them (a name they do not list does not compile).
consteval PictureFormat listed(const char* name) {
    const picture_formats::Format* f = picture_formats::find(name);
    return {f->name, f->extension};
}

const PictureFormat* picture_format_of(std::string_view b, long long size) {
    static constexpr PictureFormat png = listed("PNG"), jpeg = listed("JPEG"), gif = listed("GIF"),
                                   webp = listed("WebP"), tiff = listed("TIFF"),
                                   bmp = listed("BMP"), heif = listed("HEIF"),
                                   avif = listed("AVIF"), jxl = listed("JPEG XL"),
                                   jp2 = listed("JPEG 2000"), pbm = listed("PBM"),
                                   pgm = listed("PGM"), ppm = listed("PPM"), pfm = listed("PFM"),
                                   pdf = listed("PDF"), svg = listed("SVG"),
                                   exr = listed("OpenEXR"), hdr = listed("Radiance HDR"),
                                   fits = listed("FITS");
    if (starts(b, "\x89PNG\r\n\x1a\n")) return &png;
    if (starts(b, "\xff\xd8\xff")) return &jpeg;
    if (starts(b, "GIF87a") || starts(b, "GIF89a")) return &gif;
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return &webp;
    if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)))
        return &tiff;
    // "BM" alone could be any picture's first pixel: the header's own size
    // field, its zero reserved words and a known info-header size too.
    if (starts(b, "BM") && b.size() >= 18) {
        uint32_t file_size = le32(b, 2), info = le32(b, 14);
        bool known_info = info == 12 || info == 40 || info == 52 || info == 56 || info == 64 ||
                          info == 108 || info == 124;
        if (le32(b, 6) == 0 && known_info && (file_size == size || file_size == 0)) return &bmp;
    }
    if (starts(b, "ftyp", 4) && b.size() >= 12) {
        std::string_view brand = b.substr(8, 4);
        if (brand == "avif" || brand == "avis") return &avif;
        if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "mif1" ||
            brand == "msf1")
            return &heif;
    }
    if (starts(b, "\xff\x0a") || starts(b, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12)))
        return &jxl;
    if (starts(b, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)) ||
        starts(b, "\xff\x4f\xff\x51"))
        return &jp2;
    // Netpbm: P1-P6 or Pf/PF, white space, then the width (or a comment).
    if (b.size() >= 4 && b[0] == 'P' && strchr("123456fF", b[1]) && b[1] &&
        strchr(" \t\r\n", b[2]) && b[2]) {
        size_t i = 2;
        while (i < b.size() && strchr(" \t\r\n", b[i]) && b[i]) ++i;
        if (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == '#')) {
            switch (b[1]) {
            case '1':
            case '4':
                return &pbm;
            case '2':
            case '5':
                return &pgm;
            case 'f':
            case 'F':
                return &pfm;
            default:
                return &ppm;
            }
        }
    }
    if (starts(b, "%PDF-")) return &pdf;
    if (starts(b, "<svg") || (starts(b, "<?xml") && b.find("<svg") != std::string_view::npos))
        return &svg;
    if (starts(b, "\x76\x2f\x31\x01")) return &exr;
    if (starts(b, "#?RADIANCE") || starts(b, "#?RGBE")) return &hdr;
    if (starts(b, "SIMPLE  =")) return &fits;
    return nullptr;
}

std::string shell_word(std::string_view word) {
    if (word.empty()) return "''";
    bool plain = true, control = false;
    for (size_t i = 0; i < word.size();) {
        host::TextPiece piece = host::text_piece(word, i);
        control |= piece.control;
        char c = word[i];
        plain &= piece.length == 1 &&
                 (isalnum(static_cast<unsigned char>(c)) || strchr("_@%+=:,./-", c));
        i += piece.length;
    }
    // A word that begins with '-' would be an option.
    std::string prefix = word[0] == '-' ? "./" : "";
    if (plain) return prefix + std::string(word);
    std::string quoted;
    if (!control) {
        quoted = "'" + prefix;
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    quoted = "$'" + prefix;
    for (size_t i = 0; i < word.size();) {
        host::TextPiece piece = host::text_piece(word, i);
        for (size_t n = 0; n < piece.length; ++n, ++i) {
            char c = word[i];
            if (piece.control) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
                quoted += escaped;
            } else if (c == '\'' || c == '\\') {
                quoted += '\\';
                quoted += c;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "'";
}

void Notes::configure(const Settings& s, bool utf8, int fd) {
    *this = Notes{};
    on_ = s.notes;
    utf8_ = utf8;
    fd_ = fd;
    files_ = s.program;
    run_.files = s.program;
    run_.utf8 = utf8;
    run_.board_none = !s.board_present;
    run_.board_fault_busy = s.fault_busy;
    run_.ems_pages = s.ems_pages;
    run_.ems_map_fault = s.ems_map_after >= 0;
}

void Notes::program_wrote(const char* bytes, size_t n) {
    if (!on_) return;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') {
            // A line longer than any message is none of them.
            if (line_.size() < 1024) line_ += bytes[i];
            continue;
        }
        std::vector<std::string> english = program_message_in_english(line_, run_);
        line_.clear();
        // The first line is the note; the others (the usage) follow it as they are.
        for (size_t k = 0; k < english.size(); ++k)
            lines_.push_back(k == 0 ? "miravu: " + english[k] : english[k]);
    }
}

void Notes::add(std::string line) {
    if (on_) lines_.push_back("miravu: " + std::move(line));
}

void Notes::add_start(std::string line) {
    if (!on_) return;
    line = "miravu: " + line + "\n";
    host::text_message(fd_, line);
    start_lines_.push_back(std::move(line));
}

void Notes::check_length(const int* header_width, const int* header_height) {
    if (!picture_opened_ || picture_noted_ || picture_length_ < 0) return;
    picture_noted_ = true;
    if (files_.picture == files_.header) {
        // PIC.FAL named as the picture: its own header, read as pixels.
        const std::string stem = files_.argument.substr(0, files_.argument.size() - 4);
        add_start(host::printable(picture_path_) +
                  " is a size header, which the program reads as the picture too; name the "
                  "picture itself (miravu " +
                  shell_word(host::text_for_display(stem)) + " shows " +
                  host::printable(host::text_for_display(stem)) + ".Q0)");
        return;
    }
    // The size as the program takes it: the header's number (0 or less:
    // the default), else the option's, else the default.
    auto side = [](const int* header, int option, int fallback, bool* fell_back) -> long long {
        int v = header ? *header : option;
        *fell_back = v <= 0;
        return v > 0 ? v : fallback;
    };
    bool default_w = false, default_h = false;
    const long long w = side(header_width, files_.width_option, 640, &default_w);
    const long long h = side(header_height, files_.height_option, 400, &default_h);
    const long long length = picture_length_, size = w * h * 3;
    const bool from_header = header_width && header_height;
    if (length == size || (length > size && !from_header && !default_w && !default_h)) return;

    const std::string shown = host::printable(picture_path_);
    const std::string header = host::printable(host_path_of_dos_name(files_.header.c_str(), utf8_));
    std::string note = shown + " is " + grouped(length) + " bytes, " +
                       (length < size ? "fewer than" : "not") + " the " + grouped(size) +
                       " of the " + size_text(w, h) + " it was read at";
    if (from_header)
        note += ", which " + header + " gives";
    else if (default_w && default_h)
        note += ": neither a size header (" + header + ") nor -x and -y gives its size";
    else if (default_w || default_h)
        note += std::string(": ") + (default_w ? "-x" : "-y") + " does not give its " +
                (default_w ? "width" : "height");
    else
        note += ", which -x and -y give";
    // Another size where the file is not one cut short of a size given whole.
    auto [fit_w, fit_h] = size_fitting(length, default_h && !default_w ? w : 0);
    if (fit_w > 0 && (length > size || default_w || default_h))
        note +=
            "; its length fits " + size_text(fit_w, fit_h) +
            (from_header ? " (" + std::to_string(fit_w) + " " + std::to_string(fit_h) +
                               " on the header's second line)"
                         : " (-x" + std::to_string(fit_w) + " -y" + std::to_string(fit_h) + ")");
    if (length < size) {
        const long long rows = std::min(h, length / (w * 3));
        const int clear = files_.clear_option;
        const bool cleared = clear == 2 || (clear == 1 && (w < 640 || h < 400));
        note += "; it holds " + (rows > 0 ? grouped(rows) : std::string("none")) + " of its " +
                grouped(h) + " rows, and the rest of the screen " +
                (cleared ? "is black (the frame was cleared first)"
                         : "shows what the board held before");
    }
    add_start(note);
}

void Notes::opened(const char* dos_name, const std::string& path, int fd, bool text) {
    if (!on_ || !files_.given) return;
    const std::string shown = host::printable(path);
    char buffer[1024];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    std::string_view bytes(buffer, n > 0 ? static_cast<size_t>(n) : 0);

    if (!text && files_.picture == dos_name) {
        struct stat st;
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        long long size = regular ? static_cast<long long>(st.st_size) : -1;
        picture_opened_ = true;
        picture_path_ = path;
        picture_length_ = size;
        const PictureFormat* format = picture_format_of(bytes, size);
        if (!format) return;
        picture_noted_ = true;
        bool missing = false;
        const std::string q0conv = q0conv_command(&missing);
        auto [stem, extension] = split_extension(path);
        std::string command;
        if (same_ignoring_case(extension, "q0")) {
            // Named as a .Q0 already: given its own extension back first.
            std::string renamed = stem + "." + format->extension;
            for (int i = 1; exists(renamed); ++i)
                renamed = stem + "-" + std::to_string(i) + "." + format->extension;
            command = "mv " + shell_word(path) + " " + shell_word(renamed) + " && " + q0conv + " " +
                      shell_word(renamed) + " " + shell_word(path);
        } else {
            command = q0conv + " " + shell_word(path) + " " + shell_word(stem + ".Q0");
        }
        add_start(shown + " is a " + format->name + " picture, not a .Q0; convert it with: " +
                  command + (missing ? " (q0conv is not installed: sudo apt install q0conv)" : ""));
        return;
    }
    if (!text || files_.header != dos_name) return;

    // The header read as the program reads it.
    size_t at = 0;
    auto next_line = [&](std::string* line) {
        line->clear();
        while (at < bytes.size() && line->size() < 255) {
            if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') ++at;
            *line += bytes[at++];
            if (line->back() == '\n') break;
        }
        return !line->empty();
    };
    int width = 0, height = 0;
    bool has_width = false, has_height = false;
    std::string line, problem;
    if (!next_line(&line)) {
        problem = shown + " is empty, not a size header (F_ALL, then W H)";
    } else if (!same_ignoring_case(std::string_view(line).substr(0, 5), "F_ALL")) {
        problem =
            shown + " is not a size header: its first line is " + shown_line(line) + ", not F_ALL";
    } else if (!next_line(&line)) {
        problem = shown + " has no second line with the width and the height (W H)";
    } else {
        size_t p = 0;
        has_width = scan_program_number(line, &p, &width);
        has_height = has_width && scan_program_number(line, &p, &height);
        if (!has_width)
            problem = shown + ": its second line " + shown_line(line) +
                      " holds no width and height (W H)";
        else if (!has_height)
            problem = shown + ": its second line " + shown_line(line) +
                      " holds a width but no height (W H on one line)";
        else if (width <= 0 || height <= 0)
            problem = shown + " gives the size " + std::to_string(width) + " x " +
                      std::to_string(height) + ", and a size of 0 or less is not taken";
    }
    if (problem.empty()) {
        check_length(&width, &height);
        return;
    }
    // What the program took instead: the options, then its defaults.
    int w = has_width ? width : files_.width_option, h = has_height ? height : files_.height_option;
    picture_noted_ = true;
    add_start(problem + "; the picture was read as " + std::to_string(w > 0 ? w : 640) + " x " +
              std::to_string(h > 0 ? h : 400));
}

void Notes::not_opened(const char* dos_name, const std::string& path) {
    if (!on_ || !files_.given) return;
    if (files_.header == dos_name && files_.picture != dos_name) check_length(nullptr, nullptr);
    if (files_.picture != dos_name) return;
    run_.picture_missing = path;
    std::string dir = path;
    // The name as typed, when the program added .Q0 to it.
    if (!is_directory(dir) && files_.picture != files_.argument)
        dir = host_path_of_dos_name(files_.argument.c_str(), utf8_);
    if (!is_directory(dir)) return;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    run_.picture_directory = true;
    add(host::printable(dir) +
        " is a directory, not a picture; to show the pictures in it: for f in " + shell_word(dir) +
        (dir == "/" ? "" : "/") + "*.Q0; do miravu \"$f\" || break; done");
}

void Notes::write(int fd) {
    for (const std::string& line : lines_) host::write_all(fd, line + "\n");
    lines_.clear();
}

} // namespace pc98
