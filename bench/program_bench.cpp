// The whole program, end to end on the emulated machine with the board's
// instant timing:
// - `miravu -w0` loading each sample picture, timed against `cat` of the same
//   file in the same iteration; the counter x_cat is miravu's time over cat's
//   (target: within 3 for the 1280 x 400 panorama). start_ms is what the
//   process and the machine's start and end take alone (miravu without
//   arguments: usage text, exit), and x_cat_past_start the ratio without it;
// - a scripted pan up the 640 x 2000 picture and part of the way back, 1,600
//   EMS row exchanges: time per step and per exchange (the load alone,
//   measured in the same iteration, is taken off), and the run's peak
//   resident memory (target: under 24 MiB).
// Then the figures against the least work of reading a picture, printed side
// by side at the end of one run, each a ratio of medians of whole processes
// taken in turn, on pictures made in a scratch directory:
// - `-w0` over `cat` and over reference_reader (bench/reference_reader.cpp)
//   at 1280 x 400, 1280 x 4000 and 640 x 32767;
// - the load with the view to follow (the EMS row store in use; the key
//   script ends the view at once) over reference_reader, and over
//   ImageMagick's decode of the same raw file when `convert` is installed,
//   at 1280 x 4000 and 640 x 32767;
// - the EMS pan step: walks across a 640 x 2000 picture where each step
//   exchanges a row with EMS, less the same walks inside the board's window,
//   per step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const fs::path samples = fs::path(MIRAVU_BUILD_DIR) / "samples";

fs::path scratch_dir() {
    static fs::path dir = [] {
        std::string pattern = fs::temp_directory_path() / "miravu-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        return fs::path(pattern);
    }();
    return dir;
}

struct Result {
    double seconds;
    long peak_kib;
    int status;
};

