// libFuzzer target: the contents of q0conv's input files, converted
// in-process (q0conv::run) in a scratch directory: a picture of any format
// q0conv reads, or a .Q0 with the .FAL header beside it. What q0conv reads of
// them itself goes through here: a format told by its content, the header's
// text and its name found by letter case, the memory a picture takes counted
// from its declared size (a TIFF's strips and tiles read through libtiff),
// orientation, --pad and the size checks, the thumbnail's shrinking.
//
// The input: a selector byte, then the file's bytes. Its bits 0-2 say what
// the bytes are:
//   0 a picture named in.png, 1 in.tif, 2 in (no extension), 3 IN.Q0 (a .Q0
//   without a header: its size from -x and -y or a thumbnail's default);
//   4 the header PIC.FAL beside a fixed 4 x 3 PIC.Q0, 5 the same header
//   named pic.fal (found by its name in any case);
//   6 a header and a .Q0, split at the first zero byte (PIC.FAL, PIC.Q0),
//   7 the same as pic.fal and pic.q0.
// Bits 3-5 choose the command: 0 INPUT OUT.Q0, 1 INPUT out.ppm, 2 --fit
// 64x40 INPUT OUT.Q0, 3 --thumbnail 32 INPUT t.png, 4 --pad INPUT OUT.Q0,
// 5 -x 4 -y 3 INPUT OUT.Q0, 6 --to png INPUT, 7 --to q0 INPUT; bit 6 adds
// --background 808080, bit 7 -q. Every run has --max-memory 65M and the
// run's limit of 4,096 pixels, so that a picture declaring a large size is
// refused before it is decoded and a run stays fast; a picture other than a
// .Q0 is decoded for one input in eight (decoded, below). (PPM is the host format
// of the plain command: PNG's writer, with its compressor set up for every
// picture, takes as long as the rest of a conversion.)
//
// Checked besides the sanitizers: the exit status is 0 or 1; every line on
// standard error is a q0conv message with no control byte, and a failure
// says why; a failure leaves the directory as it was, a success adds the
// outputs and nothing else (no temporary file). A .Q0 written has its .FAL
// ("F_ALL", then W H) with a size the viewer takes, within the box and the
// pixel limit, and exactly W x H x 3 bytes; a PPM or a PNG written is
// within the box and the pixel limit, a PPM with W x H x 3 bytes of 8-bit
// samples. A .Q0 read without a box is written, as a .Q0 or a PPM, with every
// byte it holds (the rows --pad adds black).
#include "fuzz/fuzz_support.h"
#include "fuzz/q0conv_support.h"
#include "tools/q0conv_run.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>
#include <vips/vips.h>
#include <vips/vector.h> // after vips.h, which it needs

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxPixels = 4096;

// The files are written and read with the system's calls: a stream's
// buffer, allocated and cleared for every file, was nearly a tenth of a run.
void write_file(const fs::path& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fuzz::require(fd >= 0, "a scratch file can be written");
    const bool whole = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    fuzz::require(whole, "a scratch file is written whole");
}

std::string read_file(const fs::path& path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buffer[16384];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) s.append(buffer, size_t(n));
    close(fd);
    return s;
}

// The names in the directory (it has no subdirectories here), read with
// readdir from one stream kept open and rewound: std::filesystem's
// iterator, and opening the directory afresh, were a tenth of a run.
std::set<std::string> names(const fs::path& dir) {
    static DIR* const d = opendir(dir.c_str());
    fuzz::require(d != nullptr, "the scratch directory can be listed");
    rewinddir(d);
    std::set<std::string> s;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) s.insert(e->d_name);
    return s;
}

