// q0conv: converts between the viewer's .Q0 pictures and the host's picture
// files. The command's whole run is q0conv::run (q0conv_run.cpp); this is
// its process: the signals that remove its temporary files, the budget of
// processor time, and libvips's end.
#include "tools/q0conv_files.h"
#include "tools/q0conv_run.h"
#include "tools/q0conv_timer.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    q0conv::remove_temporaries_on_signals();
    q0conv::bound_processor_time();
    int status = q0conv::run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
    q0conv::finish();
    return status;
}
