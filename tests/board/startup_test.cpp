// Bringing the board up: the searches, the switch-on, the firmware upload,
// the base move and the defaults; the cursor pattern upload; the return to
// compatible mode.
#include "scripted_bus.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace board_test {
namespace {

using Commands = std::vector<std::vector<uint16_t>>;

uint16_t status_of(uint16_t b) {
    return b + BRD_PORT_STATUS;
}
uint16_t ident_of(uint16_t b) {
    return b + 0x0E;
}
uint16_t sig_of(uint16_t b) {
    return b + BRD_PORT_SIGNATURE;
}
uint16_t mode_of(uint16_t b) {
    return b + BRD_PORT_MODE;
}

std::vector<Access> pause_trace(uint32_t rounds) {
    return {W8(kWaitPort, 0, rounds * 10000)};
}

std::vector<Access> switch_on_trace(uint16_t b, uint8_t mode) {
    return {R8(mode_of(b), mode),     W8(mode_of(b), mode), W16(b + BRD_PORT_X, 400),
            W16(b + BRD_PORT_Y, 400), W8(ident_of(b), 'E'), W8(ident_of(b), 'N'),
            W8(ident_of(b), 'H')};
}

// A board in compatible mode at base number k, ready with status `ready`.
void compatible_board(ScriptedBus& bus, int k, uint16_t ready = 0) {
    const uint16_t b = base_of(k);
    bus.fallback(ident_of(b), static_cast<uint16_t>(0xFF00 + k));
    bus.fallback(sig_of(b), 'E');
    bus.fallback(mode_of(b), 0x3C);
    bus.fallback(status_of(b), ready);
}

// What the board's processor memory holds after the uploads in the trace:
// the bytes put into buffer row 808 by index, committed by the load command
// with the address and count words at indices 0 and 1.
struct Upload {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
    int loads = 0;
    bool bad_row = false;
};

Upload decode_upload(const std::vector<Access>& trace, uint16_t b) {
    Upload u;
    uint16_t x = 0, y = 0;
    uint8_t bytes[256] = {};
    uint16_t words[2] = {};
    for (const Access& a : trace) {
        if (a.dir != OUT) continue;
        for (uint32_t t = 0; t < a.times; ++t) {
            if (a.width == 16 && a.port == b + BRD_PORT_X)
                x = a.value;
            else if (a.width == 16 && a.port == b + BRD_PORT_Y)
                y = a.value;
            else if (a.width == 8 && a.port == b + BRD_PORT_DATA8 && x < 256)
                bytes[x] = static_cast<uint8_t>(a.value);
            else if (a.width == 16 && a.port == b + BRD_PORT_DATA && x < 2)
                words[x] = a.value;
            else if (a.width == 16 && a.port == b + BRD_PORT_COMMAND && a.value == BRD_CMD_LOAD) {
                if (y != 808) u.bad_row = true;
                for (uint16_t i = 0; i < words[1]; ++i)
                    u.memory[static_cast<uint16_t>(words[0] + i)] = bytes[i];
                ++u.loads;
            }
        }
    }
    return u;
}

uint32_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint32_t h = 0x811C9DC5u;
    for (uint8_t c : bytes) h = (h ^ c) * 0x01000193u;
    return h;
}

using StartupTest = BoardTest;

TEST_F(StartupTest, BadBaseTouchesNoPort) {
    for (int16_t base : {0x00D1, 0x10D0, 0x0000, 0x00C0, -2, 0x0FD1}) {
        brd_state = brd_state_initial;
        brd_frame_width = 1024;
        brd_frame_rows = 504;
        brd_screen_height = 200;
        EXPECT_EQ(brd_open(base), BRD_ERR_ARG) << std::hex << base;
        EXPECT_TRUE(bus.trace.empty()) << std::hex << base;
        EXPECT_EQ(brd_io_base, 0x00D0);
        EXPECT_EQ(brd_frame_width, 640);
        EXPECT_EQ(brd_frame_rows, 808);
        EXPECT_EQ(brd_max_frame_rows, 808);
        EXPECT_EQ(brd_screen_height, 400);
    }
}

