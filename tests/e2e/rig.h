// A test rig for runs of the real miravu binary on the emulated machine: a
// scratch directory with its own board state file, picture fixtures whose
// pixels say which image row and column they are, runs with a key script and
// a trace, and the board looked at through the veldra tool.
#pragma once
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Fixture pixels: red is the row's low byte; green has its top bit set (so
// no fixture pixel is black), then the row's bits 8-11 and the column's bits
// 8-10; blue is the column's low byte mixed with the picture's seed, so two
// fixtures can be told apart.
inline void fixture_pixel(int x, int y, int seed, uint8_t* p) {
    p[0] = uint8_t(y);
    p[1] = uint8_t(0x80 | ((y >> 8) & 0x0F) << 3 | ((x >> 8) & 0x07));
    p[2] = uint8_t((x & 0xFF) ^ seed);
}

struct PixelId {
    int row = -1, column = -1;
};
inline PixelId fixture_decode(const uint8_t* p, int seed) {
    if ((p[1] & 0x80) == 0) return {};
    return {p[0] | ((p[1] >> 3) & 0x0F) << 8, ((p[2] ^ seed) & 0xFF) | (p[1] & 0x07) << 8};
}

// The rows of a fixture picture, as the .Q0 file holds them.
inline std::string fixture_rows(int width, int first_row, int rows, int seed) {
    std::string bytes(size_t(width) * rows * 3, '\0');
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x, p += 3) fixture_pixel(x, first_row + y, seed, p);
    return bytes;
}

// An RGB picture read from a PNG.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

inline Picture read_png(const fs::path& path) {
    Picture pic;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return pic;
    }
    image.format = PNG_FORMAT_RGB;
    pic.width = int(image.width);
    pic.height = int(image.height);
    pic.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pic.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
        pic = {};
    }
    return pic;
}

// What sits in each row of a frame, run-length coded: "0-191:808-999" says
// frame rows 0 to 191 hold image rows 808 to 999 of the fixture with `seed`;
// "old 5-9" marks rows of the fixture with `old_seed`, "black" blank rows
// and "?" anything else. A row counts only when its first `width` pixels are
// all of one image row, column for column.
inline std::string frame_rows_map(const Picture& frame, int width, int seed, int old_seed = -1) {
    struct Entry {
        int kind; // 0 image, 1 old image, 2 black, 3 other
        int row;
    };
    std::vector<Entry> rows;
    for (int y = 0; y < frame.height; ++y) {
        Entry e{3, -1};
        const uint8_t* first = frame.at(0, y);
        if (first[0] == 0 && first[1] == 0 && first[2] == 0) {
            e = {2, -1};
            for (int x = 0; x < width && e.kind == 2; ++x) {
                const uint8_t* p = frame.at(x, y);
                if (p[0] || p[1] || p[2]) e = {3, -1};
            }
        } else {
            for (int kind = 0; kind < 2 && e.kind == 3; ++kind) {
                int s = kind == 0 ? seed : old_seed;
                if (s < 0) continue;
                PixelId id0 = fixture_decode(first, s);
                if (id0.column != 0) continue;
                bool same = true;
                for (int x = 1; x < width && same; ++x) {
                    PixelId id = fixture_decode(frame.at(x, y), s);
                    same = id.row == id0.row && id.column == x;
                }
                if (same) e = {kind, id0.row};
            }
        }
        rows.push_back(e);
    }
    std::string out;
    for (size_t i = 0; i < rows.size();) {
        size_t j = i + 1;
        while (j < rows.size() && rows[j].kind == rows[i].kind &&
               (rows[i].kind >= 2 || rows[j].row == rows[i].row + int(j - i)))
            ++j;
        if (!out.empty()) out += ' ';
        out += std::to_string(i);
        // Appended piece by piece: GCC 12 at -O3 wrongly sees an overlapping
        // copy in "-" + std::to_string(...) (-Wrestrict).
        if (j - i > 1) (out += '-') += std::to_string(j - 1);
        out += ':';
        switch (rows[i].kind) {
        case 0:
        case 1:
            if (rows[i].kind == 1) out += "old ";
            out += std::to_string(rows[i].row);
            if (j - i > 1) (out += '-') += std::to_string(rows[j - 1].row);
            break;
        case 2:
            out += "black";
            break;
        default:
            out += "?";
            break;
        }
        i = j;
    }
    return out;
}

