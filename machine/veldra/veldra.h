// The VELDRA board in the machine (machine/veldra/veldra.cpp), as the rest of
// the machine sees it: built from its state file and put on the I/O bus, its
// picture and its status.
#pragma once
#include "machine/output_file.h"
#include "machine/say.h"
#include "machine/veldra/board_device.h"
#include "machine/veldra/board_state.h"
#include "machine/veldra/state_file.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pc98 {

class Break;
class Pump;
class Trace;
struct Settings;

class Veldra {
  public:
    // The board of VELDRA_BOARD on the bus at VELDRA_BASE, or nullptr when the
    // machine has none: VELDRA_BOARD=none, or a state file it cannot use (a
    // line said then tells why, and *refused what kind of refusal it is).
    // bus: the machine's, where the board plugs in; peers: the machine's
    // break, trace and pump, and the time of a busy read (board_device.h;
    // the rest of the options come from s); mapper: how its state is mapped
    // (state_file.h; nullptr: afresh); say: the machine's sink (say.h), told
    // why a state file is not used or was powered on afresh.
    static std::unique_ptr<Veldra> open(const Settings& s, IoBus& bus,
                                        const veldra::DeviceOptions& peers,
                                        veldra::StateMapper* mapper, const Say& say,
                                        veldra::Refusal* refused = nullptr);
    // Off the bus, its state written back and its lock released.
    ~Veldra();
    Veldra(const Veldra&) = delete;
    Veldra& operator=(const Veldra&) = delete;

    veldra::BoardState& state() { return *file_.state; }
    void set_busy_read_ns(uint32_t ns) { device_->set_busy_read_ns(ns); }

  private:
    Veldra() = default;
    veldra::BoardFile file_;
    std::unique_ptr<veldra::BoardDevice> device_;
};

// Save the board's 640 x 400 screen as it shows it (PNG): the machine's board,
// or without one (nullptr) a read-only look at the state file the settings s
// name; never over the files kept. False with a message in *error when it
// cannot. The board's state is taken as it stands: the machine settles its
// bus first (the pixels the bus still holds for the board).
bool veldra_write_snapshot(Veldra* board, const Settings& s, const KeptFiles& kept,
                           const std::string& png_path, std::string* error);
// What `veldra status` prints: one "name: value" line each, of the board as
// veldra_write_snapshot finds it.
std::string veldra_status_text(Veldra* board, const Settings& s);

// The status lines of a board state.
std::string veldra_status_of(const veldra::BoardState& s);

// Save the whole frame memory, frame width x rows, as a PNG, never over the
// files kept.
bool veldra_write_frame(const veldra::BoardState& s, const std::string& png_path,
                        const KeptFiles& kept, std::string* error);
// Save a board state's screen as a PNG, never over the files kept.
bool veldra_write_screen(const veldra::BoardState& s, const std::string& png_path,
                         const KeptFiles& kept, std::string* error);

// This process's monitor shows the board (call at least every 200 ms while
// it does): VELDRA_TIMING=auto then paces display changes at the retrace.
void veldra_announce_monitor(Veldra* board);

} // namespace pc98
