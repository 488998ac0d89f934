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
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

// Run argv with the machine's settings, output to /dev/null.
Result run(const std::vector<std::string>& argv, const std::string& keys) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("VELDRA_", 0) != 0 && s.rfind("PC98_", 0) != 0) env.push_back(s);
    }
    env.push_back("VELDRA_BOARD=" + (scratch_dir() / "board").string());
    env.push_back("VELDRA_TIMING=instant");
    env.push_back("PC98_MONITOR=none");
    env.push_back("PC98_KEYS=" + keys);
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

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch_dir(), ignored);
    return 0;
}