// One run of the program: exit status, output, and the machine trace.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> trace;
    long peak_kib = 0; // peak resident memory

    // Trace lines that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& l : trace)
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        return found;
    }
    size_t count(const std::string& prefix) const { return lines(prefix).size(); }
    // Board commands, "cmd 0204 0000 0258" without the "cmd ".
    std::vector<std::string> commands() const {
        std::vector<std::string> found;
        for (const auto& l : lines("cmd ")) found.push_back(l.substr(4));
        return found;
    }
    size_t beeps() const { return size_t(std::count(out.begin(), out.end(), '\a')); }
};

struct Env {
    std::string name, value;
};

// A scratch directory with its own board, and the runs made in it.
class Rig {
  public:
    Rig() {
        std::string pattern = fs::temp_directory_path() / "miravu-e2e-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        dir_ = pattern;
    }
    ~Rig() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const fs::path& dir() const { return dir_; }
    std::string board() const { return (dir_ / "board").string(); }
    // XDG_CONFIG_HOME of the runs: the settings file is miravu/machine.conf in it.
    fs::path config_home() const { return dir_ / "config"; }

    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // A fixture picture NAME.Q0 of `rows` rows, with a .FAL header giving
    // width x stated_rows unless stated_rows is 0; `partial` bytes of one
    // more row follow the whole rows.
    void picture(const std::string& name, int width, int rows, int stated_rows, int seed = 0,
                 int partial = 0) const {
        std::string bytes = fixture_rows(width, 0, rows, seed);
        if (partial > 0) bytes += fixture_rows(width, rows, 1, seed).substr(0, size_t(partial));
        write(name + ".Q0", bytes);
        if (stated_rows > 0)
            write(name + ".FAL",
                  "F_ALL\r\n" + std::to_string(width) + " " + std::to_string(stated_rows) + "\r\n");
    }

