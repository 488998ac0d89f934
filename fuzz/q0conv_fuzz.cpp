// libFuzzer target: q0conv's command line and file names, run in-process
// (q0conv::run) in a scratch directory that holds a few small pictures.
//
// The input: a flags byte, then up to ten zero-separated arguments. Flags
// choose the scratch directory's files: bit 0 a PNG (a.png), bit 1 a .Q0 with
// its header (PIC.Q0, PIC.FAL), bit 2 a JPEG (b.jpg), bit 3 a FIFO
// (pipe.png), bit 4 a directory (sub), bit 5 a symbolic link loop (loop),
// bit 6 a header with a size too large (BIG.FAL beside an empty BIG.Q0).
// Names are kept inside the scratch directory: no absolute path and no "..",
// so that no host file is read or written. Pictures are bounded small (the
// run's limit on pixels), so a run stays fast.
//
// Checked besides the sanitizers: the exit status is 0, 1 or 2; every line
// on standard error is a q0conv message with no control byte; bad usage (2)
// writes nothing; no temporary file is left behind.
#include "fuzz/fuzz_support.h"
#include "fuzz/q0conv_support.h"
#include "tools/q0conv_run.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A 3 x 2 RGB PNG and an 8 x 8 grey JPEG, as bytes.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1,
    0x4d, 0x00, 0x00, 0x00, 0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0,
    0xf0, 0x9f, 0x81, 0xe1, 0x3f, 0x18, 0x03, 0x00, 0x31, 0xf2, 0x05, 0xfb, 0xf1, 0x31, 0x9c, 0x5e,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

const unsigned char kJpeg[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08, 0x07, 0x07,
    0x07, 0x09, 0x09, 0x08, 0x0a, 0x0c, 0x14, 0x0d, 0x0c, 0x0b, 0x0b, 0x0c, 0x19, 0x12, 0x13, 0x0f,
    0x14, 0x1d, 0x1a, 0x1f, 0x1e, 0x1d, 0x1a, 0x1c, 0x1c, 0x20, 0x24, 0x2e, 0x27, 0x20, 0x22, 0x2c,
    0x23, 0x1c, 0x1c, 0x28, 0x37, 0x29, 0x2c, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1f, 0x27, 0x39, 0x3d,
    0x38, 0x32, 0x3c, 0x2e, 0x33, 0x34, 0x32, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x08,
    0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0xff, 0xc4, 0x00, 0x14, 0x10,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x2a, 0x9f, 0xff, 0xd9,
};

void write_file(const fs::path& path, const void* bytes, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(bytes), std::streamsize(size));
}

void write_file(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes.data(), bytes.size());
}

// The scratch directory afresh, with the files the flags choose.
void set_up(const fs::path& dir, uint8_t flags) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        fs::remove_all(it->path(), ec);
    if (flags & 1) write_file(dir / "a.png", kPng, sizeof kPng);
    if (flags & 2) {
        write_file(dir / "PIC.Q0", std::string(2 * 2 * 3, '\x40'));
        write_file(dir / "PIC.FAL", "F_ALL\r\n2 2\r\n");
    }
    if (flags & 4) write_file(dir / "b.jpg", kJpeg, sizeof kJpeg);
    if (flags & 8) mkfifo((dir / "pipe.png").c_str(), 0600);
    if (flags & 16) fs::create_directory(dir / "sub", ec);
    if (flags & 32) fs::create_symlink("loop", dir / "loop", ec);
    if (flags & 64) {
        write_file(dir / "BIG.Q0", "");
        write_file(dir / "BIG.FAL", "F_ALL\r\n10240 32767\r\n");
    }
}

// Every name under the directory, as the walk spells it below dir: taken
// lexically, for resolving each name through the file system (readlink on
// every component) was a fifth of a run.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> s;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        s.insert(it->path().lexically_relative(dir).string());
    return s;
}

// An argument that could name a place outside the directory is made one
// inside it: no leading '/', none after an option letter ("-d/x"), no "..".
std::string confined(std::string a) {
    for (size_t dots; (dots = a.find("..")) != std::string::npos;) a[dots + 1] = '_';
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] == '/' && (i == 0 || a[i - 1] == '-' || a[i - 1] == '=' ||
                            isalpha(static_cast<unsigned char>(a[i - 1]))))
            a[i] = '_';
    return a;
}

// A name as q0conv gives the file it writes before renaming it into place:
// ".FINAL.XXXXXX" and FINAL's extension.
bool temporary(const std::string& base) {
    if (base.size() < 9 || base[0] != '.') return false;
    for (size_t dot = base.find('.', 1); dot != std::string::npos; dot = base.find('.', dot + 1)) {
        if (base.size() < dot + 7) return false;
        bool random = true;
        for (size_t i = dot + 1; i < dot + 7; ++i)
            random = random && isalnum((unsigned char)base[i]);
        std::string final = base.substr(1, dot - 1);
        if (random && base.substr(dot + 7) == fs::path(final).extension().string()) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const fs::path dir = fuzz::scratch_dir(); // on a memory file system where there is one
    const uint8_t flags = data[0];
    std::vector<std::string> args;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= rest.size() && args.size() < 10;) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        args.push_back(confined(rest.substr(at, end - at)));
        at = end + 1;
    }

    set_up(dir, flags);
    const std::set<std::string> before = names(dir);
    q0conv::Limits limits;
    limits.max_pixels = 4096;
    const auto [status, messages] = fuzz::run_q0conv(dir, args, limits);

    fuzz::require(status == 0 || status == 1 || status == 2, "exit status 0, 1 or 2");
    fuzz::require_messages(messages, "(q0conv --help shows the options)");
    const std::set<std::string> after = names(dir);
    if (status == 2) fuzz::require(after == before, "bad usage writes nothing");
    for (const std::string& name : after) {
        const std::string base = fs::path(name).filename().string();
        bool named = false; // a name the arguments gave, not a temporary one
        for (const std::string& a : args) named = named || a.find(base) != std::string::npos;
        if (!before.count(name) && !named && fs::is_regular_file(dir / name))
            fuzz::require(!temporary(base), "no temporary file left");
    }
    return 0;
}