// An image whose last record would run past its end is refused before the
// board is touched.
TEST_F(StartupTest, TruncatedImageTouchesNoPort) {
    compatible_board(bus, 0);
    const std::vector<std::vector<uint8_t>> images = {
        {0x03, 0x20, 0x00, 0xAA, 0xBB},       // data cut short
        {0x01, 0x20, 0x00, 0xAA, 0x02, 0x20}, // header cut short
        {0x00, 0x20, 0x00, 0x05},             // a lone count byte
        {0xFF, 0x20, 0x00},                   // no data at all
    };
    for (const auto& image : images) {
        EXPECT_EQ(brd_start(-1, image.data(), static_cast<uint16_t>(image.size())), BRD_ERR_ARG);
        EXPECT_TRUE(bus.trace.empty());
    }
}

TEST_F(StartupTest, OpenUploadsTheShippedImageAndSetsTheDefaults) {
    compatible_board(bus, 0);
    ASSERT_EQ(brd_open(-1), BRD_OK);

    std::vector<Access> head = pause_trace(200);
    head.push_back(R16(0x00DE, 0xFF00));
    head.push_back(R8(0x00EF, 'E'));
    append(head, switch_on_trace(0x00D0, 0x3C));
    ASSERT_GE(bus.trace.size(), head.size());
    EXPECT_EQ(std::vector<Access>(bus.trace.begin(), bus.trace.begin() + head.size()), head);

    Commands expected(111, std::vector<uint16_t>{BRD_CMD_LOAD});
    expected.push_back({BRD_CMD_RUN});
    const Commands defaults = {
        {0x0205, 2, 2}, {0x0204, 0, 0}, {0x0207, 0, 0},   {0x0411, 0, 0, 639, 807},
        {0x010D, 0},    {0x0108, 0},    {0x0108, 0x4454}, {0x0406, 0, 0, 639, 399}};
    expected.insert(expected.end(), defaults.begin(), defaults.end());
    EXPECT_EQ(commands_in(bus.trace, 0x00D0), expected);

    // The firmware starts, then the pause of 1,000,000 writes.
    const auto run = std::find(bus.trace.begin(), bus.trace.end(), W16(0x00DC, BRD_CMD_RUN));
    ASSERT_NE(run, bus.trace.end());
    ASSERT_NE(run + 1, bus.trace.end());
    EXPECT_EQ(run[1], W8(kWaitPort, 0, 1000000));

    const Upload u = decode_upload(bus.trace, 0x00D0);
    EXPECT_EQ(u.loads, 111);
    EXPECT_FALSE(u.bad_row);
    EXPECT_EQ(fnv1a(u.memory), 0xC81E7EA7u);

    brd_state_t want = brd_state_initial;
    want.brd_pattern_attr[0] = 0x0138;
    EXPECT_EQ(0, std::memcmp(&want, &brd_state, sizeof want));
}

TEST_F(StartupTest, RecordUploadsAccessByAccess) {
    compatible_board(bus, 0, 0x0001);
    const uint8_t image[] = {0x02, 0x12, 0x34, 0xAA, 0xBB, // two bytes at 0x1234
                             0x00, 0x20, 0x00};            // an empty record
    ASSERT_EQ(brd_start(-1, image, sizeof image), BRD_OK);
    const uint16_t S = 0xD6, X = 0xD4, Y = 0xD6, D = 0xD8, D8 = 0xDB, C = 0xDC;
    std::vector<Access> want = pause_trace(200);
    append(want, {R16(0xDE, 0xFF00), R8(0xEF, 'E')});
    append(want, switch_on_trace(0xD0, 0x3C));
    append(want, {R16(S, 1), W16(Y, 808), W16(X, 0), W8(D8, 0xAA), W16(X, 1), W8(D8, 0xBB),
                  W16(X, 0), W16(D, 0x1234), W16(X, 1), W16(D, 2), W16(C, BRD_CMD_LOAD)});
    append(want, {R16(S, 1), W16(Y, 808), W16(X, 0), W16(D, 0x2000), W16(X, 1), W16(D, 0),
                  W16(C, BRD_CMD_LOAD)});
    append(want, {R16(S, 1), W16(C, BRD_CMD_RUN)});
    append(want, pause_trace(100));
    want = merged(want);
    ASSERT_GE(bus.trace.size(), want.size());
    EXPECT_EQ(std::vector<Access>(bus.trace.begin(), bus.trace.begin() + want.size()), want);
}

// The searches over the sixteen bases.
struct SearchCase {
    const char* name;
    std::function<void(ScriptedBus&)> boards;
    int16_t result;
    uint16_t found;                              // brd_io_base afterwards
    std::function<std::vector<Access>()> search; // the accesses after the first pause
};

