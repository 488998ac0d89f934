// The EMS page frame's two makings (machine/ems_frame.h) against one model
// of the logical pages: shared mappings (the native build's) and pages
// copied in and out at the map calls (the page's), each over expanded
// memory of its own. Both keep every physical page exact at every map call,
// through the row store's rows that run from one page into the next (a
// one-page ring shows one page in two physical pages); the copies also
// refuse, with nothing changed, one byte written differently through two
// physical pages that show one page.
#include "machine/ems.h"
#include "machine/ems_frame.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/mman.h>
#include <vector>

namespace pc98 {
namespace {

constexpr uint32_t kPage = kEmsPageSize;
constexpr int kPages = 8;

struct Maker {
    const char* name;
    std::unique_ptr<EmsFrame> (*make)(uint8_t* store);
};
void PrintTo(const Maker& maker, std::ostream* out) {
    *out << maker.name;
}
const Maker kMakers[] = {
    {"windows",
     [](uint8_t* store) {
         std::string error;
         return make_window_ems_frame(store, &error);
     }},
    {"copies", [](uint8_t* store) { return make_copying_ems_frame(store); }},
};

struct EmsFrames : ::testing::TestWithParam<Maker> {
    void SetUp() override {
        void* m = mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        store = static_cast<uint8_t*>(m);
        frame = GetParam().make(store);
        ASSERT_TRUE(frame);
    }
    void TearDown() override {
        frame.reset();
        munmap(store, kPages * kPage);
    }
    uint8_t* at(uint32_t offset) { return frame->memory() + offset; }
    uint8_t* store = nullptr;
    std::unique_ptr<EmsFrame> frame;
};

// The row store's way with the frame: rows of 1,000 bytes one after another
// in a ring of one, two or three pages, each reached through physical page
// 0 and, where it runs over the page's end, physical page 1 mapped to the
// next page of the ring. Each row reads what the ring last held, then is
// written; at the end each page, seen whole through physical page 2, holds
// every row's last bytes.
TEST_P(EmsFrames, RowsRunOverPageEndsInARingOfPages) {
    const uint32_t row_bytes = 1000;
    for (long ring : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(ring) + "-page ring");
        TearDown();
        SetUp();
        std::vector<uint8_t> model(size_t(ring) * kPage);
        for (uint32_t row = 0; row < 3 * ring * kPage / row_bytes; ++row) {
            uint32_t from = row * row_bytes % uint32_t(model.size());
            long page = from / kPage;
            uint32_t offset = from % kPage;
            ASSERT_TRUE(frame->show(0, page));
            ASSERT_TRUE(frame->show(1, (page + 1) % ring));
            for (uint32_t i = 0; i < row_bytes; ++i) {
                uint8_t& held = model[(from + i) % model.size()];
                ASSERT_EQ(*at(offset + i), held) << "row " << row << " byte " << i;
                held = uint8_t(row * 7 + i);
            }
            for (uint32_t i = 0; i < row_bytes; ++i) *at(offset + i) = uint8_t(row * 7 + i);
        }
        ASSERT_TRUE(frame->show(0, EmsFrame::kNothing));
        ASSERT_TRUE(frame->show(1, EmsFrame::kNothing));
        for (long page = 0; page < ring; ++page) {
            ASSERT_TRUE(frame->show(2, page));
            EXPECT_EQ(memcmp(at(2 * kPage), model.data() + size_t(page) * kPage, kPage), 0)
                << "page " << page;
        }
    }
}

// A walk of map, unmap and write calls over the four physical pages: after
// every map call each physical page reads what was last written to its
// logical page through any physical page. Between two calls a logical byte
// is written through one physical page only (what the copies can keep).
TEST_P(EmsFrames, EveryPhysicalPageIsExactAtEveryMapCall) {
    const int logical = 5, unmapped = -1;
    const uint32_t offsets[] = {0, 4095, 4096, 9000, kPage - 1};
    uint8_t content[logical][std::size(offsets)] = {};
    int written_through[logical][std::size(offsets)];
    auto forget_writers = [&] {
        for (auto& row : written_through)
            for (int& w : row) w = unmapped;
    };
    forget_writers();
    int shows[4] = {unmapped, unmapped, unmapped, unmapped};
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int call = 0; call < 3000; ++call) {
        const int physical = int(next(4));
        const uint32_t what = next(10);
        const std::string step = "call " + std::to_string(call);
        if (what < 5) { // map a logical page, often the one shown already, or unmap
            int l = what == 4                                 ? unmapped
                    : what < 2 && shows[physical] != unmapped ? shows[physical]
                                                              : int(next(logical));
            ASSERT_TRUE(frame->show(physical, l)) << step;
            shows[physical] = l;
            forget_writers();
            for (int p = 0; p < 4; ++p) {
                if (shows[p] == unmapped) continue;
                for (size_t o = 0; o < std::size(offsets); ++o)
                    ASSERT_EQ(*at(p * kPage + offsets[o]), content[shows[p]][o])
                        << step << ": physical page " << p << " offset " << offsets[o];
            }
        } else if (shows[physical] != unmapped) { // write through the physical page
            const size_t o = next(std::size(offsets));
            int& writer = written_through[shows[physical]][o];
            if (writer != unmapped && writer != physical) continue;
            writer = physical;
            const uint8_t byte = uint8_t(next(256));
            *at(physical * kPage + offsets[o]) = byte;
            content[shows[physical]][o] = byte;
        }
    }
}

// Pages forgotten (freed) read as zeros when shown again.
TEST_P(EmsFrames, ForgottenPagesReadAsZeros) {
    ASSERT_TRUE(frame->show(0, 3));
    memset(at(0), 0xA5, kPage);
    ASSERT_TRUE(frame->show(0, EmsFrame::kNothing));
    frame->forget(store + 3 * kPage, kPage);
    ASSERT_TRUE(frame->show(0, 3));
    EXPECT_EQ(*at(0), 0);
    EXPECT_EQ(*at(kPage - 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Makings, EmsFrames, ::testing::ValuesIn(kMakers),
                         [](const auto& info) { return std::string(info.param.name); });

// One byte written differently through two physical pages that show one
// page: its order is lost in the copies, so the map call fails and every
// page stays as it was.
TEST(EmsCopyFrame, AByteWrittenDifferentlyThroughTwoCopiesFailsTheMapCall) {
    std::vector<uint8_t> store(kPages * kPage);
    auto frame = make_copying_ems_frame(store.data());
    ASSERT_TRUE(frame->show(0, 2));
    ASSERT_TRUE(frame->show(1, 2));
    frame->memory()[7] = 1;
    frame->memory()[kPage + 7] = 2;
    frame->memory()[8] = 3; // through one copy only: no conflict alone
    EXPECT_FALSE(frame->show(2, 4));
    EXPECT_EQ(store[2 * kPage + 7], 0);
    EXPECT_EQ(store[2 * kPage + 8], 0);
    // The same byte written alike through both is no conflict.
    frame->memory()[kPage + 7] = 1;
    ASSERT_TRUE(frame->show(2, 4));
    EXPECT_EQ(store[2 * kPage + 7], 1);
    EXPECT_EQ(store[2 * kPage + 8], 3);
    EXPECT_EQ(frame->memory()[kPage + 8], 3) << "both copies show the result";
}

} // namespace
} // namespace pc98
