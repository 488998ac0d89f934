// The VELDRA board in the machine: put on the I/O bus at start from its state
// file (or left out, with a message, when the file cannot be used), taken out
// at shutdown; its status lines and its pictures for the tool, the key script
// and monitors.
#include "machine/veldra/veldra.h"

#include "machine/host/signals.h"
#include "machine/host/text.h"

#include "machine/settings.h"
#include "machine/veldra/board_device.h"
#include "machine/veldra/veldra.h"
#include "machine/veldra/png_file.h"
#include "machine/veldra/render.h"
#include "machine/veldra/state_file.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace pc98 {

namespace {

const char* mode_name(uint16_t power) {
    switch (power) {
    case veldra::kCompatible:
        return "compatible";
    case veldra::kRunning:
        return "running";
    default:
        return "extended";
    }
}

const char* processor_name(uint16_t power) {
    switch (power) {
    case veldra::kCompatible:
        return "off";
    case veldra::kLoader:
        return "halted";
    case veldra::kRunning:
        return "running";
    default:
        return "hung";
    }
}

// The slot of the fatal signals' watch that this board's mapping takes.
constexpr int kBoardMapping = 0;

} // namespace

std::unique_ptr<Veldra> Veldra::open(const Settings& s, IoBus& bus,
                                     const veldra::DeviceOptions& peers,
                                     veldra::StateMapper* mapper, const Say& say,
                                     veldra::Refusal* refused) {
    if (!s.board_present) return nullptr;
    std::unique_ptr<Veldra> board(new Veldra);
    std::string message;
    bool reinitialised = false;
    veldra::FileProblem problem = veldra::board_file_open(
        s.board_path, s.base, board->file_, &message, &reinitialised, refused, mapper);
    if (problem != veldra::FileProblem::None) {
        // The machine then simply has no board; the program finds none.
        say("veldra: " + host::printable(message) + "; the machine runs without a board");
        return nullptr;
    }
    if (reinitialised) say("veldra: " + host::printable(message));
    // The file's owner may cut it short under the mapping: the next access
    // is a bus error, which then ends the machine with a message.
    host::fatal_signals_watch_mapping(kBoardMapping, board->file_.state, veldra::kStateSize,
                                      "veldra: " + host::printable(s.board_path) +
                                          ": the board's state file was cut short while in use; "
                                          "the machine stops");

    veldra::Registers& r = board->file_.state->regs;
    // The board answers at its own base unless it was moved and is still in
    // extended mode. A busy time left from a run before has long passed.
    if (r.power == veldra::kCompatible || !r.moved) {
        r.base = static_cast<uint16_t>(s.base);
        r.moved = 0;
    }
    r.busy_until_ns = 0;
    veldra::DeviceOptions options = peers;
    options.jumper_base = s.base;
    options.timing = s.timing;
    options.fault_busy = s.fault_busy;
    board->device_ = std::make_unique<veldra::BoardDevice>(board->file_.state, bus, options);
    board->device_->attach();
    return board;
}

Veldra::~Veldra() {
    if (!file_.state) return;
    host::fatal_signals_watch_mapping(kBoardMapping, nullptr, 0, {});
    device_.reset();
    veldra::board_file_close(file_);
}

void veldra_announce_monitor(Veldra* board) {
    if (board) veldra::announce_monitor(board->state().header);
}

std::string veldra_status_of(const veldra::BoardState& s) {
    veldra::Registers r = s.regs;
    bool shown = veldra::monitor_shown(s, veldra::monotonic_ns());
    int base = r.base & 0x0F;
    char text[1024];
    snprintf(text, sizeof text,
             "power: on\n"
             "mode: %s\n"
             "processor: %s\n"
             "base: %d\n"
             "ports: %04x-%04x\n"
             "display: %d\n"
             "frame: %dx%d\n"
             "origin: %d,%d\n"
             "zoom: %d,%d\n"
             "view: %d,%d,%d,%d\n"
             "window: %d,%d,%d,%d\n"
             "cursor: %d,%d\n"
             "cursor-mode: %d\n"
             "cursor-slot: %d\n"
             "transfer-mode: %d\n"
             "records: %u\n"
             "starts: %u\n"
             "monitor: %s\n"
             "generation: %llu\n",
             mode_name(r.power), processor_name(r.power), base, 0x00D0 + 0x100 * base,
             0x00D0 + 0x100 * base + 0x1F, r.display_mode, veldra::frame_width(r),
             veldra::frame_rows(r), r.origin_x, r.origin_y, veldra::zoom_step(r.zoom_x).factor,
             veldra::zoom_step(r.zoom_y).factor, r.view[0], r.view[1], r.view[2], r.view[3],
             r.window[0], r.window[1], r.window[2], r.window[3], r.cursor_x, r.cursor_y,
             r.cursor_mode, r.cursor_slot & 0x0F, r.transfer_mode, r.records, r.starts,
             shown ? "shown" : "none", static_cast<unsigned long long>(veldra::load_generation(s)));
    return text;
}

namespace {

// The live board, or else a read-only look at the state file.
template <typename F>
bool with_board(Veldra* board, const Settings& s, std::string* error, F&& use) {
    if (board) return use(board->state());
    if (!s.board_present) {
        if (error) *error = "the machine has no board (VELDRA_BOARD=none)";
        return false;
    }
    std::string message;
    auto view = veldra::BoardView::open(s.board_path, nullptr, &message);
    if (!view) {
        if (error) *error = message;
        return false;
    }
    return use(view->state());
}

} // namespace

bool veldra_write_screen(const veldra::BoardState& s, const std::string& png_path,
                         const KeptFiles& kept, std::string* error) {
    std::vector<uint8_t> rgb(veldra::kScreenBytes);
    veldra::render_screen(s, rgb.data());
    return veldra::write_png(png_path, kept, veldra::kScreenWidth, veldra::kScreenHeight,
                             rgb.data(), error);
}

bool veldra_write_frame(const veldra::BoardState& s, const std::string& png_path,
                        const KeptFiles& kept, std::string* error) {
    int w = veldra::frame_width(s.regs), h = veldra::frame_rows(s.regs);
    // A copy, so that the picture is of one moment as nearly as it can be.
    std::vector<uint8_t> rgb(s.frame_rgb, s.frame_rgb + 3 * static_cast<size_t>(w) * h);
    return veldra::write_png(png_path, kept, w, h, rgb.data(), error);
}

bool veldra_write_snapshot(Veldra* board, const Settings& s, const KeptFiles& kept,
                           const std::string& png_path, std::string* error) {
    return with_board(board, s, error, [&](const veldra::BoardState& state) {
        return veldra_write_screen(state, png_path, kept, error);
    });
}

std::string veldra_status_text(Veldra* board, const Settings& s) {
    std::string text = "power: off\n";
    with_board(board, s, nullptr, [&](const veldra::BoardState& state) {
        text = veldra_status_of(state);
        return true;
    });
    return text;
}

} // namespace pc98
