// libFuzzer target: the program's start-up on an arbitrary command line with
// an arbitrary size header and picture, in a scratch directory, on a machine
// with no board or a scratch board, no monitor and a key script; through the
// options, the header, the board's bring-up, the loading and the view loops
// to the program's exit (caught as the tests catch it); the machine's notes
// on what the program is given and says, which must hold no control byte
// (names and arguments escaped).
//
// The input: a flags byte, then zero-separated parts: PIC.FAL's bytes,
// PIC.Q0's bytes, and up to eight arguments. Flags: bit 0 a board, bits 1-3
// the key script, bit 4 no PIC.FAL, bit 5 no PIC.Q0, bits 6-7 the EMS.
// Names are kept inside the scratch directory: no drive-rooted or absolute
// name and no "..", so that no host file is opened.
//
// Each run is cheap: one process, the machine's parts powered on afresh in
// it and powered off after it (so that a run frees what it allocates, and
// libFuzzer never runs an input again to look for a leak), the two input
// files written through the run directory's descriptor on a memory file
// system, and the board put back through a mapping this target keeps, a
// page where the run before changed it. A run that goes on (a long scroll,
// the driver waiting out a board that is not running) is broken off after
// kServiceBudget services of the host (every DOS call and every 4096 port
// accesses serve it), or after kCompatibleBudget of them that find the board
// still in compatible mode (the driver's wait for a board that never
// answers: 3 million status reads), as a user's Ctrl-C would: the break
// takes the program out through its handler at its next DOS call. The board
// answers the waits' reads meanwhile as it would, but they take no host time
// and the status of a board busy for good is read ahead, so a wait runs out
// its count in milliseconds.
//
// A bring-up is the same for every input that reaches one: the driver's
// firmware upload (some 60,000 port accesses) and its pauses (3 million
// writes to the empty wait port). So that it costs little, this target links
// its own build of the program's libraries (fuzz/CMakeLists.txt): the
// board's emulation without libFuzzer's comparison tracing (its edges still
// count; the board target traces it whole), and the driver at -O3, where
// clang takes the pauses' loops out as GCC's split loops do in the release
// build, with the upload unchecked (fuzz/sanitizer.ignorelist). The program's
// own code keeps its whole instrumentation.
#include "board/board.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kept_mapping.h"
#include "machine/bios.h"
#include "machine/testing.h"
#include "machine/console.h"
#include "machine/dos.h"
#include "machine/ems.h"
#include "machine/pump.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "machine/notes.h"
#include "machine/program_files.h"
#include "machine/settings.h"
#include "machine/testing.h"
#include "machine/veldra/state_file.h"
#include "machine/veldra/veldra.h"
#include "tests/support/capture.h"
#include "viewer/viewer.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kServiceBudget = 64, kCompatibleBudget = 8;
int services = 0, compatible_services = 0;

// The host served: counted, the break raised once a budget is spent, and
// the next service due after the next 4096 port accesses, whatever the time.
void budget_service() {
    const pc98::veldra::BoardState* board = pc98::veldra_live_state();
    if (board && board->regs.power == pc98::veldra::kCompatible) ++compatible_services;
    if (++services == kServiceBudget || compatible_services == kCompatibleBudget)
        pc98::testing::machine().stop().raise(SIGINT);
    pc98::testing::machine().pump().make_due();
}

const char* const kScripts[] = {
    "",                                            // used up at once: the break
    "ESC",                                         // leave the picture
    "SPACE",                                       // clear it and leave
    "ROLLUP ROLLUP HOME ROLLDOWN ROLLDOWN RETURN", // the zooms
    "UP*3 RIGHT*3 SHIFT+DOWN SHIFT+LEFT HOME ESC", // the cursor pan
    "8 6 2 4 SHIFT+8 SHIFT+2 ESC",                 // the digit pan
    "~0 ESC",                                      // a key on a test for one
    "break",                                       // the break
};

// A name argument that could leave the directory is made a name inside it.
std::string confined(std::string a) {
    for (size_t dots; (dots = a.find("..")) != std::string::npos;) a[dots + 1] = '_';
    size_t drive = a.size() >= 2 && a[1] == ':' ? 2 : 0;
    bool option = a[0] == '-' || (a[0] == '/' && a.find('/', 1) == std::string::npos);
    if (!option && a.size() > drive && (a[drive] == '/' || a[drive] == '\\')) a.insert(drive, "D");
    return a;
}

// An input file written afresh, or removed when the input has none. The
// program only reads files: the run directory holds these two alone.
void write_file(int dir_fd, const char* name, bool wanted, const std::string& bytes) {
    if (!wanted) {
        fuzz::require(unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT,
                      "an input file is removed");
        return;
    }
    int fd = fuzz::require_fd(openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                              "an input file is made");
    fuzz::require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                  "an input file is written");
    close(fd);
}

