// The last driven board's mapping, kept when its file is closed: a board
// powered on again in the same fuzz run finds the file's pages in its page
// tables still, where a fresh mapping faults each of the frame's 380 pages
// in again as the driver clears the frame. It is taken again only for the
// same file (device and inode; the mapping holds the file, so its number
// cannot pass to another meanwhile), which a shared mapping shows as a fresh
// one would, and only while no board file uses it; another file's mapping
// takes its place.
#pragma once
#include "machine/veldra/state_file.h"

#include <sys/types.h>

namespace fuzz {

class KeptMapping final : public pc98::veldra::StateMapper {
  public:
    pc98::veldra::BoardState* map(int fd, dev_t dev, ino_t ino, bool* mapped_before) override {
        *mapped_before = false;
        if (state_ && !in_use_ && dev_ == dev && ino_ == ino) {
            in_use_ = true;
            *mapped_before = true;
            return state_;
        }
        pc98::veldra::BoardState* s = pc98::veldra::map_state(fd, true);
        if (s && !in_use_) {
            if (state_) pc98::veldra::unmap_state(state_);
            state_ = s;
            dev_ = dev;
            ino_ = ino;
            in_use_ = true;
        }
        return s;
    }
    void unmap(pc98::veldra::BoardState* s) override {
        if (s == state_)
            in_use_ = false;
        else
            pc98::veldra::unmap_state(s);
    }

  private:
    pc98::veldra::BoardState* state_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool in_use_ = false;
};

// The one each fuzz target's process keeps.
inline KeptMapping& kept_mapping() {
    static KeptMapping kept;
    return kept;
}

} // namespace fuzz
