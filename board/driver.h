// What the driver's modules share beyond the interface in board.h.
#pragma once
#include <cstdint>

// Every wait of the driver gives up after this many rounds of 10,000 status
// reads.
constexpr int16_t BRD_WAIT_ROUNDS = 300;

// The two-word buffer in which the driver builds parameter words that do not
// come straight from an operation's arguments (zoom codes, the fixed words of
// the cursor upload and of the base move).
extern uint16_t brd_param_buffer[2];

// brd_wait_ready against a base given by the caller rather than the current
// brd_io_base.
int16_t brd_wait_ready_at(uint16_t base, int16_t rounds);
