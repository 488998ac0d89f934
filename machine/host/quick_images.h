// The board's screen as quick pixel images for a terminal, made while the
// picture moves: sixel in a fixed palette of 216 colours, kitty at half the
// screen's pixels each way (the terminal scales it to its cells). Each costs a few milliseconds
// at any size; the fine images at rest are libchafa's (terminal_picture.h).
#pragma once
#include <cstdint>
#include <string>

namespace pc98::host {

// A sixel image of the 640 x 400 RGB screen at width x height pixels (the
// height taken down to whole bands of six, as libchafa makes its images),
// nearest pixels, appended to out.
void quick_sixel(const uint8_t* rgb, int width, int height, std::string& out);
// A kitty image of the screen shown in cols x rows cells, appended to out.
void quick_kitty(const uint8_t* rgb, int cols, int rows, std::string& out);

} // namespace pc98::host
