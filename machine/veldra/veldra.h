// The emulated VELDRA board as the rest of the machine sees it: its place on
// the I/O bus, its state file, its picture and its status.
#pragma once
#include "machine/veldra/board_state.h"

#include <cstdint>
#include <string>

namespace pc98 {

class Veldra;

// Save the board's 640 x 400 screen as it shows it (PNG): the machine's board,
// or without one (nullptr) a read-only look at the settings' state file. False
// with a message in *error when it cannot.
bool veldra_write_snapshot(Veldra* board, const std::string& png_path, std::string* error);
// The same for the current machine's board.
bool veldra_write_snapshot(const std::string& png_path, std::string* error);

// What `veldra status` prints: one "name: value" line each, of the board as
// veldra_write_snapshot finds it.
std::string veldra_status_text(Veldra* board);
std::string veldra_status_text();

// The status lines of a board state.
std::string veldra_status_of(const veldra::BoardState& s);

// Save the whole frame memory, frame width x rows, as a PNG.
bool veldra_write_frame(const veldra::BoardState& s, const std::string& png_path,
                        std::string* error);
// Save a board state's screen as a PNG.
bool veldra_write_screen(const veldra::BoardState& s, const std::string& png_path,
                         std::string* error);

// The board a machine drives, read-only, with what the bus still holds for
// it (nullptr when the machine has no board: VELDRA_BOARD=none, the board in
// use elsewhere, an unusable file). Without an argument: the current machine's.
const veldra::BoardState* veldra_live_state(Veldra* board);
const veldra::BoardState* veldra_live_state();

// This process's monitor shows the board (call at least every 200 ms while
// it does): VELDRA_TIMING=auto then paces display changes at the retrace.
void veldra_announce_monitor(Veldra* board);
void veldra_announce_monitor();

} // namespace pc98
