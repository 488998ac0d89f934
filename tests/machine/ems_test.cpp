// The expanded-memory manager: finding the driver, INT 67h's functions and
// status codes, the page frame whose physical pages really alias logical
// pages, the map fault, and handles freed at shutdown.
#include "machine/ems.h"
#include "machine/testing.h"
#include "tests/machine/keys_rig.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/resource.h>

namespace {

using keys_rig::Trace;

struct Ems : ::testing::Test {
    void install(pc98::EmsVersion version = pc98::EmsVersion::V40, int pages = 2048,
                 long map_after = -1) {
        pc98::Settings& s = pc98::settings();
        s.ems = version;
        s.ems_pages = pages;
        s.ems_map_after = map_after;
        ASSERT_EQ(pc98::testing::power_on(pc98::testing::Part::Bios), "");
        ASSERT_EQ(pc98::testing::power_on(pc98::testing::Part::Ems), "");
    }
    void TearDown() override {
        pc98::settings() = pc98::Settings{};
        pc98::testing::power_on(pc98::testing::Part::Ems);
    }
};

REGS int67(uint8_t ah, uint16_t bx = 0, uint16_t dx = 0, uint8_t al = 0) {
    REGS r{};
    r.h.ah = ah;
    r.h.al = al;
    r.x.bx = bx;
    r.x.dx = dx;
    int86(0x67, &r, &r);
    return r;
}

uint8_t map(uint8_t physical, uint16_t logical, uint16_t handle) {
    return int67(0x44, logical, handle, physical).h.ah;
}

// The name at offset 10 of the INT 67h vector's segment.
std::string driver_name() {
    REGS r{};
    SREGS s{};
    r.h.ah = 0x35;
    r.h.al = 0x67;
    int86x(0x21, &r, &r, &s);
    const char* p = static_cast<const char*>(mk_fp(s.es, 10));
    return p ? std::string(p, 8) : "<no memory>";
}

uint8_t* frame(uint16_t offset = 0) {
    return static_cast<uint8_t*>(mk_fp(pc98::kEmsFrameSegment, offset));
}

TEST_F(Ems, TheDriverIsFoundByItsNameAndVersion) {
    install();
    EXPECT_EQ(driver_name(), "EMMXXXX0");
    EXPECT_EQ(int67(0x46).x.ax, 0x0040);
    install(pc98::EmsVersion::V32);
    EXPECT_EQ(driver_name(), "EMMXXXX0");
    EXPECT_EQ(int67(0x46).x.ax, 0x0032);
    install(pc98::EmsVersion::None);
    std::string name = driver_name();
    EXPECT_NE(name, "EMMXXXX0");
    EXPECT_NE(name, "<no memory>") << "the vector still points at memory";
    EXPECT_EQ(mk_fp(pc98::kEmsFrameSegment, 0), nullptr);
}

TEST_F(Ems, FunctionsAnswerWithTheirStatusCodes) {
    install(pc98::EmsVersion::V40, 100);
    Trace trace;
    EXPECT_EQ(int67(0x40).h.ah, 0x00);
    REGS r = int67(0x41);
    EXPECT_EQ(r.h.ah, 0x00);
    EXPECT_EQ(r.x.bx, pc98::kEmsFrameSegment);
    r = int67(0x42);
    EXPECT_EQ(r.x.bx, 100);
    EXPECT_EQ(r.x.dx, 100);

    struct Case {
        uint16_t pages;
        uint8_t status;
    } allocations[] = {{0, 0x89}, {101, 0x87}, {60, 0x00}, {41, 0x88}, {40, 0x00}};
    uint16_t handles[2];
    int made = 0;
    for (const Case& c : allocations) {
        r = int67(0x43, c.pages);
        EXPECT_EQ(r.h.ah, c.status) << c.pages << " pages";
        if (r.h.ah == 0) handles[made++] = r.x.dx;
    }
    ASSERT_EQ(made, 2);
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_EQ(int67(0x42).x.bx, 0);

    EXPECT_EQ(map(0, 59, handles[0]), 0x00);
    EXPECT_EQ(map(0, 60, handles[0]), 0x8A);
    EXPECT_EQ(map(4, 0, handles[0]), 0x8B);
    EXPECT_EQ(map(0, 0, 77), 0x83);
    EXPECT_EQ(int67(0x45, 0, 77).h.ah, 0x83);
    EXPECT_EQ(int67(0x45, 0, handles[0]).h.ah, 0x00);
    EXPECT_EQ(map(0, 0, handles[0]), 0x83) << "a freed handle";
    EXPECT_EQ(int67(0x42).x.bx, 60);
    EXPECT_EQ(int67(0x4E).h.ah, 0x84);

    std::vector<std::string> lines = trace.lines();
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "int67 ah=40 -> ah=00");
    EXPECT_EQ(lines[1], "int67 ah=41 -> ah=00 bx=c000");
    EXPECT_EQ(lines[2], "int67 ah=42 -> ah=00 bx=0064 dx=0064");
    EXPECT_EQ(lines[3], "int67 ah=43 bx=0000 -> ah=89");
    EXPECT_EQ(lines[5], "int67 ah=43 bx=003c -> ah=00 dx=0001");
    EXPECT_EQ(lines[9], "int67 ah=44 al=00 bx=003b dx=0001 -> ah=00");
    EXPECT_EQ(lines.back(), "int67 ah=4e -> ah=84");
}

