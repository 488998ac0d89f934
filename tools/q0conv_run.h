// The q0conv command as a function: its whole run, from the arguments to
// the exit status, in the calling process (the command's main and the fuzz
// target call it). Messages go to the stream given; the run's temporary
// files are removed before it returns, and on every signal that ends the
// process once remove_temporaries_on_signals (q0conv_files.h) has been
// called.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace q0conv {

// Bounds a caller may set beyond the command's options.
struct Limits {
    // Pictures of more pixels as stored are refused, after their memory is
    // counted and before they are decoded (0: every picture); no bound by
    // default.
    uint64_t max_pixels = UINT64_MAX;
};

// One run on the arguments (without the program's name): its output (the
// help, the version) on out, its messages on err; returns the exit status.
// libvips is started on the first run and kept for the process's later runs.
int run(const std::vector<std::string>& args, FILE* out, FILE* err, const Limits& limits = {});

// Ends libvips at the end of the process, where a run started it.
void finish();

} // namespace q0conv
