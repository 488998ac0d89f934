// libFuzzer target: a board's state file with arbitrary registers (or an
// arbitrary header and registers) read as `veldra status`, `veldra snapshot`
// and `veldra frame` read it, and opened for driving as the machine opens it:
// a board whose registers pass the check is then driven through its ports.
//
// The input: a flags byte (bit 0: the bytes go over the header too, not the
// registers only; bits 1-3 and 6-7 all set: the screen and the frame written
// as PNG files (on every sixteenth run that asks), which takes as long as
// hundreds of other runs; bit 4: the bytes replace the
// state's, else they are XORed onto it, so that small changes leave most registers good; bits 5-6
// both set: the screen rendered, a whole screen's pixels, for one such input
// in four, rendered below), then the
// bytes laid over the state of a running board with a test picture; what is
// left over is port accesses (fuzz/port_ops.h).
#include "fuzz/fuzz_support.h"
#include "fuzz/kept_mapping.h"
#include "fuzz/port_ops.h"
#include "machine/testing.h"
#include "machine/veldra/state_file.h"
#include "machine/veldra/veldra.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pc98::veldra;

namespace {

// A running board showing a test picture, with cursor patterns.
const BoardState& pristine() {
    static const BoardState* s = [] {
        auto* b = new BoardState();
        init_fresh_board(*b, 0);
        b->regs.power = kRunning;
        firmware_defaults(b->regs);
        b->regs.display_mode = 1;
        for (uint32_t p = 0; p < kFramePixels * 3; ++p)
            b->frame_rgb[p] = static_cast<uint8_t>(p * 7 + p / 1920);
        for (int slot = 0; slot < kPatternSlots; ++slot)
            for (int i = 0; i < kPatternBytes; ++i)
                b->patterns[slot][i] = static_cast<uint8_t>(slot * 17 + i);
        return b;
    }();
    return *s;
}

// Write bytes into the scratch state file at an offset.
void put(const std::string& path, const void* bytes, size_t size, size_t at = 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    fuzz::require(fd >= 0, "the scratch state file opens");
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(at + done));
        fuzz::require(n > 0, "the scratch state file is written");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Whether the screen is rendered on this input: one that asks (bits 5-6),
// and one in four of those, chosen by its first bytes (so that it renders
// alike when run again, alone). A rendering, every pixel of it checked by
// the address sanitizer, takes as long as several other runs: rendered for
// every input that asked, and in its port accesses, it was half of the
// target's time.
bool rendered(const uint8_t* data, size_t size) {
    return (data[0] & 0x60) == 0x60 && fuzz::one_in(4, data, std::min<size_t>(size, 256));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = (fuzz::scratch_dir() / "board").string();
    static const std::string path = dir + "/board";
    static const std::string png = (fuzz::scratch_dir() / "picture.png").string();
    // The header and the registers: the part of the file the bytes go over.
    constexpr size_t kHead = offsetof(BoardState, regs) + sizeof(Registers);
    static uint8_t head[kHead];
    static bool whole_file_changed = true; // beyond the head, by the last run
    static bool once = [] {
        mkdir(dir.c_str(), 0700);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const bool render = rendered(data, size);

    // The state beyond the head put back as it was; the frame memory only on
    // the first run (its pixels, left as the last run drew them, change what
    // the pictures show but not the way through the code).
    static bool first = true;
    if (whole_file_changed)
        put(path, &pristine(), first ? kStateSize : offsetof(BoardState, frame_rgb));
    first = false;
    memcpy(head, &pristine(), kHead);
    size_t from = data[0] & 1 ? 0 : offsetof(BoardState, regs);
    size_t n = std::min(size - 1, kHead - from);
    for (size_t i = 0; i < n; ++i)
        head[from + i] = data[0] & 0x10 ? data[1 + i] : head[from + i] ^ data[1 + i];
    put(path, head, kHead);

    // As the board's tool reads it.
    FileProblem problem;
    std::string message;
    if (auto view = BoardView::open(path, &problem, &message)) {
        std::string status = pc98::veldra_status_of(view->state());
        fuzz::require(status.rfind("power: on\n", 0) == 0, "status begins with the power");
        fuzz::require(status.back() == '\n', "status ends its last line");
        // The pictures: as PNG files now and then (the encoding is slow), the
        // screen's rendering when asked, and the frame's bounds every time
        // (its first and last bytes read: the mapping holds them; copying the
        // whole of it faulted in every page of a fresh mapping, the most of a
        // run's time).
        std::string error;
        // Of the runs that ask for the PNG files, every sixteenth writes
        // them (the first always, so that an input run alone writes them):
        // inputs that ask are common among the fuzzer's mutations of one
        // that asked, and the writing took the most of the target's time.
        static unsigned asked = 0;
        if ((data[0] & 0xCE) == 0xCE && asked++ % 16 == 0) {
            fuzz::require(pc98::veldra_write_screen(view->state(), png, {}, &error),
                          "snapshot written");
            fuzz::require(pc98::veldra_write_frame(view->state(), png, {}, &error),
                          "frame written");
        }
        static uint8_t screen[kScreenBytes];
        if (render) render_screen(view->state(), screen);
        const BoardState& s = view->state();
        size_t frame_bytes = 3 * static_cast<size_t>(frame_width(s.regs)) * frame_rows(s.regs);
        fuzz::require(frame_bytes <= sizeof s.frame_rgb, "the frame inside the frame memory");
        if (frame_bytes > 0) {
            volatile uint8_t ends = s.frame_rgb[0];
            ends = s.frame_rgb[frame_bytes - 1];
            (void)ends;
        }
    } else {
        fuzz::require(problem == FileProblem::Unusable && !message.empty(),
                      "a file that is not shown is unusable, with a message");
    }

    // As the machine opens it for driving.
    BoardFile file;
    bool reinitialised = false;
    whole_file_changed = false;
    if (board_file_open(path, 0, file, &message, &reinitialised, nullptr, &fuzz::kept_mapping()) ==
        FileProblem::None) {
        // Powered on afresh or driven, the board's memory changes.
        whole_file_changed = reinitialised || size - 1 > n;
        fuzz::require(registers_valid(file.state->regs), "a board is driven with valid registers");
        if (size - 1 > n) {
            DeviceOptions options;
            file.state->regs.busy_until_ns = 0;
            options.busy_read_ns = 0;
            BoardDevice device(file.state, pc98::testing::machine().bus(), options);
            device.attach();
            fuzz::run_port_ops(device, *file.state, data + 1 + n, size - 1 - n, render);
        }
        board_file_close(file);
    }
    return 0;
}
