// The file that keeps the VELDRA board's state between runs: memory-mapped,
// created whole (blocks allocated, then named) with mode 0600 in a directory
// of mode 0700, reached without following links, held under an advisory lock
// by the one program that drives the board, and read without the lock by the
// board's tool and by monitors. The default directory is used only when it is
// the user's own, of mode 0700 and not a link.
#pragma once
#include "machine/veldra/board_state.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace pc98::veldra {

// The state file as the driving program holds it (locked, read-write).
// How a board's state is mapped while it is driven, and unmapped when its
// file is closed. The default maps it afresh each time. A process that powers
// boards on again and again (the fuzz targets) may keep a mapping between
// closes (fuzz/kept_mapping.h), so that the frame's pages are still in its
// page tables the next time.
class StateMapper {
  public:
    virtual ~StateMapper() = default;
    // The state of the open file fd (whose device and inode are dev, ino)
    // mapped for reading and writing, or nullptr; *mapped_before set when it
    // is a mapping kept from before, which shows what the file holds.
    virtual BoardState* map(int fd, dev_t dev, ino_t ino, bool* mapped_before);
    // The state's file is closed.
    virtual void unmap(BoardState* state);
};

// A board state mapped from fd (writable: for driving), or nullptr; and its
// mapping undone.
BoardState* map_state(int fd, bool writable);
void unmap_state(const BoardState* state);

struct BoardFile {
    int fd = -1;
    BoardState* state = nullptr;
    std::string path;
    StateMapper* mapper = nullptr; // the one that mapped state
};

enum class FileProblem {
    None,
    Missing,  // no file (read-only opens only; the driver creates one)
    InUse,    // another program holds the lock
    Unusable, // not the user's, not a regular file, a link, too short, another layout, not a
              // board's file at all; or a default directory not the user's private one
    System,   // the host refused (permissions, no space, no directory)
};

// Why the board's file was not used, by what the user does about it.
enum class Refusal {
    None,
    InUse,       // another program holds the lock
    OtherUser,   // the file belongs to another user
    NotABoard,   // empty, too short, of another size, not a board's state file at all
    OtherLayout, // a board's state file of another layout version
    NotAFile,    // a symbolic link, a directory, a device...; or no file name
    Directory,   // the default directory is not the user's own of mode 0700
    System,      // the host refused (permissions, no space, no directory)
};

// Open the board for driving, creating a freshly powered board when there is
// none. A file that is damaged inside a valid header is powered on afresh
// (*reinitialised set). On failure *message says why, and *why (when given)
// what kind of refusal it is. mapper: how the state is mapped (nullptr: a
// fresh mapping).
FileProblem board_file_open(const std::string& path, int base, BoardFile& out, std::string* message,
                            bool* reinitialised, Refusal* why = nullptr,
                            StateMapper* mapper = nullptr);

// Write the state back, unlock and unmap.
void board_file_close(BoardFile& file);

// Power the board off and on: a fresh board in the file (created if missing).
// Refused while another program holds the board, and for every file that is
// not a board's state file of this layout (which is left as it is).
FileProblem board_file_reset(const std::string& path, int base, std::string* message);

// Whether the registers make sense; a file failing this is powered on afresh.
bool registers_valid(const Registers& r);

// A freshly powered board in zeroed memory: header and registers.
void init_fresh_board(BoardState& s, int base);

// A read-only handle on a board's state file, for tools and monitors. The
// board may change under it at any time (the driving program writes while it
// is read); every value read through it is safe to use as it is.
class BoardView {
  public:
    // nullptr with *problem and *message when the file cannot be shown.
    static std::unique_ptr<BoardView> open(const std::string& path, FileProblem* problem,
                                           std::string* message);
    ~BoardView();
    BoardView(const BoardView&) = delete;
    BoardView& operator=(const BoardView&) = delete;

    const BoardState& state() const { return *state_; }
    // Changes whenever what the board shows or reports may have changed.
    uint64_t generation() const { return load_generation(*state_); }
    // Say that a monitor shows this board now (VELDRA_TIMING=auto then paces
    // display changes at the retrace). Call at least every 200 ms while
    // showing; it counts for half a second. Does nothing when the file cannot
    // be written.
    void announce_monitor();
    // The header's writable mapping the announcements go through (null until
    // the first): a second mapping of the same file.
    const Header* beat_mapping() const { return beat_header_; }
    // True when the path no longer names the file this view has open (the
    // board was removed or replaced): open a new view then.
    bool replaced() const;

  private:
    BoardView() = default;
    int fd_ = -1;
    const BoardState* state_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string path_;
    int beat_fd_ = -1;
    Header* beat_header_ = nullptr;
    bool beat_failed_ = false;
};

// Record a monitor's announcement in a board's header.
void announce_monitor(Header& header);

} // namespace pc98::veldra