TEST_F(Ems, PhysicalPagesAliasTheLogicalPagesMappedIntoThem) {
    install(pc98::EmsVersion::V40, 8);
    uint16_t one = int67(0x43, 1).x.dx;
    uint16_t three = int67(0x43, 3).x.dx;

    // One logical page in two physical pages is one memory.
    ASSERT_EQ(map(0, 0, one), 0);
    ASSERT_EQ(map(1, 0, one), 0);
    frame(0)[5] = 0xA5;
    EXPECT_EQ(frame(pc98::kEmsPageSize)[5], 0xA5);
    frame(pc98::kEmsPageSize)[6] = 0x5A;
    EXPECT_EQ(frame(0)[6], 0x5A);

    // Physical page 1 follows physical page 0: a run over the end of page
    // 0 lands at the start of the logical page mapped into page 1.
    ASSERT_EQ(map(0, 1, three), 0);
    ASSERT_EQ(map(1, 2, three), 0);
    memcpy(frame(pc98::kEmsPageSize - 4), "ABCDEFGH", 8);
    ASSERT_EQ(map(0, 2, three), 0);
    EXPECT_EQ(memcmp(frame(0), "EFGH", 4), 0);
    ASSERT_EQ(map(0, 1, three), 0);
    EXPECT_EQ(memcmp(frame(pc98::kEmsPageSize - 4), "ABCD", 4), 0);
    // The other handle's page kept its byte.
    ASSERT_EQ(map(2, 0, one), 0);
    EXPECT_EQ(frame(2 * pc98::kEmsPageSize)[5], 0xA5);

    // A page freed and allocated again reads as zeros.
    int67(0x45, 0, one);
    uint16_t again = int67(0x43, 1).x.dx;
    ASSERT_EQ(map(0, 0, again), 0);
    EXPECT_EQ(frame(0)[5], 0);
}