std::vector<Access> first_miss(int k) {
    return {R16(ident_of(base_of(k)), 0xFFFF)};
}
std::vector<Access> second_miss(int k) {
    return {R16(ident_of(base_of(k)), 0xFFFF), R16(status_of(base_of(k)), 0xFFFF, 51)};
}
std::vector<Access> first_pass_misses() {
    std::vector<Access> t;
    for (int k = 0; k < 16; ++k) append(t, first_miss(k));
    return t;
}

// A board left running at base number k: 'N' and k on its status port
// after the identification read and fifty reads, then ready; its
// signature reads sig.
void running_board(ScriptedBus& bus, int k, uint8_t sig, bool ready_after = true) {
    const uint16_t b = base_of(k);
    bus.fallback(ident_of(b), 0x0000);
    bus.answer(status_of(b), static_cast<uint16_t>(0x4E00 + k), 51);
    bus.fallback(status_of(b), ready_after ? 0x0000 : kBusy);
    bus.fallback(sig_of(b), sig);
    bus.fallback(mode_of(b), 0x81);
}

std::vector<Access> second_hit(int k, uint8_t sig) {
    const uint16_t b = base_of(k);
    std::vector<Access> t{R16(ident_of(b), 0x0000), R16(status_of(b), 0x4E00 + k, 51),
                          W16(b + BRD_PORT_COMMAND, BRD_CMD_COMPATIBLE), R16(status_of(b), 0),
                          R8(sig_of(b), sig)};
    if (sig == 'E') append(t, switch_on_trace(b, 0x81));
    return t;
}

void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.name;
}