// Run argv with the machine's settings (and any further variables), output
// to /dev/null.
Result run(const std::vector<std::string>& argv, const std::string& keys,
           const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("VELDRA_", 0) != 0 && s.rfind("PC98_", 0) != 0) env.push_back(s);
    }
    env.push_back("VELDRA_BOARD=" + (scratch_dir() / "board").string());
    env.push_back("VELDRA_TIMING=instant");
    env.push_back("PC98_MONITOR=none");
    env.push_back("PC98_KEYS=" + keys);
    env.insert(env.end(), more_env.begin(), more_env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
        dup2(null_in, 0);
        dup2(null_out, 1);
        dup2(null_out, 2);
        setsid();
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void load_against_cat(benchmark::State& state, const char* name) {
    std::string picture = (samples / name).string();
    double miravu_total = 0, cat_total = 0, start_total = 0;
    for (auto _ : state) {
        Result m = run({MIRAVU_BIN, "-w0", picture}, "");
        Result c = run({"/bin/cat", picture + ".Q0"}, "");
        Result s = run({MIRAVU_BIN}, "");
        if (m.status != 0 || c.status != 0 || s.status != 1) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(m.seconds);
        miravu_total += m.seconds;
        cat_total += c.seconds;
        start_total += s.seconds;
    }
    if (cat_total > 0) {
        double n = double(state.iterations());
        state.counters["cat_ms"] = cat_total * 1000 / n;
        state.counters["start_ms"] = start_total * 1000 / n;
        state.counters["x_cat"] = miravu_total / cat_total;
        state.counters["x_cat_past_start"] = (miravu_total - start_total) / cat_total;
    }
}

void pan_tall(benchmark::State& state) {
    // Up from row 1600 to row 0 (408 steps inside the board's window, then
    // 1,192 exchanges), then down 816 rows (the last 408 exchange again).
    const int up = 1600, down = 816, exchanges = 1192 + 408;
    std::string picture = (samples / "TALL").string();
    std::string keys = "UP*" + std::to_string(up) + " DOWN*" + std::to_string(down) + " ESC";
    double pan_total = 0;
    long peak = 0;
    for (auto _ : state) {
        Result base = run({MIRAVU_BIN, picture}, "ESC");
        Result pan = run({MIRAVU_BIN, picture}, keys);
        if (base.status != 0 || pan.status != 0) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pan.seconds);
        pan_total += pan.seconds - base.seconds;
        peak = std::max(peak, pan.peak_kib);
    }
    double n = double(state.iterations());
    state.counters["us_per_step"] = pan_total / n / (up + down) * 1e6;
    state.counters["us_per_exchange"] = pan_total / n / exchanges * 1e6;
    state.counters["peak_MiB"] = double(peak) / 1024.0;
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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An executable found on PATH, or "" where there is none.
std::string on_path(const std::string& name) {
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

// ImageMagick's decode of a raw picture. The distribution's policy refuses
// pictures taller than 16,000 rows; a policy of our own in the scratch
// directory lets it take every height the program takes.
Result magick_decode(const std::string& convert, int width, int height, const std::string& q0) {
    static fs::path config = [] {
        fs::path dir = scratch_dir() / "magick";
        fs::create_directories(dir);
        std::ofstream(dir / "policy.xml")
            << "<policymap>\n"
               "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
               "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
               "</policymap>\n";
        return dir;
    }();
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    return run({convert, "-size", size, "-depth", "8", "rgb:" + q0, "ppm:/dev/null"}, "",
               {"MAGICK_CONFIGURE_PATH=" + config.string()});
}

// The figures of this run, printed together at the end.
struct Figure {
    std::string what, size;
    double value;
    double target; // at most; 0: none
};
std::vector<Figure> figures;

void record(const std::string& what, const std::string& size, double value, double target = 0) {
    std::erase_if(figures, [&](const Figure& f) { return f.what == what && f.size == size; });
    figures.push_back({what, size, value, target});
}

std::string size_name(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Each command run once per iteration, in turn, the first one's time being
// the iteration's; the median of each command's times, or nothing when a
// run failed.
std::vector<double> medians_in_turn(benchmark::State& state,
                                    const std::vector<std::function<Result()>>& commands) {
    std::vector<std::vector<double>> times(commands.size());
    for (auto _ : state) {
        for (size_t i = 0; i < commands.size(); ++i) {
            Result r = commands[i]();
            if (r.status != 0) {
                state.SkipWithError("a run failed");
                return {};
            }
            if (i == 0) state.SetIterationTime(r.seconds);
            times[i].push_back(r.seconds);
        }
    }
    std::vector<double> medians;
    for (const auto& t : times) medians.push_back(median(t));
    return medians;
}

Result reference(int width, const std::string& q0) {
    return run({MIRAVU_REFERENCE_BIN, std::to_string(width), q0}, "");
}

// `miravu -w0` against cat and the reference reader.
void w0_figures(benchmark::State& state, int width, int height, double cat_target,
                double ref_target) {
    std::string stem = picture(width, height), q0 = stem + ".Q0";
    std::vector<double> t = medians_in_turn(state, {[&] {
                                                        return run({MIRAVU_BIN, "-w0", stem}, "");
                                                    },
                                                    [&] {
                                                        return run({"/bin/cat", q0}, "");
                                                    },
                                                    [&] { return reference(width, q0); }});
    if (t.empty()) return;
    state.counters["cat_ms"] = t[1] * 1000;
    state.counters["ref_ms"] = t[2] * 1000;
    state.counters["x_cat"] = t[0] / t[1];
    state.counters["x_ref"] = t[0] / t[2];
    record("-w0 / cat", size_name(width, height), t[0] / t[1], cat_target);
    record("-w0 / reference", size_name(width, height), t[0] / t[2], ref_target);
}

// The load with the view to follow (ESC ends the view at once) against the
// reference reader and ImageMagick.
void view_load_figures(benchmark::State& state, int width, int height) {
    std::string stem = picture(width, height), q0 = stem + ".Q0";
    std::string convert = on_path("convert");
    std::vector<std::function<Result()>> commands = {[&] {
                                                         return run({MIRAVU_BIN, stem}, "ESC");
                                                     },
                                                     [&] { return reference(width, q0); }};
    if (!convert.empty())
        commands.push_back([&] { return magick_decode(convert, width, height, q0); });
    std::vector<double> t = medians_in_turn(state, commands);
    if (t.empty()) return;
    std::string size = size_name(width, height);
    state.counters["ref_ms"] = t[1] * 1000;
    state.counters["x_ref"] = t[0] / t[1];
    record("view load / reference", size, t[0] / t[1], 3);
    if (t.size() > 2) {
        state.counters["magick_ms"] = t[2] * 1000;
        state.counters["x_magick"] = t[0] / t[2];
        record("view load / ImageMagick", size, t[0] / t[2], 0.5);
    }
}

// Walks over a 640 x 2000 picture, from the bottom to the top and back,
// five times across. Each crossing takes 408 steps inside the board's window
// (808 rows, the 400 shown) and then 1,192 steps that each exchange a row
// with EMS. The baseline makes the same crossings of 408 steps only, inside
// the window: the difference is the exchanging steps alone, start-up, load
// and the steps without an exchange cancelled.
void ems_pan_step(benchmark::State& state) {
    const int inside = 408, exchanging = 1192, crossings = 5;
    std::string stem = picture(640, 2000);
    auto keys = [](int steps) {
        std::string s = "UP*" + std::to_string(steps);
        for (int i = 1; i < crossings; i += 2)
            s += " DOWN*" + std::to_string(steps) + " UP*" + std::to_string(steps);
        return s + " ESC";
    };
    std::string walk_keys = keys(inside + exchanging), base_keys = keys(inside);
    std::vector<double> t = medians_in_turn(state, {[&] {
                                                        return run({MIRAVU_BIN, stem}, walk_keys);
                                                    },
                                                    [&] {
                                                        return run({MIRAVU_BIN, stem}, base_keys);
                                                    }});
    if (t.empty()) return;
    double us = (t[0] - t[1]) / (crossings * exchanging) * 1e6;
    state.counters["us_per_step"] = us;
    record("EMS pan step, us", "640x2000", us, 8);
}

void print_figures() {
    if (figures.empty()) return;
    printf("\nFigures (ratios of medians of whole processes; target: at most)\n");
    for (const Figure& f : figures) {
        printf("  %-24s %-10s %8.2f", f.what.c_str(), f.size.c_str(), f.value);
        if (f.target > 0)
            printf("   target %5.2f  %s", f.target, f.value <= f.target ? "met" : "MISSED");
        printf("\n");
    }
}

BENCHMARK_CAPTURE(load_against_cat, testcard_640x400, "TESTCARD")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_against_cat, panorama_1280x400, "PANORAMA")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_against_cat, tall_640x2000, "TALL")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(pan_tall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int RUNS = 9; // processes of each kind per figure; the median counts
BENCHMARK_CAPTURE(w0_figures, 1280x400, 1280, 400, 1.8, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(RUNS);
BENCHMARK_CAPTURE(w0_figures, 1280x4000, 1280, 4000, 0, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(RUNS);
BENCHMARK_CAPTURE(w0_figures, 640x32767, 640, 32767, 0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(RUNS);
BENCHMARK_CAPTURE(view_load_figures, 1280x4000, 1280, 4000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(RUNS);
BENCHMARK_CAPTURE(view_load_figures, 640x32767, 640, 32767)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(RUNS);
BENCHMARK(ems_pan_step)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(RUNS);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_figures();
    std::error_code ignored;
    fs::remove_all(scratch_dir(), ignored);
    return 0;
}
