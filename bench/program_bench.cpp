// The whole program against its peers, end to end: each figure is a pair of
// commands, MIRAVU's and a peer's doing the same work, run side by side in
// one run, whole processes, on pictures made in a scratch directory. Each
// round runs both, in turn (which one goes first alternates), and takes
// MIRAVU's time over the peer's; the figure is the median of those ratios
// (below 1: MIRAVU is faster), printed with its goal at the end. Both
// commands of every round run pinned to one processor (the last the bench
// may use, or BENCH_CPU), where the host allows it. A figure whose peer is
// not installed is skipped, and the run says which program it needs.
//
// The view load is MIRAVU with the view to follow (the key script ends the
// view at once) on the machine's default settings and the board's instant
// timing; at 640 x 32767 it goes through the EMS row store.
//
// The converter's figures are q0conv's small files (a 640 x 400 PNG to a
// .Q0, the thumbnailer of a 640 x 400 .Q0, 200 small JPEGs in one run)
// against ImageMagick and gdk-pixbuf-thumbnailer doing the same work; they
// are left out where q0conv is not built. bench/q0conv_bench.sh adds the
// converter's large pictures.
//
// A figure is one row of the table in figure_table(): its name, the two
// commands, its goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

fs::path scratch_dir() {
    static fs::path dir = [] {
        std::string pattern = fs::temp_directory_path() / "miravu-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        return fs::path(pattern);
    }();
    return dir;
}

// The processor every measured process runs on, or -1 when they are not
// pinned.
int pinned_cpu() {
    static int cpu = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
        if (const char* wanted = getenv("BENCH_CPU")) {
            int n = atoi(wanted);
            return n >= 0 && n < CPU_SETSIZE && CPU_ISSET(n, &allowed) ? n : -1;
        }
        for (int n = CPU_SETSIZE - 1; n >= 0; --n)
            if (CPU_ISSET(n, &allowed)) return n;
        return -1;
    }();
    return cpu;
}

// A command as a figure runs it: the program (a path, or a name looked up
// on PATH) and its arguments, and for MIRAVU the machine's key script.
struct Command {
    std::vector<std::string> argv;
    std::string keys;
    std::string package = {}; // the Debian package that installs the peer
    std::string needs = {};   // the peer's program where argv[0] is the shell
};

// An executable found on PATH (or the path given, if it is one), or "" where
// there is none.
std::string executable(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return "";
}

struct Result {
    double seconds;
    int status;
};