// A fixed 4 x 3 .Q0 for the headers to describe.
std::string small_q0() {
    std::string p(4 * 3 * 3, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = char(i * 37 + 11);
    return p;
}

// The files of the input, by the selector's kind, and the name converted.
struct Files {
    std::vector<std::pair<std::string, std::string>> written; // name, bytes
    std::string input;
    bool q0 = false;
};

Files files_of(unsigned kind, const std::string& bytes) {
    Files f;
    static const std::string q0 = small_q0();
    const size_t zero = std::min(bytes.find('\0'), bytes.size());
    const std::string header = bytes.substr(0, zero);
    const std::string pixels = zero < bytes.size() ? bytes.substr(zero + 1) : std::string();
    switch (kind) {
    case 0:
    case 1:
    case 2:
        f.input = kind == 0 ? "in.png" : kind == 1 ? "in.tif" : "in";
        f.written = {{f.input, bytes}};
        return f;
    case 3:
        f.input = "IN.Q0";
        f.written = {{f.input, bytes}};
        break;
    case 4:
        f.input = "PIC.Q0";
        f.written = {{"PIC.Q0", q0}, {"PIC.FAL", bytes}};
        break;
    case 5:
        f.input = "PIC.Q0";
        f.written = {{"PIC.Q0", q0}, {"pic.fal", bytes}};
        break;
    case 6:
        f.input = "PIC.Q0";
        f.written = {{"PIC.Q0", pixels}, {"PIC.FAL", header}};
        break;
    default:
        f.input = "pic.q0";
        f.written = {{"pic.q0", pixels}, {"pic.fal", header}};
        break;
    }
    f.q0 = true;
    return f;
}

// The command, by the selector's bits 3-5; the outputs it writes when it
// succeeds; the box its pictures fit.
struct Command {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
    int box_w = 0, box_h = 0;
    bool pad = false;
};

Command command_of(unsigned which, const std::string& input) {
    const std::string stem = fs::path(input).stem().string();
    switch (which) {
    case 0:
        return {{input, "OUT.Q0"}, {"OUT.Q0", "OUT.FAL"}};
    case 1:
        return {{input, "out.ppm"}, {"out.ppm"}};
    case 2:
        return {{"--fit", "64x40", input, "OUT.Q0"}, {"OUT.Q0", "OUT.FAL"}, 64, 40};
    case 3:
        return {{"--thumbnail", "32", input, "t.png"}, {"t.png"}, 32, 32};
    case 4:
        return {{"--pad", input, "OUT.Q0"}, {"OUT.Q0", "OUT.FAL"}, 0, 0, true};
    case 5:
        return {{"-x", "4", "-y", "3", input, "OUT.Q0"}, {"OUT.Q0", "OUT.FAL"}};
    case 6:
        return {{"--to", "png", input}, {stem + ".png"}};
    default:
        return {{"--to", "q0", input}, {stem + ".Q0", stem + ".FAL"}};
    }
}

// Whether a picture of a format libvips reads is decoded and converted on
// this input: for one input in eight, chosen by its bytes (so that it runs
// alike when run again, alone). On the others it is refused by the run's
// limit of no pixel, after everything q0conv reads of it itself (its
// format, its size, its memory, its layout) and before libvips decodes it:
// libvips's decoding, conversion and writing of a picture, even of one
// pixel, took as long as six runs that stop there. A .Q0, read and written
// by q0conv's own code, is converted every time.
bool decoded(const uint8_t* data, size_t size) {
    return fuzz::one_in(8, data, size);
}

bool within(int64_t w, int64_t h, const Command& c) {
    if (w < 1 || h < 1 || uint64_t(w) * uint64_t(h) > kMaxPixels) return false;
    return c.box_w == 0 || (w <= c.box_w && h <= c.box_h);
}

// The pixels written from a .Q0 read without a box: the bytes it holds, its
// whole rows, and black after them with --pad.
void check_pixels(const std::string& pixels, int w, const Command& c, const std::string* source) {
    if (!source || c.box_w) return;
    fuzz::require(source->size() == pixels.size() || (c.pad && source->size() < pixels.size()),
                  "a .Q0 is read at its size, or shorter with --pad");
    const size_t row = size_t(w) * 3, kept = source->size() / row * row;
    fuzz::require(pixels.compare(0, kept, *source, 0, kept) == 0, "a .Q0 keeps every pixel");
    fuzz::require(pixels.find_first_not_of('\0', kept) == std::string::npos,
                  "the rows --pad adds are black");
}

// A .Q0 written: its header, its size, its pixels.
void check_q0(const fs::path& dir, const std::string& q0_name, const Command& c,
              const std::string* source) {
    const std::string fal_name = fs::path(q0_name).replace_extension(".FAL").string();
    const std::string header = read_file(dir / fal_name);
    int w = 0, h = 0, end = 0;
    fuzz::require(sscanf(header.c_str(), "F_ALL\r\n%d %d\r\n%n", &w, &h, &end) == 2 &&
                      size_t(end) == header.size(),
                  "a .FAL written is F_ALL and its size");
    fuzz::require(w <= 10240 && h <= 32767, "a .Q0 written is one the viewer takes");
    fuzz::require(within(w, h, c), "a .Q0 written is within the box and the pixel limit");
    const std::string pixels = read_file(dir / q0_name);
    fuzz::require(pixels.size() == size_t(w) * size_t(h) * 3, "a .Q0 written holds W x H pixels");
    check_pixels(pixels, w, c, source);
}

// A PPM written (P6): its header (a comment may follow the magic number),
// its size, its pixels.
void check_ppm(const fs::path& dir, const std::string& name, const Command& c,
               const std::string* source) {
    const std::string ppm = read_file(dir / name);
    size_t at = 0;
    // The next number of the header, after white space and comments.
    auto number = [&]() -> int64_t {
        while (at < ppm.size() && (isspace(uint8_t(ppm[at])) || ppm[at] == '#'))
            at = ppm[at] == '#' ? ppm.find('\n', at) : at + 1;
        int64_t v = 0;
        size_t digits = 0;
        for (; at < ppm.size() && isdigit(uint8_t(ppm[at])) && digits < 9; ++at, ++digits)
            v = v * 10 + (ppm[at] - '0');
        return digits ? v : -1;
    };
    fuzz::require(ppm.rfind("P6", 0) == 0, "a PPM written is P6");
    at = 2;
    const int64_t w = number(), h = number(), most = number();
    fuzz::require(most == 255 && at < ppm.size() && isspace(uint8_t(ppm[at])),
                  "a PPM written has 8-bit samples");
    fuzz::require(within(w, h, c), "a PPM written is within the box and the pixel limit");
    const std::string pixels = ppm.substr(at + 1);
    fuzz::require(pixels.size() == size_t(w) * size_t(h) * 3, "a PPM written holds W x H pixels");
    check_pixels(pixels, int(w), c, source);
}

// A PNG written: its size from its header.
void check_png(const fs::path& dir, const std::string& name, const Command& c) {
    const std::string png = read_file(dir / name);
    fuzz::require(png.size() >= 24 && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
                      png.compare(12, 4, "IHDR") == 0,
                  "a PNG written begins with its header");
    auto be32 = [&](size_t at) {
        return int64_t(uint8_t(png[at])) << 24 | uint8_t(png[at + 1]) << 16 |
               uint8_t(png[at + 2]) << 8 | uint8_t(png[at + 3]);
    };
    fuzz::require(within(be32(16), be32(20), c),
                  "a PNG written is within the box and the pixel limit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const fs::path dir = fuzz::scratch_dir(); // on a memory file system where there is one
    const Files files =
        files_of(data[0] & 7, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    Command command = command_of((data[0] >> 3) & 7, files.input);
    std::vector<std::string> args{"--max-memory", "65M"};
    if (data[0] & 0x40) args.insert(args.end(), {"--background", "808080"});
    if (data[0] & 0x80) args.push_back("-q");
    args.insert(args.end(), command.args.begin(), command.args.end());

    // The last run's files removed but those written again in place.
    std::set<std::string> rewritten;
    for (const auto& [name, bytes] : files.written) rewritten.insert(name);
    for (const std::string& name : names(dir))
        if (!rewritten.count(name)) unlink((dir / name).c_str());
    for (const auto& [name, bytes] : files.written) write_file(dir / name, bytes);
    const std::set<std::string> before = names(dir);

    q0conv::Limits limits;
    limits.max_pixels = files.q0 || decoded(data, size) ? kMaxPixels : 0;
    // libvips's vector code off: it compiles its programs afresh for every
    // shrink (liborc), a tenth of a run, for code that is not q0conv's.
    vips_vector_set_enabled(FALSE);
    const auto [status, messages] = fuzz::run_q0conv(dir, args, limits);

    fuzz::require(status == 0 || status == 1, "exit status 0 or 1");
    fuzz::require_messages(messages);
    const std::set<std::string> after = names(dir);
    if (status != 0) {
        fuzz::require(!messages.empty(), "a failure says why");
        fuzz::require(after == before, "a failure leaves nothing behind");
        return 0;
    }
    std::set<std::string> expected = before;
    expected.insert(command.outputs.begin(), command.outputs.end());
    fuzz::require(after == expected, "a success writes its outputs and nothing else");
    const std::string& first = command.outputs[0];
    std::string source;
    if (files.q0) source = read_file(dir / files.input);
    if (first.ends_with(".png"))
        check_png(dir, first, command);
    else if (first.ends_with(".ppm"))
        check_ppm(dir, first, command, files.q0 ? &source : nullptr);
    else
        check_q0(dir, first, command, files.q0 ? &source : nullptr);
    return 0;
}