    // Outcome miravu with these arguments and this key script; `env` adds or
    // overrides machine settings ("" as a value removes the variable).
    Outcome run(const std::vector<std::string>& args, const std::string& keys = "",
                const std::vector<Env>& env = {},
                const std::function<void(pid_t, const fs::path& trace)>& while_running = {}) const {
        fs::path trace = dir_ / "trace", out = dir_ / "stdout", err = dir_ / "stderr";
        fs::remove(trace);
        std::vector<std::string> argv{MIRAVU_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<Env> settings{{"VELDRA_BOARD", board()},
                                  {"VELDRA_TIMING", "instant"},
                                  {"PC98_MONITOR", "none"},
                                  {"PC98_TRACE", trace.string()},
                                  {"PC98_KEYS", keys},
                                  {"LC_ALL", "C"},
                                  // The settings file of the rig's own (none
                                  // unless a test writes it), not the user's.
                                  {"XDG_CONFIG_HOME", config_home().string()}};
        settings.insert(settings.end(), env.begin(), env.end());
        Outcome r;
        pid_t pid = spawn(argv, settings, out, err);
        if (while_running) while_running(pid, trace);
        r.status = wait_for(pid, &r.peak_kib);
        r.out = read_file(out);
        r.err = read_file(err);
        r.trace = split_lines(read_file(trace));
        return r;
    }

    // The veldra tool on this rig's board; its standard output.
    std::string veldra(const std::vector<std::string>& args, int* status = nullptr) const {
        std::vector<std::string> argv{VELDRA_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::path out = dir_ / "veldra.out", err = dir_ / "veldra.err";
        pid_t pid = spawn(argv,
                          {{"VELDRA_BOARD", board()},
                           {"LC_ALL", "C"},
                           {"XDG_CONFIG_HOME", config_home().string()}},
                          out, err);
        int s = wait_for(pid, nullptr);
        if (status)
            *status = s;
        else
            EXPECT_EQ(s, 0) << "veldra " << args[0] << ": " << read_file(err);
        return read_file(out);
    }

    std::map<std::string, std::string> status() const { return parse_status(veldra({"status"})); }

    static std::map<std::string, std::string> parse_status(const std::string& text) {
        std::map<std::string, std::string> values;
        for (const auto& line : split_lines(text)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t v = line.find_first_not_of(' ', colon + 1);
            values[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
        }
        return values;
    }

    Picture frame() const {
        fs::path png = dir_ / "frame.png";
        veldra({"frame", png.string()});
        return read_png(png);
    }

    // Gives the frame known contents, the board left running for a run
    // with exit mode 1 to take over as it is.
    void fill_frame(int seed) const {
        picture("FILL", 640, 808, 808, seed);
        Outcome r = run({"-w0", "FILL"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

  private:
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<Env>& settings,
                       const fs::path& out, const fs::path& err) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = entry.rfind("VELDRA_", 0) == 0 || entry.rfind("PC98_", 0) == 0 ||
                            entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        for (const auto& s : settings) {
            std::erase_if(env, [&](const std::string& e) { return e.rfind(s.name + "=", 0) == 0; });
            if (!s.value.empty() || s.name == "PC98_KEYS") env.push_back(s.name + "=" + s.value);
        }
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        std::string dir = out.parent_path().string();
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            setsid(); // no controlling terminal
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        return pid;
    }

    // The exit status (128 + signal when killed); the run is ended after a
    // minute, which no run should come near.
    static int wait_for(pid_t pid, long* peak_kib) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        struct rusage usage {};
        for (;;) {
            pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                ADD_FAILURE() << "run did not end within a minute";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (peak_kib) *peak_kib = usage.ru_maxrss;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

    fs::path dir_;
};

// Text as the program writes it: Shift-JIS.
inline const std::string NO_BOARD = "\x82\x75\x82\x64\x82\x6b\x82\x63\x82\x71\x82\x60"
                                    "\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
inline const std::string BOARD_FAILED = "\x82\x75\x82\x64\x82\x6b\x82\x63\x82\x71\x82\x60"
                                        "\x82\xcc\x8f\x89\x8a\xfa\x89\xbb\x82\xc5\x88\xd9"
                                        "\x8f\xed\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc"
                                        "\x82\xb5\x82\xbd";

// The console given back: the nine special keys re-installed with the
// definitions read at start, in the same order, after the viewer's own, and
// the text display switched on after that.
inline void expect_console_restored(const Outcome& r) {
    std::vector<std::string> saved, installed;
    size_t last_install = 0, display_on = 0;
    for (size_t i = 0; i < r.trace.size(); ++i) {
        const std::string& l = r.trace[i];
        if (l.rfind("intdc cl=0c ", 0) == 0) {
            std::string s = l.substr(12);
            auto arrow = s.find(" -> ");
            if (arrow != std::string::npos) s.erase(arrow + 1, 3); // " -> " becomes " "
            saved.push_back(s);
        } else if (l.rfind("intdc cl=0d ", 0) == 0) {
            std::string s = l.substr(12);
            auto arrow = s.find(" <- ");
            if (arrow != std::string::npos) s.erase(arrow + 1, 3);
            installed.push_back(s);
            last_install = i;
        } else if (l.rfind("int18 ah=0c", 0) == 0) {
            display_on = i;
        }
    }
    ASSERT_EQ(saved.size(), 9u) << "key definitions read at start";
    ASSERT_GE(installed.size(), 9u) << "key definitions put back";
    std::vector<std::string> last(installed.end() - 9, installed.end());
    EXPECT_EQ(last, saved) << "the last nine definitions installed are the saved ones";
    EXPECT_GT(display_on, last_install) << "text display switched on after the keys";
}

} // namespace e2e