// A walk of map, unmap and write calls over the four physical pages, against
// a model of the logical pages: after every call each physical page reads
// what was last written through any physical page showing the same logical
// page, whether the call moved it, left it where it was, or unmapped it.
TEST_F(Ems, PhysicalPagesStayExactAliasesThroughRemapsAndUnmaps) {
    install(pc98::EmsVersion::V40, 8);
    const uint16_t handles[2] = {int67(0x43, 2).x.dx, int67(0x43, 3).x.dx};
    const int LOGICAL = 5, UNMAPPED = -1;
    struct Logical {
        uint16_t handle, page;
    };
    const Logical logical[LOGICAL] = {
        {handles[0], 0}, {handles[0], 1}, {handles[1], 0}, {handles[1], 1}, {handles[1], 2}};
    // Offsets at both ends of a page and in its middle.
    const uint16_t offsets[] = {0, 4095, 4096, 9000, pc98::kEmsPageSize - 1};

    uint8_t content[LOGICAL][std::size(offsets)] = {};
    int shows[4] = {UNMAPPED, UNMAPPED, UNMAPPED, UNMAPPED};
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int call = 0; call < 3000; ++call) {
        int physical = int(next(4));
        uint32_t what = next(10);
        std::string step = "call " + std::to_string(call) + ", physical page " +
                           std::to_string(physical) + ", action " + std::to_string(what);
        if (what < 4) { // map a logical page, often the one shown already
            int l = what < 2 && shows[physical] != UNMAPPED ? shows[physical] : int(next(LOGICAL));
            ASSERT_EQ(map(uint8_t(physical), logical[l].page, logical[l].handle), 0) << step;
            shows[physical] = l;
        } else if (what == 4) { // unmap
            ASSERT_EQ(map(uint8_t(physical), 0xFFFF, handles[0]), 0) << step;
            shows[physical] = UNMAPPED;
        } else { // write through the physical page
            size_t o = next(std::size(offsets));
            uint8_t byte = uint8_t(next(256));
            frame(uint16_t(physical * pc98::kEmsPageSize + offsets[o]))[0] = byte;
            if (shows[physical] != UNMAPPED) content[shows[physical]][o] = byte;
        }
        for (int p = 0; p < 4; ++p) {
            if (shows[p] == UNMAPPED) continue;
            for (size_t o = 0; o < std::size(offsets); ++o)
                ASSERT_EQ(frame(uint16_t(p * pc98::kEmsPageSize + offsets[o]))[0],
                          content[shows[p]][o])
                    << step << ": physical page " << p << " offset " << offsets[o];
        }
    }
    // What every logical page holds at the end, seen through physical page 3.
    for (int l = 0; l < LOGICAL; ++l) {
        ASSERT_EQ(map(3, logical[l].page, logical[l].handle), 0);
        for (size_t o = 0; o < std::size(offsets); ++o)
            EXPECT_EQ(frame(uint16_t(3 * pc98::kEmsPageSize + offsets[o]))[0], content[l][o])
                << "logical page " << l << " offset " << offsets[o];
    }
}

// The row store's way with the frame: rows of 1,000 bytes one after another
// in a ring of one, two or three logical pages, each reached through
// physical page 0 and, where it runs over the page's end, physical page 1
// mapped to the next page of the ring (in a one-page ring, the same page
// again). Before each row is written, what the frame shows there is what
// the ring last held; at the end each page, seen whole through physical
// page 2, holds every row's last bytes.
TEST_F(Ems, RowsRunOverPageEndsInARingOfPages) {
    const uint32_t PAGE = pc98::kEmsPageSize, ROW = 1000;
    for (uint16_t ring : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(ring) + "-page ring");
        install(pc98::EmsVersion::V40, 8);
        uint16_t h = int67(0x43, ring).x.dx;
        std::vector<uint8_t> model(size_t(ring) * PAGE);
        for (uint32_t row = 0; row < 3 * ring * PAGE / ROW; ++row) {
            uint32_t at = row * ROW % uint32_t(model.size()), page = at / PAGE;
            uint16_t offset = uint16_t(at % PAGE);
            ASSERT_EQ(map(0, uint16_t(page), h), 0);
            ASSERT_EQ(map(1, uint16_t((page + 1) % ring), h), 0);
            for (uint32_t i = 0; i < ROW; ++i) {
                uint8_t& held = model[(at + i) % model.size()];
                ASSERT_EQ(frame(uint16_t(offset + i))[0], held) << "row " << row << " byte " << i;
                held = uint8_t(row * 7 + i);
            }
            for (uint32_t i = 0; i < ROW; ++i)
                frame(uint16_t(offset + i))[0] = uint8_t(row * 7 + i);
        }
        ASSERT_EQ(map(0, 0xFFFF, h), 0);
        ASSERT_EQ(map(1, 0xFFFF, h), 0);
        for (uint16_t page = 0; page < ring; ++page) {
            ASSERT_EQ(map(2, page, h), 0);
            EXPECT_EQ(memcmp(frame(uint16_t(2 * PAGE)), model.data() + size_t(page) * PAGE, PAGE),
                      0)
                << "page " << page;
        }
    }
}