class SearchTest : public BoardTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, FindsTheBoard) {
    const SearchCase& c = GetParam();
    c.boards(bus);
    const uint8_t image[] = {0x01, 0x30, 0x00, 0x99};
    EXPECT_EQ(brd_start(-1, image, sizeof image), c.result);
    EXPECT_EQ(brd_io_base, c.found);
    std::vector<Access> want = pause_trace(200);
    append(want, c.search());
    want = merged(want);
    ASSERT_GE(bus.trace.size(), want.size());
    EXPECT_EQ(std::vector<Access>(bus.trace.begin(), bus.trace.begin() + want.size()), want);
    if (c.result == BRD_ERR_NO_BOARD) {
        EXPECT_EQ(bus.trace.size(), want.size()) << "nothing after a failed search";
    } else {
        // The firmware goes to the board that was found.
        Commands cmds = commands_in(bus.trace, c.found);
        if (!cmds.empty() && cmds[0] == std::vector<uint16_t>{BRD_CMD_COMPATIBLE})
            cmds.erase(cmds.begin()); // the second search's return to compatible mode
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], std::vector<uint16_t>{BRD_CMD_LOAD});
        EXPECT_EQ(cmds[1], std::vector<uint16_t>{BRD_CMD_RUN});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, SearchTest,
    ::testing::Values(
        SearchCase{"LowerBaseWins",
                   [](ScriptedBus& bus) {
                       compatible_board(bus, 5);
                       compatible_board(bus, 3);
                   },
                   BRD_OK, 0x03D0,
                   [] {
                       std::vector<Access> t;
                       for (int k = 0; k < 3; ++k) append(t, first_miss(k));
                       append(t, {R16(0x03DE, 0xFF03), R8(0x03EF, 'E')});
                       append(t, switch_on_trace(0x03D0, 0x3C));
                       return t;
                   }},
        SearchCase{"WrongSignatureIsSkipped",
                   [](ScriptedBus& bus) {
                       compatible_board(bus, 0);
                       bus.fallback(sig_of(0x00D0), 'X');
                       compatible_board(bus, 1);
                   },
                   BRD_OK, 0x01D0,
                   [] {
                       std::vector<Access> t{R16(0x00DE, 0xFF00), R8(0x00EF, 'X'),
                                             R16(0x01DE, 0xFF01), R8(0x01EF, 'E')};
                       append(t, switch_on_trace(0x01D0, 0x3C));
                       return t;
                   }},
        SearchCase{"IdentificationOfAnotherBaseIsSkipped",
                   [](ScriptedBus& bus) {
                       compatible_board(bus, 2);
                       bus.fallback(ident_of(0x02D0), 0xFF03);
                       compatible_board(bus, 7);
                   },
                   BRD_OK, 0x07D0,
                   [] {
                       std::vector<Access> t;
                       for (int k = 0; k < 2; ++k) append(t, first_miss(k));
                       append(t, {R16(0x02DE, 0xFF03)});
                       for (int k = 3; k < 7; ++k) append(t, first_miss(k));
                       append(t, {R16(0x07DE, 0xFF07), R8(0x07EF, 'E')});
                       append(t, switch_on_trace(0x07D0, 0x3C));
                       return t;
                   }},
        SearchCase{"RunningBoardIsSwitchedOnAgain",
                   [](ScriptedBus& bus) { running_board(bus, 2, 'E'); }, BRD_OK, 0x02D0,
                   [] {
                       std::vector<Access> t;
                       for (int k = 0; k < 16; ++k)
                           t.push_back(k == 2 ? R16(0x02DE, 0) : first_miss(k)[0]);
                       append(t, second_miss(0));
                       append(t, second_miss(1));
                       append(t, second_hit(2, 'E'));
                       return t;
                   }},
        SearchCase{"RunningBoardWithoutSignatureIsFoundAsIs",
                   [](ScriptedBus& bus) { running_board(bus, 2, 0x00); }, BRD_OK, 0x02D0,
                   [] {
                       std::vector<Access> t;
                       for (int k = 0; k < 16; ++k)
                           t.push_back(k == 2 ? R16(0x02DE, 0) : first_miss(k)[0]);
                       append(t, second_miss(0));
                       append(t, second_miss(1));
                       append(t, second_hit(2, 0x00));
                       return t;
                   }},
        SearchCase{"BusyCandidateIsDropped",
                   [](ScriptedBus& bus) {
                       running_board(bus, 1, 'E', false);
                       running_board(bus, 4, 'E');
                   },
                   BRD_OK, 0x04D0,
                   [] {
                       std::vector<Access> t;
                       for (int k = 0; k < 16; ++k)
                           t.push_back(k == 1 || k == 4 ? R16(ident_of(base_of(k)), 0)
                                                        : first_miss(k)[0]);
                       append(t, second_miss(0));
                       append(t, {R16(0x01DE, 0), R16(0x01D6, 0x4E01, 51),
                                  W16(0x01DC, BRD_CMD_COMPATIBLE), R16(0x01D6, kBusy, 3000000)});
                       append(t, second_miss(2));
                       append(t, second_miss(3));
                       append(t, second_hit(4, 'E'));
                       return t;
                   }},
        SearchCase{"NoBoard", [](ScriptedBus&) {}, BRD_ERR_NO_BOARD, 0x0000,
                   [] {
                       std::vector<Access> t = first_pass_misses();
                       for (int k = 0; k < 16; ++k) append(t, second_miss(k));
                       return t;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The move of the register block: two 0x0101 steps, each answered with 'T',
// the second from the new base, and everything after it at the new base.
TEST_F(StartupTest, OpenMovesTheBoardToTheRequestedBase) {
    compatible_board(bus, 0, 0x0054);
    bus.fallback(0x01D6, 0x1154);
    ASSERT_EQ(brd_open(0x01D0), BRD_OK);
    EXPECT_EQ(brd_io_base, 0x01D0);

    const auto run = std::find(bus.trace.begin(), bus.trace.end(), W16(0x00DC, BRD_CMD_RUN));
    ASSERT_NE(run, bus.trace.end());
    std::vector<Access> move{R16(0x00D6, 0x0054)};
    append(move, command_trace(0x00D0, 0x0054, {0x0101, 0x01D0}));
    append(move, {R16(0x00D6, 0x0054), R16(0x00D6, 0x0054)});
    append(move, command_trace(0x00D0, 0x0054, {0x0101, 0x4348}));
    append(move, {R16(0x01D6, 0x1154), R16(0x01D6, 0x1154)});
    append(move, pause_trace(100));
    move = merged(move);
    ASSERT_GE(bus.trace.end() - run - 1, static_cast<long>(move.size()));
    EXPECT_EQ(std::vector<Access>(run + 1, run + 1 + move.size()), move);

    for (auto a = run + 1 + move.size(); a != bus.trace.end(); ++a)
        EXPECT_TRUE(a->port >= 0x01D0 && a->port <= 0x01EF) << *a;
    EXPECT_EQ(commands_in(bus.trace, 0x01D0), (Commands{{0x0205, 2, 2},
                                                        {0x0204, 0, 0},
                                                        {0x0207, 0, 0},
                                                        {0x0411, 0, 0, 639, 807},
                                                        {0x010D, 0},
                                                        {0x0108, 0},
                                                        {0x0108, 0x4454},
                                                        {0x0406, 0, 0, 639, 399}}));
}

TEST_F(StartupTest, MoveNotConfirmedOrTimedOut) {
    const struct {
        const char* name;
        uint16_t old_status, new_status;
        int16_t result;
        uint16_t base_after;
    } cases[] = {
        {"first answer not T", 0x0055, 0x0054, BRD_ERR_VERIFY, 0x00D0},
        {"second answer not T", 0x0054, 0x0000, BRD_ERR_VERIFY, 0x05D0},
        {"new base stays busy", 0x0054, kBusy, BRD_ERR_TIMEOUT, 0x05D0},
    };
    const uint8_t image[] = {0x01, 0x30, 0x00, 0x99};
    for (const auto& c : cases) {
        ScriptedBus fresh; // replaces the fixture's bus on the ports
        brd_state = brd_state_initial;
        compatible_board(fresh, 0, c.old_status);
        fresh.fallback(0x05D6, c.new_status);
        EXPECT_EQ(brd_start(0x05D0, image, sizeof image), c.result) << c.name;
        EXPECT_EQ(brd_io_base, c.base_after) << c.name;
        // Nothing follows the failed step: no pause, no defaults.
        EXPECT_NE(fresh.trace.back(), W8(kWaitPort, 0, 1000000)) << c.name;
        EXPECT_TRUE(commands_in(fresh.trace, 0x05D0).empty()) << c.name;
        expect_masked_only_in_commands(fresh.trace);
    }
}

TEST_F(StartupTest, FailuresAfterTheSearchStopAtOnce) {
    const uint8_t image[] = {0x01, 0x30, 0x00, 0x99};
    const struct {
        const char* name;
        uint32_t ready_reads; // status reads that answer ready before the board hangs
        Commands commands;
    } cases[] = {
        {"busy before the first record", 0, {}},
        {"busy before the start", 1, {{BRD_CMD_LOAD}}},
        {"busy before the first default", 2, {{BRD_CMD_LOAD}, {BRD_CMD_RUN}}},
    };
    for (const auto& c : cases) {
        ScriptedBus fresh;
        brd_state = brd_state_initial;
        compatible_board(fresh, 0);
        fresh.answer(0x00D6, 0x0000, c.ready_reads);
        fresh.fallback(0x00D6, kBusy);
        EXPECT_EQ(brd_start(-1, image, sizeof image), BRD_ERR_TIMEOUT) << c.name;
        EXPECT_EQ(commands_in(fresh.trace, 0x00D0), c.commands) << c.name;
        EXPECT_EQ(fresh.trace.back(), R16(0x00D6, kBusy, 3000000)) << c.name;
        expect_masked_only_in_commands(fresh.trace);
    }
}

TEST_F(StartupTest, ResetToCompatible) {
    const struct {
        const char* name;
        uint32_t ready_reads;
        int16_t result;
        std::vector<Access> trace;
    } cases[] = {
        {"done",
         2,
         BRD_OK,
         {R16(0xD6, 0), W16(0xDC, BRD_CMD_COMPATIBLE), R16(0xD6, 0), R8(0xEE, 0x5A),
          W8(0xEE, 0xA5)}},
        {"busy before", 0, BRD_ERR_TIMEOUT, {R16(0xD6, kBusy, 3000000)}},
        {"busy after",
         1,
         BRD_ERR_TIMEOUT,
         {R16(0xD6, 0), W16(0xDC, BRD_CMD_COMPATIBLE), R16(0xD6, kBusy, 3000000)}},
    };
    for (const auto& c : cases) {
        ScriptedBus fresh;
        brd_state = brd_state_initial;
        fresh.answer(0xD6, 0x0000, c.ready_reads);
        fresh.fallback(0xD6, kBusy);
        fresh.fallback(0xEE, 0x5A);
        EXPECT_EQ(brd_reset_to_compatible(), c.result) << c.name;
        EXPECT_EQ(fresh.trace, c.trace) << c.name;
        expect_masked_only_in_commands(fresh.trace);
        EXPECT_EQ(0, std::memcmp(&brd_state, &brd_state_initial, sizeof brd_state)) << c.name;
    }
}

// The arrow's pattern codes, rows 0 to 18.
const char* const kArrow[19] = {
    "1",           "11",           "121",           "1221",       "12221",
    "122221",      "1222221",      "12222221",      "122222221",  "1222222221",
    "12222222221", "122222222221", "1221222111111", "12101221",   "110012221",
    "100001221",   "0000012221",   "0000001221",    "0000001111",
};

using BufferWrites = std::vector<std::pair<uint16_t, uint8_t>>;

// The (index, byte) pairs written to the upload buffer row, in order.
BufferWrites buffer_writes(const std::vector<Access>& trace) {
    BufferWrites out;
    uint16_t x = 0;
    for (const Access& a : trace)
        for (uint32_t t = 0; t < a.times; ++t) {
            if (a.dir == OUT && a.width == 16 && a.port == 0xD4) x = a.value;
            if (a.dir == OUT && a.width == 8 && a.port == 0xDB)
                out.push_back({x, static_cast<uint8_t>(a.value)});
        }
    return out;
}

TEST_F(StartupTest, CursorPatternUpload) {
    bus.answer(0xD6, 0x0000, 3); // the opening command's waits and its answer wait
    bus.answer(0xD6, 0x0333);    // the buffer row to use
    bus.fallback(0xD6, 0x0000);
    ASSERT_EQ(brd_load_cursor_pattern(brd_default_cursor, 5), BRD_OK);
    EXPECT_EQ(brd_pattern_attr[5], 0x0138);
    EXPECT_EQ(brd_pattern_attr[0], 0x0038);
    EXPECT_EQ(commands_in(bus.trace, 0xD0), (Commands{{0x0108, 0}, {0x0108, 0x4454}}));

    // The buffer row is the board's answer, written before any byte.
    const auto row = std::find(bus.trace.begin(), bus.trace.end(), W16(0xD6, 0x0333));
    ASSERT_NE(row, bus.trace.end());
    EXPECT_EQ(row[-1], R16(0xD6, 0x0333));
    EXPECT_EQ(row[1], W16(0xD4, 0));

    const auto writes = buffer_writes(bus.trace);
    ASSERT_EQ(writes.size(), 272u);
    BufferWrites head = {{0, 5}, {2, 0x01}, {1, 0x38}};
    for (uint16_t i = 3; i < 16; ++i) head.push_back({i, 0});
    EXPECT_EQ(BufferWrites(writes.begin(), writes.begin() + 16), head);
    std::vector<uint8_t> bytes(272);
    for (size_t i = 16; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].first, i) << "indices 16 to 271 in order";
        bytes[writes[i].first] = writes[i].second;
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 24),
              (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 40),
              (std::vector<uint8_t>{0x19, 0, 0, 0, 0, 0, 0, 0}));
    // Every row: four pixels a byte, the leftmost in bits 1-0.
    for (int r = 0; r < 32; ++r) {
        const std::string codes = r < 19 ? kArrow[r] : "";
        for (int px = 0; px < 32; ++px) {
            const int want = px < static_cast<int>(codes.size()) ? codes[px] - '0' : 0;
            const int got = bytes[16 + 8 * r + px / 4] >> (2 * (px % 4)) & 3;
            EXPECT_EQ(got, want) << "row " << r << " pixel " << px;
        }
    }
}

