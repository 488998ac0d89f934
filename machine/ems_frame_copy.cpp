// The EMS page frame of plain memory (machine/ems_frame.h), for a host
// without shared mappings (the page): 64 KiB that stay where they are, each
// physical page 16 KiB of its own, and pages copied between them and
// expanded memory at the map calls. A physical page that shows a page no
// other shows is exact as the shared mappings are: a map call copies the
// page it showed back and the new one in, and a call that changes nothing
// costs nothing. A logical page in two physical pages is two copies, made
// one again at every map call while it is so: each byte takes the copy that
// changed it since the last call, and both copies then show the result.
// That is exact for a program that, between two map calls, does not read
// through one physical page what it wrote through the other (the row
// store's rows, shorter than a page, run from physical page 0 into physical
// page 1 over disjoint bytes of one page). A byte written differently
// through both is found and fails the map call, as its order is lost.
#include "machine/ems.h"
#include "machine/ems_frame.h"

#include <array>
#include <cstring>
#include <vector>

namespace pc98 {
namespace {

constexpr int kPhysical = 4;

class CopyFrame final : public EmsFrame {
  public:
    explicit CopyFrame(uint8_t* store)
        : store_(store), frame_(kPhysical * kEmsPageSize), merged_(kEmsPageSize) {}
    bool show(int physical, long page) override;
    uint8_t* memory() const override { return const_cast<uint8_t*>(frame_.data()); }
    void forget(uint8_t* pages, size_t bytes) override { memset(pages, 0, bytes); }

  private:
    uint8_t* region(int p) { return frame_.data() + size_t(p) * kEmsPageSize; }
    uint8_t* page_memory(long page) const { return store_ + size_t(page) * kEmsPageSize; }
    bool aliased() const;
    bool write_back();

    uint8_t* store_;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> merged_;
    long shown_[kPhysical] = {kNothing, kNothing, kNothing, kNothing};
};

bool CopyFrame::aliased() const {
    for (int p = 0; p < kPhysical; ++p)
        for (int q = p + 1; q < kPhysical; ++q)
            if (shown_[p] != kNothing && shown_[p] == shown_[q]) return true;
    return false;
}

// Every page shown goes back to expanded memory; one shown in more than one
// physical page takes, byte by byte, the copy that changed it (expanded
// memory holds it as it was at the last call). False, with nothing
// changed, when one byte was written differently through two copies.
bool CopyFrame::write_back() {
    std::array<bool, kPhysical> done{};
    std::vector<std::pair<long, std::vector<uint8_t>>> results;
    for (int p = 0; p < kPhysical; ++p) {
        if (shown_[p] == kNothing || done[p]) continue;
        const uint8_t* was = page_memory(shown_[p]);
        memcpy(merged_.data(), region(p), kEmsPageSize);
        for (int q = p + 1; q < kPhysical; ++q) {
            if (shown_[q] != shown_[p]) continue;
            done[q] = true;
            const uint8_t* copy = region(q);
            for (uint32_t i = 0; i < kEmsPageSize; ++i) {
                if (copy[i] == was[i] || copy[i] == merged_[i]) continue;
                if (merged_[i] != was[i]) return false;
                merged_[i] = copy[i];
            }
        }
        results.emplace_back(shown_[p], merged_);
    }
    for (const auto& [page, bytes] : results) memcpy(page_memory(page), bytes.data(), kEmsPageSize);
    return true;
}

bool CopyFrame::show(int physical, long page) {
    bool alias = aliased();
    if (shown_[physical] == page && !alias) return true;
    for (int p = 0; p < kPhysical; ++p)
        if (p != physical && page != kNothing && shown_[p] == page) alias = true;
    if (!alias) {
        if (shown_[physical] != kNothing)
            memcpy(page_memory(shown_[physical]), region(physical), kEmsPageSize);
        if (page == kNothing)
            memset(region(physical), 0, kEmsPageSize);
        else
            memcpy(region(physical), page_memory(page), kEmsPageSize);
        shown_[physical] = page;
        return true;
    }
    // A page in two physical pages, before this call or after it: every
    // page shown made one, and every copy shown again from it.
    if (!write_back()) return false;
    const bool unmapped = page == kNothing && shown_[physical] != kNothing;
    shown_[physical] = page;
    if (unmapped) memset(region(physical), 0, kEmsPageSize);
    for (int p = 0; p < kPhysical; ++p)
        if (shown_[p] != kNothing) memcpy(region(p), page_memory(shown_[p]), kEmsPageSize);
    return true;
}

} // namespace

std::unique_ptr<EmsFrame> make_copying_ems_frame(uint8_t* store) {
    return std::make_unique<CopyFrame>(store);
}

} // namespace pc98