// Mapping the page a physical page shows already leaves the mapping alone:
// the memory behind it stays mapped, so touching it again does not fault.
TEST_F(Ems, MappingThePageShownChangesNothing) {
    install(pc98::EmsVersion::V40, 4);
    uint16_t h = int67(0x43, 2).x.dx;
    auto touch_all = [] {
        for (uint32_t at = 0; at < 2 * pc98::kEmsPageSize; at += 1024) ++frame(uint16_t(at))[0];
    };
    ASSERT_EQ(map(0, 0, h), 0);
    ASSERT_EQ(map(1, 1, h), 0);
    touch_all();
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const int calls = 200;
    for (int i = 0; i < calls; ++i) {
        ASSERT_EQ(map(0, 0, h), 0);
        ASSERT_EQ(map(1, 1, h), 0);
        touch_all();
    }
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // Remapping would fault each host page of both physical pages anew after
    // every call: 8 faults a round.
    EXPECT_LT(after.ru_minflt - before.ru_minflt, calls) << "faults in " << calls << " rounds";
    EXPECT_EQ(frame(0)[0], uint8_t(calls + 1)) << "the page kept its contents";
}

// Every map call counts toward the fault, those that change nothing too,
// and every call is traced with its result.
TEST_F(Ems, MapCallsFailAfterTheFirstN) {
    install(pc98::EmsVersion::V40, 4, 2);
    uint16_t h = int67(0x43, 2).x.dx;
    EXPECT_EQ(map(0, 0, h), 0x00);
    EXPECT_EQ(map(1, 1, h), 0x00);
    EXPECT_EQ(map(0, 1, h), 0x80);
    EXPECT_EQ(map(0, 0, h), 0x80);
    EXPECT_EQ(int67(0x42).h.ah, 0x00) << "only mapping fails";

    install(pc98::EmsVersion::V40, 4, 3);
    h = int67(0x43, 2).x.dx;
    Trace trace;
    EXPECT_EQ(map(0, 1, h), 0x00);
    frame(0)[7] = 0x77;
    EXPECT_EQ(map(0, 1, h), 0x00);
    EXPECT_EQ(map(0, 1, h), 0x00);
    EXPECT_EQ(map(0, 1, h), 0x80) << "the fourth call, though it would change nothing";
    EXPECT_EQ(map(0, 0, h), 0x80);
    EXPECT_EQ(frame(0)[7], 0x77) << "a failed call leaves the page shown";
    std::vector<std::string> expected = {
        "int67 ah=44 al=00 bx=0001 dx=0001 -> ah=00", "int67 ah=44 al=00 bx=0001 dx=0001 -> ah=00",
        "int67 ah=44 al=00 bx=0001 dx=0001 -> ah=00", "int67 ah=44 al=00 bx=0001 dx=0001 -> ah=80",
        "int67 ah=44 al=00 bx=0000 dx=0001 -> ah=80"};
    EXPECT_EQ(trace.lines(), expected);
}

TEST_F(Ems, HandlesLeftAllocatedAreFreedAtShutdown) {
    install(pc98::EmsVersion::V40, 16);
    EXPECT_EXIT(
        {
            int67(0x43, 3);
            int67(0x43, 5);
            bool allocated = pc98::testing::machine().ems().handles_open() == 2 &&
                             pc98::testing::machine().ems().pages_in_use() == 8;
            pc98::machine_shutdown();
            exit(allocated && pc98::testing::machine().ems().handles_open() == 0 &&
                         pc98::testing::machine().ems().pages_in_use() == 0
                     ? 0
                     : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