TEST_F(StartupTest, CursorPatternArgumentsAndFailures) {
    for (int16_t slot : {16, -1, 0x0100}) {
        EXPECT_EQ(brd_load_cursor_pattern(brd_default_cursor, slot), BRD_ERR_ARG) << slot;
        EXPECT_TRUE(bus.trace.empty());
    }

    // The opening command is not taken: nothing written, nothing kept.
    bus.fallback(0xD6, kBusy);
    EXPECT_EQ(brd_load_cursor_pattern(brd_default_cursor, 1), BRD_ERR_TIMEOUT);
    EXPECT_EQ(brd_pattern_attr[1], 0);
    EXPECT_TRUE(buffer_writes(bus.trace).empty());

    // The closing command is not taken: the pattern and its attribute word
    // are written all the same.
    ScriptedBus fresh;
    fresh.answer(0xD6, 0x0000, 4);
    fresh.fallback(0xD6, kBusy);
    EXPECT_EQ(brd_load_cursor_pattern(brd_default_cursor, 2), BRD_ERR_TIMEOUT);
    EXPECT_EQ(brd_pattern_attr[2], 0x0138);
    EXPECT_EQ(buffer_writes(fresh.trace).size(), 272u);
    EXPECT_EQ(commands_in(fresh.trace, 0xD0), (Commands{{0x0108, 0}}));
}

} // namespace
} // namespace board_test
