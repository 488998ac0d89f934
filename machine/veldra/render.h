// The VELDRA board's video output: the 640 x 400 screen it shows, made from
// its registers and frame memory. Every monitor and every picture file of the
// board's screen comes from here.
#pragma once
#include "machine/veldra/board_state.h"

#include <cstdint>

namespace pc98::veldra {

constexpr int kScreenBytes = kScreenWidth * kScreenHeight * 3;

// Fill rgb (640 x 400 pixels, 3 bytes each: red, green, blue, rows top to
// bottom) with what the board shows. Safe on any state, also one that is
// being changed while it is read.
void render_screen(const BoardState& s, uint8_t* rgb);

// Whether the board sends a picture at all (it is running its firmware);
// a monitor shows "no signal" otherwise.
bool board_has_signal(const BoardState& s);

} // namespace pc98::veldra
