// The VELDRA board in the machine (machine/veldra/veldra.cpp), as the
// machine builds it from its state file.
#pragma once
#include "machine/veldra/board_device.h"
#include "machine/veldra/state_file.h"

#include <memory>

namespace pc98 {

class Break;
struct Settings;

class Veldra {
  public:
    // The board of VELDRA_BOARD on the bus at VELDRA_BASE, or nullptr when the
    // machine has none: VELDRA_BOARD=none, or a state file it cannot use (a
    // message on standard error then says why).
    // stop: the machine's break, which ends the board's waits.
    static std::unique_ptr<Veldra> open(const Settings& s, const Break* stop = nullptr);
    // Off the bus, its state written back and its lock released.
    ~Veldra();
    Veldra(const Veldra&) = delete;
    Veldra& operator=(const Veldra&) = delete;

    veldra::BoardState& state() { return *file_.state; }

  private:
    Veldra() = default;
    veldra::BoardFile file_;
    std::unique_ptr<veldra::BoardDevice> device_;
};

} // namespace pc98
