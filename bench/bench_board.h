// A running VELDRA board in a scratch state file for a benchmark, its frame
// filled with a test pattern: 808 rows of 640 pixels.
#pragma once

#include "board/board.h"
#include "machine/machine.h"
#include "machine/settings.h"
#include "machine/testing.h"
#include "machine/veldra/veldra.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace bench {

struct BenchBoard {
    std::filesystem::path dir;
    explicit BenchBoard(pc98::Timing timing = pc98::Timing::Instant) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "veldra-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        auto& s = pc98::settings();
        s = pc98::Settings{};
        s.board_path = (dir / "board").string();
        s.timing = timing;
        pc98::testing::power_on(pc98::testing::Part::Board);
        brd_open(-1);
        brd_set_display(1);
        std::vector<uint8_t> row(3 * 640);
        for (int y = 0; y < 808; ++y) {
            for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y);
            brd_write_rows(row.data(), 0, static_cast<int16_t>(y), 640, 1, BRD_FMT_3BYTE);
        }
    }
    ~BenchBoard() {
        pc98::testing::remove_board();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchBoard(const BenchBoard&) = delete;
    BenchBoard& operator=(const BenchBoard&) = delete;
};

} // namespace bench
