// What the q0conv fuzz targets share: one run of q0conv in the scratch
// directory with its messages caught, the check of those messages, and the
// leak sanitizer's one exception for GLib.
#pragma once
#include "fuzz/fuzz_support.h"
#include "tools/q0conv_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// The leak sanitizer leaves GLib's per-thread slice cache alone. A libvips
// worker thread that has waited 15 seconds for work exits, and while it
// does, its cache (2,032 bytes from g_malloc0) is held by nothing the
// sanitizer scans: a leak check that falls in that moment reported it, about
// once in a few minutes of fuzzing. The report's stack ends at g_malloc0
// (GLib keeps no frame pointers), so the suppression names that frame.
// GLib's object instances come from its slabs, not from g_malloc0, and
// q0conv's own allocations from the C++ allocator: their leaks are still
// reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:g_malloc0\n";
}

namespace fuzz {

struct Q0convRun {
    int status;
    std::string messages; // its standard error
};

// q0conv run on args in dir, which is the current directory meanwhile; its
// standard output is dropped.
inline Q0convRun run_q0conv(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const q0conv::Limits& limits) {
    static const std::filesystem::path home = std::filesystem::current_path();
    require(chdir(dir.c_str()) == 0, "into the scratch directory");
    char *out_text = nullptr, *err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    FILE* err = open_memstream(&err_text, &err_size);
    const int status = q0conv::run(args, out, err, limits);
    require(chdir(home.c_str()) == 0, "back from the scratch directory");
    fclose(out); // closing a memory stream sets its size
    fclose(err);
    Q0convRun run{status, std::string(err_text, err_size)};
    free(out_text);
    free(err_text);
    return run;
}

// Every line of the messages is a q0conv message (or also is one line
// more), ended, with no control byte.
inline void require_messages(const std::string& messages, std::string_view also = {}) {
    for (size_t at = 0; at < messages.size();) {
        const size_t end = messages.find('\n', at);
        require(end != std::string::npos, "messages end their lines");
        const std::string_view line = std::string_view(messages).substr(at, end - at);
        require(line.starts_with("q0conv: ") || (!also.empty() && line == also),
                "every line a q0conv message");
        for (unsigned char c : line) require(c >= 0x20 && c != 0x7f, "no control byte");
        at = end + 1;
    }
}

} // namespace fuzz
