// veldra: the VELDRA board's own tool. Shows the state of the board named by
// VELDRA_BOARD, saves its screen or its whole frame memory as a picture,
// watches it live, or powers it off and on. File names in its messages
// have their control characters escaped.
#include "machine/host/text.h"
#include "machine/monitor.h"
#include "machine/output_file.h"
#include "machine/settings.h"
#include "machine/veldra/state_file.h"
#include "machine/veldra/veldra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: veldra COMMAND\n"
    "\n"
    "Works on the VELDRA board whose state file VELDRA_BOARD names\n"
    "(default $XDG_RUNTIME_DIR/veldra/board, else /tmp/veldra-$UID/board).\n"
    "\n"
    "commands:\n"
    "  status               the board's state, one 'name: value' line each\n"
    "  snapshot FILE.png    save the board's 640 x 400 screen as it shows it\n"
    "  frame FILE.png       save the whole frame memory, frame width x rows\n"
    "  monitor [--terminal] watch the board live, in a window or in the terminal\n"
    "  reset                power the board off and on (compatible mode, frame black)\n"
    "  --help               this text\n"
    "  --version            the version of MIRAVU it comes with\n"
    "\n"
    "exit status: 0 done, 1 the board, its file or an output could not be used or\n"
    "written, 2 bad usage, 125 a bad VELDRA_* setting\n";

int usage_error(const char* message) {
    fprintf(stderr, "veldra: %s\n%s", pc98::host::printable(message).c_str(), kUsage);
    return 2;
}

// A read-only look at the board, or a message and nullptr.
std::unique_ptr<pc98::veldra::BoardView> open_view(pc98::veldra::FileProblem* problem) {
    std::string message;
    auto view = pc98::veldra::BoardView::open(pc98::settings().board_path, problem, &message);
    if (!view && *problem != pc98::veldra::FileProblem::Missing)
        fprintf(stderr, "veldra: %s\n", pc98::host::printable(message).c_str());
    return view;
}

int status() {
    pc98::veldra::FileProblem problem;
    auto view = open_view(&problem);
    if (!view) {
        if (problem != pc98::veldra::FileProblem::Missing) return 1;
        fputs("power: off\n", stdout); // no state file: a board never switched on
        return 0;
    }
    fputs(pc98::veldra_status_of(view->state()).c_str(), stdout);
    return 0;
}

// A command's exit status, made 1 when what it printed could not all be
// written (a full disk, a closed pipe).
int printed(int status) {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    fprintf(stderr, "veldra: standard output: %s\n", errno ? strerror(errno) : "write failed");
    return status == 0 ? 1 : status;
}

int picture(bool whole_frame, const char* path) {
    pc98::veldra::FileProblem problem;
    auto view = open_view(&problem);
    if (!view) {
        if (problem == pc98::veldra::FileProblem::Missing)
            fprintf(stderr, "veldra: %s: no board there\n",
                    pc98::host::printable(pc98::settings().board_path).c_str());
        return 1;
    }
    std::string error;
    // The tool runs no program: its picture keeps off the board's file alone.
    const pc98::KeptFiles kept = pc98::kept_files_of(pc98::settings(), false);
    bool ok = whole_frame ? pc98::veldra_write_frame(view->state(), path, kept, &error)
                          : pc98::veldra_write_screen(view->state(), path, kept, &error);
    if (!ok) {
        fprintf(stderr, "veldra: %s\n", pc98::host::printable(error).c_str());
        return 1;
    }
    return 0;
}

int reset() {
    std::string message;
    if (pc98::veldra::board_file_reset(pc98::settings().board_path, pc98::settings().base,
                                       &message) != pc98::veldra::FileProblem::None) {
        fprintf(stderr, "veldra: %s\n", pc98::host::printable(message).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(kUsage, stdout);
        return printed(0);
    }
    if (command == "--version") {
        printf("veldra (MIRAVU) %s\n", MIRAVU_VERSION);
        return 0;
    }
    if (auto error =
            pc98::settings_load(pc98::settings(), [](const char* n) { return getenv(n); })) {
        fprintf(stderr, "%s\n", error->c_str());
        return 125;
    }
    if (!pc98::settings().board_present &&
        (command == "status" || command == "snapshot" || command == "frame" || command == "reset" ||
         command == "monitor")) {
        fprintf(stderr, "veldra: no board (VELDRA_BOARD=none)\n");
        return 1;
    }
    if (command == "status" || command == "reset") {
        if (argc != 2) return usage_error(("'" + command + "' takes no arguments").c_str());
        return command == "status" ? printed(status()) : reset();
    }
    if (command == "snapshot" || command == "frame") {
        if (argc != 3) return usage_error(("'" + command + "' takes one file name").c_str());
        return picture(command == "frame", argv[2]);
    }
    if (command == "monitor") {
        bool terminal = false;
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--terminal") == 0)
                terminal = true;
            else
                return usage_error(("unknown option '" + std::string(argv[i]) + "'").c_str());
        }
        return pc98::monitor_watch(pc98::settings(), terminal);
    }
    return usage_error(("unknown command '" + command + "'").c_str());
}
