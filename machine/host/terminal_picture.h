// The board's screen as a picture on a text terminal: what the terminal can
// show (found from the environment, as libchafa's terminal database finds it,
// and from its answers), where the screen goes in it, and one frame encoded
// as kitty or sixel graphics (libchafa) or as coloured symbols (libchafa's,
// or upper-half blocks of our own). It leaves out the terminal itself (modes,
// screens, writing: host/terminal.h).
#pragma once
#include "machine/host/screen.h"
#include "machine/host/terminal.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pc98::host {

// The protocols a terminal shows pictures in, each a row of one table
// (terminal_protocol): its name, how its frames are made and ended.
enum class TerminalPixels { HalfBlocks, ChafaSymbols, Sixel, Kitty };

struct TerminalCaps;
struct TerminalLayout;
struct TerminalProtocol {
    const char* name; // "half-blocks", "symbols", "sixel", "kitty"
    // An image of pixels laid over the cells (the layout's last line left
    // free so that the terminal never scrolls), not cells of symbols.
    bool pixels;
    // The image is bounded by the largest the terminal said it shows
    // (TerminalCaps::sixel_w, sixel_h).
    bool bounded;
    // The picture at rest in the protocol's finest form (terminal_encode),
    // and a quick frame of a picture on the move (terminal_encode_moving),
    // each appended to out.
    void (*fine)(const uint8_t* rgb, const TerminalLayout& layout, const TerminalCaps& caps,
                 std::string& out);
    void (*quick)(const uint8_t* rgb, const TerminalLayout& layout, const TerminalCaps& caps,
                  std::string& out);
    // What takes the pictures it left off the screen before anything else
    // is drawn (kitty keeps its images until they are deleted).
    std::string_view clear;
    // What ends its graphics before the terminal's screen is given back
    // (terminal_graphics_end).
    std::string_view end;
};
const TerminalProtocol& terminal_protocol(TerminalPixels pixels);
const char* terminal_pixels_name(TerminalPixels pixels);

struct TerminalCaps {
    TerminalPixels pixels = TerminalPixels::HalfBlocks;
    bool truecolor = true;        // 24-bit colours, else the 256-colour palette
    int sixel_w = 0, sixel_h = 0; // the largest sixel image it shows, 0: not said
};
// What the terminal can show, guessed in this order: kitty graphics where
// the environment names a terminal that has them, as libchafa's terminal
// database finds it (TERM, COLORTERM, KITTY_WINDOW_ID, ...); sixel graphics
// where the database says so or the terminal's device attributes (replies,
// host/terminal.h) name them; else symbols. Without libchafa, half blocks
// of our own. envp: nullptr for this process's environment.
TerminalCaps terminal_detect(const char* const* envp, const TerminalReplies& replies = {});

// Where the screen goes: a block of cells, centred, that keeps the screen's
// shape; pixel images leave the last line free so the terminal never scrolls.
// The block is at most kTerminalMaxCols x kTerminalMaxRows cells, whatever
// size the terminal reports: one cell per screen pixel across, two screen
// lines per cell down already show every pixel.
constexpr int kTerminalMaxCols = 640, kTerminalMaxRows = 200;
struct TerminalLayout {
    int col = 0, row = 0;         // top-left cell, 0-based
    int cols = 0, rows = 0;       // cells covered
    int pixel_w = 0, pixel_h = 0; // pixel images: their size in pixels
};
TerminalLayout terminal_layout(const TerminalSize& size, const TerminalCaps& caps,
                               MonitorAspect aspect);

// One whole frame for the terminal: the screen drawn at the layout (cursor
// positioned for each line, colours reset afterwards). out is replaced.
void terminal_encode(const uint8_t* rgb, const TerminalLayout& layout, const TerminalCaps& caps,
                     std::string& out);
// The words "no signal" centred in the terminal, on a cleared screen (with
// kitty's images deleted where kitty graphics are in use).
void terminal_encode_no_signal(const TerminalSize& size, const TerminalCaps& caps,
                               std::string& out);
// What ends the pictures' graphics before the terminal's screen is given
// back: a string terminator where a picture is one string (sixel, kitty) that
// a break may cut short, and with kitty the deletion of its images, which it
// keeps until they are deleted. Nothing for symbols: a terminal is sent only
// the sequences of the protocol it speaks.
std::string_view terminal_graphics_end(const TerminalCaps& caps);

// One whole frame of a picture on the move, quick to make in every mode:
// half blocks in the 256-colour palette for symbols, a sixel image in a
// fixed palette, a kitty image at half the screen's pixels. It covers the cells the fine frame of
// the same layout covers.
void terminal_encode_moving(const uint8_t* rgb, const TerminalLayout& layout,
                            const TerminalCaps& caps, std::string& out);

// A picture counts as at rest once it has not changed for this long: a
// little longer than two of the board's retraces (a moving picture changes
// at every one).
constexpr uint64_t kTerminalSettleNs = 36'000'000;

// The terminal's picture of a source, kept up to date. While the picture
// changes, each change is drawn as a quick frame (terminal_encode_moving);
// once it has come to rest, it is drawn once more in the terminal's finest
// form (terminal_encode). The first frame after reset(), and one after the
// terminal was resized, are fine frames at once.
class TerminalPicture {
  public:
    TerminalCaps caps;
    MonitorAspect aspect = MonitorAspect::Square;
    bool no_signal_card = false; // without a signal, say so (else draw the black screen)

    enum class Need { Nothing, Moving, Rest };
    // Which frame the terminal at fd needs now: none, a quick frame of a
    // changed picture, or the picture at rest (cheap: it renders nothing).
    Need need(int fd, const MonitorSource& source);
    // That frame into out (replaced).
    void draw(Need need, const MonitorSource& source, std::string& out);
    // Both at once: the frame needed now into out; false when none is.
    bool draw(int fd, const MonitorSource& source, std::string& out);
    // When the picture at rest will be needed unless it changes again
    // (monotonic nanoseconds); 0 when none is waiting.
    uint64_t rest_due_ns() const { return fine_ || !drawn_ ? 0 : seen_at_ns_ + kTerminalSettleNs; }
    void reset() { drawn_ = false; }

  private:
    TerminalSize size_{};
    bool resized_ = false;
    uint64_t shown_ = 0; // the generation drawn last
    bool drawn_ = false;
    bool fine_ = false; // and in the finest form
    uint64_t seen_ = 0; // the generation last seen, and since when
    uint64_t seen_at_ns_ = 0;
};

} // namespace pc98::host
