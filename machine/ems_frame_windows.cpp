// The EMS page frame of shared mappings (machine/ems_frame.h): four slots of
// frame memory, 16 KiB each, in a memory file of their own. A map call
// copies the logical page a physical page showed from its slot back to
// expanded memory and the new one into the slot, two copies of a page and no
// call to the host, instead of mapping memory anew. The same logical page in
// two physical pages is one slot: the frame is then a window whose two
// physical pages are mappings of that one slot, and writes through either
// are the other's. The windows (each 64 KiB, physical page 1 right after
// physical page 0, every slot mapped with its page tables filled) are made
// as the program first needs each arrangement of slots and kept, and the
// page frame's segment is pointed at the window of the arrangement in force.
// A map call that changes nothing costs nothing.
#include "machine/ems.h"
#include "machine/ems_frame.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pc98 {
namespace {

constexpr int kPhysical = 4;
constexpr size_t kFrameSize = kPhysical * kEmsPageSize;

class WindowFrame final : public EmsFrame {
  public:
    explicit WindowFrame(uint8_t* store) : store_(store) {}
    ~WindowFrame() override {
        for (uint8_t* w : windows_)
            if (w) munmap(w, kFrameSize);
        if (frame_fd_ >= 0) close(frame_fd_);
    }
    bool open() {
        frame_fd_ = memfd_create("pc98-ems-frame", MFD_CLOEXEC);
        if (frame_fd_ >= 0 && ftruncate(frame_fd_, static_cast<off_t>(kFrameSize)) == 0)
            slots_memory_ = frame_ = window(slots_);
        return frame_ != nullptr;
    }
    bool show(int physical, long page) override;
    uint8_t* memory() const override { return frame_; }
    // Given back to the host, which reads it as zeros from then on.
    void forget(uint8_t* pages, size_t bytes) override { madvise(pages, bytes, MADV_DONTNEED); }

  private:
    // The slot of the frame memory behind each physical page.
    using Slots = std::array<uint8_t, kPhysical>;
    uint8_t* window(const Slots& slots);
    uint8_t* slot_memory(int slot) const { return slots_memory_ + slot * kEmsPageSize; }
    uint8_t* page_memory(long page) const { return store_ + size_t(page) * kEmsPageSize; }

    uint8_t* store_;
    int frame_fd_ = -1;               // the frame memory: four slots of a page
    uint8_t* slots_memory_ = nullptr; // the frame memory's slots, in order (a window)
    uint8_t* frame_ = nullptr;        // the window the page frame is now
    // The windows made so far, by their slots (two bits a physical page).
    std::array<uint8_t*, 256> windows_{};
    Slots slots_{0, 1, 2, 3};
    long shown_[kPhysical] = {kNothing, kNothing, kNothing, kNothing};
};

// The window whose physical pages are the given slots, made on first use:
// 64 KiB of address space with each physical page a shared mapping of its
// slot. nullptr when the host gives no mapping.
uint8_t* WindowFrame::window(const Slots& slots) {
    size_t key = 0;
    for (int p = 0; p < kPhysical; ++p) key |= size_t(slots[p]) << (2 * p);
    if (windows_[key]) return windows_[key];
    void* room = mmap(nullptr, kFrameSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    uint8_t* at = static_cast<uint8_t*>(room);
    for (int p = 0; p < kPhysical; ++p) {
        off_t slot = static_cast<off_t>(slots[p]) * kEmsPageSize;
        if (mmap(at + size_t(p) * kEmsPageSize, kEmsPageSize, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED | MAP_POPULATE, frame_fd_, slot) == MAP_FAILED) {
            munmap(room, kFrameSize);
            return nullptr;
        }
    }
    return windows_[key] = at;
}

// A physical page that shows that page already is left as it is: programs
// map the page they use before every access, most often the one in place.
// Otherwise the page it showed goes back to expanded memory unless another
// physical page still shows it from the same slot, and the new page comes
// into a slot: the slot of the physical page that shows it already, if one
// does, or else the physical page's own slot, or else (its slot still shown
// by another) a slot no other physical page uses. Fails, with nothing
// changed, only when the window for the new arrangement cannot be made.
bool WindowFrame::show(int physical, long page) {
    if (shown_[physical] == page) return true;
    int alias = -1, shared = -1;
    for (int p = 0; p < kPhysical; ++p) {
        if (p == physical) continue;
        if (page != kNothing && shown_[p] == page) alias = p;
        if (slots_[p] == slots_[physical]) shared = p;
    }
    Slots slots = slots_;
    if (alias >= 0) {
        slots[physical] = slots_[alias];
    } else if (shared >= 0) {
        uint8_t free_slot = 0;
        while (std::find(slots_.begin(), slots_.end(), free_slot) != slots_.end()) ++free_slot;
        slots[physical] = free_slot;
    }
    uint8_t* frame = window(slots);
    if (!frame) return false;

    const long old_page = shown_[physical];
    if (shared < 0 && old_page != kNothing)
        memcpy(page_memory(old_page), slot_memory(slots_[physical]), kEmsPageSize);
    if (alias < 0) {
        uint8_t* slot = slot_memory(slots[physical]);
        if (page == kNothing)
            memset(slot, 0, kEmsPageSize);
        else
            memcpy(slot, page_memory(page), kEmsPageSize);
    }
    slots_ = slots;
    shown_[physical] = page;
    frame_ = frame;
    return true;
}

} // namespace

std::unique_ptr<EmsFrame> make_window_ems_frame(uint8_t* store, std::string* error) {
    auto frame = std::make_unique<WindowFrame>(store);
    if (!frame->open()) {
        *error = std::string("no page frame: ") + strerror(errno);
        return nullptr;
    }
    return frame;
}

} // namespace pc98