// Run a command with the machine's settings, pinned, its output to
// /dev/null; its wall time and exit status.
Result run(const Command& c, const std::string& program) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("VELDRA_", 0) != 0 && s.rfind("PC98_", 0) != 0) env.push_back(s);
    }
    env.push_back("VELDRA_BOARD=" + (scratch_dir() / "board").string());
    env.push_back("VELDRA_TIMING=instant");
    env.push_back("PC98_MONITOR=none");
    env.push_back("PC98_KEYS=" + c.keys);
    std::vector<char*> cargv, cenv;
    cargv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < c.argv.size(); ++i)
        cargv.push_back(const_cast<char*>(c.argv[i].c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (pinned_cpu() >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(pinned_cpu(), &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
        dup2(null_in, 0);
        dup2(null_out, 1);
        dup2(null_out, 2);
        setsid();
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return {seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A picture of W x H pixels in the scratch directory, made on first use:
// PATH.Q0 and its PATH.FAL header; returns PATH (as the program names it).
std::string picture(int width, int height) {
    fs::path stem = scratch_dir() / ("P" + std::to_string(width) + "X" + std::to_string(height));
    if (!fs::exists(stem.string() + ".Q0")) {
        std::vector<char> row(size_t(width) * 3);
        std::ofstream q0(stem.string() + ".Q0", std::ios::binary);
        for (int y = 0; y < height; ++y) {
            for (size_t i = 0; i < row.size(); ++i) row[i] = char(i * 7 + size_t(y) * 13);
            q0.write(row.data(), std::streamsize(row.size()));
        }
        std::ofstream(stem.string() + ".FAL", std::ios::binary) << "F_ALL\r\n"
                                                                << width << ' ' << height << "\r\n";
    }
    return stem.string();
}

// The commands of the figures.
Command view_load(int width, int height) {
    return {{MIRAVU_BIN, picture(width, height)}, "ESC"};
}
Command load_only(int width, int height) {
    return {{MIRAVU_BIN, "-w0", picture(width, height)}, ""};
}
// ffmpeg reading the same raw picture as one frame and passing it to the
// null muxer: the least work of reading a picture a common tool does.
Command ffmpeg_read(int width, int height) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    return {{"ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size,
             "-i", picture(width, height) + ".Q0", "-f", "null", "-"},
            "",
            "ffmpeg"};
}

#ifdef MIRAVU_Q0CONV_BIN
// The converter's inputs, made on first use by the converter itself: a PNG
// of picture(640, 400), that .Q0 with its header, and a directory of 200
// JPEGs of 320 x 200.
std::string converter_input(const std::string& name) {
    fs::path dir = scratch_dir() / "converter";
    if (!fs::exists(dir)) {
        fs::create_directories(dir / "jpegs");
        fs::create_directories(dir / "out");
        std::string q = std::string("'") + MIRAVU_Q0CONV_BIN + "' -q ";
        std::string make = q + "'" + picture(640, 400) + ".Q0' '" + (dir / "card.png").string() +
                           "' && " + q + "'" + picture(320, 200) + ".Q0' '" +
                           (dir / "jpegs" / "j0.jpg").string() + "'";
        for (int i = 1; i < 200; ++i)
            make += " && cp '" + (dir / "jpegs" / "j0.jpg").string() + "' '" +
                    (dir / "jpegs" / ("j" + std::to_string(i) + ".jpg")).string() + "'";
        if (system(make.c_str()) != 0)
            fprintf(stderr, "program_bench: the converter's inputs were not made\n");
    }
    return name == "card.Q0" ? picture(640, 400) + ".Q0" : (dir / name).string();
}
std::string out_path(const std::string& name) {
    converter_input("");
    return (scratch_dir() / "converter" / "out" / name).string();
}
Command q0conv(std::vector<std::string> args) {
    args.insert(args.begin(), {MIRAVU_Q0CONV_BIN, "-q"});
    return {args, ""};
}
// ImageMagick's NAME: Debian's in /usr/bin ahead of any other of that name
// on PATH (a wrapper there would be timed with it).
std::string imagemagick(const std::string& name) {
    std::string debian = "/usr/bin/" + name;
    return access(debian.c_str(), X_OK) == 0 ? debian : name;
}
// A peer's command line through the shell (for its globs and the .FAL the
// peer has no way to write).
Command shell(const std::string& line, const std::string& program, const std::string& package) {
    return {{"/bin/sh", "-c", line}, "", package, program};
}
#endif

struct Figure {
    std::string name;
    Command ours, peer;
    double goal; // the ratio at most
};

// What the run found for a figure: the median ratio and times, or why it
// was not measured.
struct Outcome {
    bool ran = false;
    double ratio = 0, ours_ms = 0, peer_ms = 0;
    std::string skipped;
};
struct Row {
    Figure f;
    Outcome o;
};

std::vector<Figure> figure_table() {
    return {
        {"view load 640x32767 (EMS) / ffmpeg", view_load(640, 32767), ffmpeg_read(640, 32767), 0.8},
        {"view load 1280x4000 / ffmpeg", view_load(1280, 4000), ffmpeg_read(1280, 4000), 0.45},
        {"view load / -w0, 640x32767", view_load(640, 32767), load_only(640, 32767), 2},
#ifdef MIRAVU_Q0CONV_BIN
        {"q0conv 640x400 PNG -> .Q0 / convert",
         q0conv({converter_input("card.png"), out_path("card.Q0")}),
         shell(imagemagick("convert") + " '" + converter_input("card.png") +
                   "' -depth 8 'rgb:" + out_path("im.Q0") +
                   "' && printf 'F_ALL\\r\\n640 400\\r\\n' > '" + out_path("im.FAL") + "'",
               imagemagick("convert"), "imagemagick"),
         1},
        {"thumbnail 256 of a .Q0 / gdk-pixbuf",
         q0conv({"--thumbnail", "256", converter_input("card.Q0"), out_path("t.png")}),
         {{"gdk-pixbuf-thumbnailer", "-s", "256", converter_input("card.png"), out_path("g.png")},
          "",
          "libgdk-pixbuf2.0-bin"},
         0.8},
        {"200 small JPEGs -> .Q0 / mogrify",
         shell("'" MIRAVU_Q0CONV_BIN "' -q --to q0 -d '" + out_path("") + "' '" +
                   converter_input("jpegs") + "'/*.jpg",
               MIRAVU_Q0CONV_BIN, ""),
         shell(imagemagick("mogrify") + " -path '" + out_path("") + "' -format rgb -depth 8 '" +
                   converter_input("jpegs") + "'/*.jpg",
               imagemagick("mogrify"), "imagemagick"),
         0.8},
#endif
    };
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure: a round first that is not counted (the files into the page
// cache), then one round per iteration.
void measure(benchmark::State& state, Row* row) {
    const Figure* f = &row->f;
    Outcome* o = &row->o;
    o->ran = true;
    std::string ours = executable(f->ours.argv[0]), peer = executable(f->peer.argv[0]);
    if (!f->ours.needs.empty() && executable(f->ours.needs).empty()) ours.clear();
    if (!f->peer.needs.empty() && executable(f->peer.needs).empty()) peer.clear();
    if (ours.empty() || peer.empty()) {
        const Command& missing = ours.empty() ? f->ours : f->peer;
        o->skipped = "needs " + (missing.needs.empty() ? missing.argv[0] : missing.needs) +
                     ", not found on PATH";
        if (!missing.package.empty()) o->skipped += " (apt-get install " + missing.package + ")";
        state.SkipWithError(o->skipped.c_str());
        return;
    }
    run(f->ours, ours);
    run(f->peer, peer);
    std::vector<double> ratios, ours_s, peer_s;
    for (auto _ : state) {
        bool ours_first = ratios.size() % 2 == 0;
        Result a = run(ours_first ? f->ours : f->peer, ours_first ? ours : peer);
        Result b = run(ours_first ? f->peer : f->ours, ours_first ? peer : ours);
        const Result& m = ours_first ? a : b;
        const Result& p = ours_first ? b : a;
        if (m.status != 0 || p.status != 0) {
            o->skipped = "a run failed (exit " +
                         std::to_string(m.status != 0 ? m.status : p.status) + " of " +
                         (m.status != 0 ? ours : peer) + ")";
            state.SkipWithError(o->skipped.c_str());
            return;
        }
        state.SetIterationTime(m.seconds);
        ratios.push_back(m.seconds / p.seconds);
        ours_s.push_back(m.seconds);
        peer_s.push_back(p.seconds);
    }
    o->ratio = median(ratios);
    o->ours_ms = median(ours_s) * 1000;
    o->peer_ms = median(peer_s) * 1000;
    state.counters["ratio"] = o->ratio;
    state.counters["peer_ms"] = o->peer_ms;
}

void print_figures(const std::vector<Row>& rows) {
    printf("\nFigures: MIRAVU's time over the peer's, median of per-round ratios (");
    if (pinned_cpu() >= 0)
        printf("pinned to processor %d)\n", pinned_cpu());
    else
        printf("not pinned)\n");
    printf("  %-36s %7s %9s %9s %7s\n", "figure", "ratio", "MIRAVU ms", "peer ms", "goal");
    for (const auto& [f, o] : rows) {
        if (!o.ran) continue;
        if (!o.skipped.empty()) {
            printf("  %-36s skipped: %s\n", f.name.c_str(), o.skipped.c_str());
            continue;
        }
        printf("  %-36s %7.2f %9.1f %9.1f  <=%4.2f  %s\n", f.name.c_str(), o.ratio, o.ours_ms,
               o.peer_ms, f.goal, o.ratio <= f.goal ? "met" : "MISSED");
    }
}

constexpr int ROUNDS = 15; // per figure; the median counts

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<Row> rows;
    for (Figure& f : figure_table()) rows.push_back({f, {}});
    for (Row& row : rows)
        benchmark::RegisterBenchmark(row.f.name.c_str(), measure, &row)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(ROUNDS);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_figures(rows);
    std::error_code ignored;
    fs::remove_all(scratch_dir(), ignored);
    return 0;
}
