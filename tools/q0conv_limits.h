// q0conv's bounds on the work a picture costs, as its memory is bounded:
// counts no real picture reaches, read from a picture's own structure before
// it is decoded (a JPEG's scans, an animation's frames, a colour profile's
// processing elements), and a GIF whose first frame's data ends before its
// pixels do. (The processor time a picture may take is q0conv_timer.h's.)
#pragma once
#include "tools/q0conv_files.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace q0conv {

// A progressive JPEG is a handful of scans (ten or so; libjpeg's most
// thorough script of successive approximation a few dozen); each is a pass
// over every coefficient of the picture.
constexpr uint64_t kMaxScans = 1000;
// Frames of an animated WebP or GIF (only the first is converted); libvips
// lists a WebP's frames one by one from the start, in time that grows with
// the square of their number.
constexpr uint64_t kMaxFrames = 10000;
// Processing elements of a colour profile's multi-process tags (D2Bx,
// B2Dx): real ones chain a few curves, a matrix and a table.
constexpr uint64_t kMaxProfileElements = 100;

// The input refused, before libvips reads it, when its structure costs more
// than the bounds above or, but with --pad, when it is a GIF whose first
// frame's data ends before its pixels do. format: the Format's name.
void refuse_costly_structure(const fs::path& path, const Input& in, std::string_view format,
                             bool pad);

// The picture refused when its colour profile (the profile's bytes, as the
// picture's header gives them) holds more processing elements than the
// bound.
void refuse_costly_profile(const fs::path& path, const unsigned char* profile, size_t size);

// A decoder's warning that the picture's data ended before its pixels did
// (libjpeg fills the rest grey).
bool says_cut_short(std::string_view warning);

} // namespace q0conv