// The machine's services afresh, as machine_start installs them.
void power_on(uint8_t flags, const std::string& board_path) {
    pc98::Settings& s = pc98::settings();
    s = pc98::Settings{};
    s.board_present = flags & 1;
    s.board_path = board_path;
    s.timing = pc98::Timing::Instant;
    s.monitor = pc98::MonitorKind::None;
    s.keys_scripted = true;
    s.keys = kScripts[(flags >> 1) & 7];
    switch (flags >> 6) {
    case 1:
        s.ems_pages = 16;
        break;
    case 2:
        s.ems = pc98::EmsVersion::V32;
        break;
    case 3:
        s.ems = pc98::EmsVersion::None;
        break;
    }
    pc98::testing::remove_board();
    brd_state = brd_state_initial;
    if (s.board_present) {
        // Powered on afresh once; then every run finds it so again: all but
        // its frame memory (which only the pixels read back from it show)
        // put back as power-on left it, through a mapping of the file this
        // target keeps, a page where the last run changed it.
        using pc98::veldra::BoardState;
        constexpr size_t kBeforeFrame = offsetof(BoardState, frame_rgb);
        static std::vector<char> fresh;
        static char* board = nullptr;
        if (!board) {
            std::string message;
            fuzz::require(pc98::veldra::board_file_reset(s.board_path, 0, &message) ==
                              pc98::veldra::FileProblem::None,
                          "the scratch board powers on");
            int fd = fuzz::require_fd(open(s.board_path.c_str(), O_RDWR | O_CLOEXEC),
                                      "the scratch board opens");
            void* p = mmap(nullptr, kBeforeFrame, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            fuzz::require(p != MAP_FAILED, "the scratch board is mapped");
            close(fd);
            board = static_cast<char*>(p);
            fresh.assign(board, board + kBeforeFrame);
        }
        for (size_t at = 0; at < kBeforeFrame; at += 4096) {
            const size_t n = std::min<size_t>(4096, kBeforeFrame - at);
            if (memcmp(board + at, fresh.data() + at, n) != 0)
                memcpy(board + at, fresh.data() + at, n);
        }
    }
    pc98::testing::machine().set_key_terminal(-1);
    using pc98::testing::Part;
    // The BIOS with its keyboard.
    fuzz::require(
        pc98::testing::power_on(s, {Part::Bios, Part::Dos, Part::Ems, Part::Board}).empty(),
        "the machine starts");
}

// The machine's parts put back as the first run found them, so that what a
// run allocates it also frees: libFuzzer then has no cause to run an input
// again looking for a leak.
void power_off() {
    static const pc98::Settings off = [] {
        pc98::Settings s;
        s.board_present = false;
        s.timing = pc98::Timing::Instant;
        s.monitor = pc98::MonitorKind::None;
        s.keys_scripted = true;
        s.ems = pc98::EmsVersion::None;
        return s;
    }();
    using pc98::testing::Part;
    fuzz::require(
        pc98::testing::power_on(off, {Part::Bios, Part::Dos, Part::Ems, Part::Board}).empty(),
        "the machine powers off");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path dir = fuzz::scratch_dir() / "run";
    static const fs::path board_dir = fuzz::scratch_dir() / "board";
    static int dir_fd = -1, home_fd = -1;
    static bool once = [] {
        fs::create_directories(dir);
        fs::create_directories(board_dir);
        chmod(board_dir.c_str(), 0700);
        dir_fd = fuzz::require_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                  "the run directory opens");
        home_fd = fuzz::require_fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                   "the current directory opens");
        pc98::ConsoleHost host;
        host.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pc98::testing::machine().console().configure(host);
        pc98::testing::machine().set_board_busy_read_ns(0);
        pc98::testing::machine().set_board_mapper(&fuzz::kept_mapping());
        pc98::testing::machine().pump().set_service(budget_service);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    uint8_t flags = data[0];

    std::vector<std::string> parts;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= rest.size() && parts.size() < 10;) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        parts.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    parts.resize(std::max<size_t>(parts.size(), 2));

    write_file(dir_fd, "PIC.FAL", !(flags & 0x10), parts[0]);
    write_file(dir_fd, "PIC.Q0", !(flags & 0x20), parts[1]);

    std::vector<std::string> arguments{"MIRAVU"};
    for (size_t i = 2; i < parts.size(); ++i)
        if (!parts[i].empty()) arguments.push_back(confined(parts[i]));
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    static const std::string board_path = board_dir / "board";
    power_on(flags, board_path);
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pc98::Settings& s = pc98::settings();
    s.program = pc98::program_files_of(static_cast<int>(arguments.size()), argv.data());
    pc98::Notes& notes = pc98::testing::machine().notes();
    notes.configure(s, false, null_fd);
    services = compatible_services = 0;
    pc98::testing::machine().pump().make_due();
    int code = -1;
    {
        // The scratch directory is the current one while the program runs
        // (libFuzzer's own paths may be relative).
        fuzz::require(fchdir(dir_fd) == 0, "the run directory is entered");
        test_support::ExitCatcher catcher;
        try {
            miravu_main(static_cast<int>(arguments.size()), argv.data());
        } catch (const test_support::ProgramExit& e) {
            code = e.code;
        }
        fuzz::require(fchdir(home_fd) == 0, "the run directory is left");
    }
    for (const auto* lines : {&notes.start_lines(), &notes.lines()})
        for (const std::string& line : *lines)
            for (size_t i = 0; i < line.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(line[i]);
                fuzz::require((c >= 0x20 && c != 0x7F) || (c == '\n' && i + 1 == line.size()),
                              "the notes hold no control byte");
            }
    power_off();
    // 0 done, 1 usage, 2 a bad parameter or the break, 4 no picture or no
    // board, 5 the row store failed, 130 the break before the handler.
    fuzz::require(code == 0 || code == 1 || code == 2 || code == 4 || code == 5 || code == 130,
                  "the program ends through dos_exit with one of its exit codes");
    return 0;
}
