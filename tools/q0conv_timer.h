// q0conv's budget of processor time for a picture (--max-time).
#pragma once
#include <string>

namespace q0conv {

// The processor time q0conv spends on a picture unless --max-time says
// otherwise, in seconds: a thumbnail's (the file manager's, unattended), and
// any other conversion's (a picture of the viewer's whole size written as a
// PNG of noise takes some 100 s).
constexpr unsigned kThumbnailSeconds = 10;
constexpr unsigned kPictureSeconds = 600;

// From here on, a run spends on each picture at most the processor time of
// its budget: at its end the process says so, removes the files being
// written and exits with status 1.
void bound_processor_time();

// The processor-time budget, once bound_processor_time (q0conv_run.h) has
// made its timer: from now on, `seconds` more of the process's processor
// time, after which the process writes `message` on descriptor fd, removes
// the files being written and exits with status 1. Started again for each
// picture; stopped at the end of the run.
void start_budget(unsigned seconds, int fd, const std::string& message);
void stop_budget();

} // namespace q0conv
