// The data compiled into the driver: the firmware image and the default
// cursor pattern record.
#include "board/board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct LoadRecord {
    int count;
    int address;
    int offset; // of the count byte in the image
};

std::vector<LoadRecord> parse_records(const uint8_t* image, int length) {
    std::vector<LoadRecord> records;
    int i = 0;
    while (i + 3 <= length) {
        LoadRecord r{image[i], image[i + 1] << 8 | image[i + 2], i};
        records.push_back(r);
        i += 3 + r.count;
    }
    EXPECT_EQ(i, length) << "the image must end exactly at the end of a record";
    return records;
}

TEST(FirmwareImage, HasTheShippedRecordStructure) {
    const auto records = parse_records(brd_firmware_image, BRD_FIRMWARE_SIZE);
    ASSERT_EQ(records.size(), 111u);
    std::map<int, int> by_count;
    int data = 0, gaps = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const auto& r = records[k];
        ++by_count[r.count];
        data += r.count;
        EXPECT_LE(r.address + r.count, 0x10000) << "record " << k;
        if (k + 1 < records.size()) {
            const int end = r.address + r.count;
            EXPECT_LE(end, records[k + 1].address) << "records " << k << " and " << k + 1;
            if (end < records[k + 1].address) ++gaps;
        }
    }
    EXPECT_EQ(records.front().address, 0x2000);
    EXPECT_EQ(data, 24665);
    EXPECT_EQ(by_count.begin()->first, 2);
    EXPECT_EQ(by_count.rbegin()->first, 255);
    EXPECT_EQ(by_count[255], 83);
    EXPECT_EQ(by_count[254], 12);
    EXPECT_GT(gaps, 0);
}

// The emulated board recognises this image by the FNV-1a hash of its
// processor memory once every record is loaded into zeroed memory.
TEST(FirmwareImage, LoadedMemoryHasTheKnownHash) {
    std::vector<uint8_t> memory(0x10000, 0);
    for (const auto& r : parse_records(brd_firmware_image, BRD_FIRMWARE_SIZE))
        for (int i = 0; i < r.count; ++i)
            memory[r.address + i] = brd_firmware_image[r.offset + 3 + i];
    uint32_t hash = 0x811C9DC5u;
    for (uint8_t b : memory) hash = (hash ^ b) * 0x01000193u;
    EXPECT_EQ(hash, 0xC81E7EA7u);
}

TEST(FirmwareImage, CommittedSourceIsTheGeneratorsOutput) {
    std::string generated;
    FILE* pipe = popen(GEN_FIRMWARE_BIN, "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) generated.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);

    std::ifstream in(MIRAVU_SOURCE_DIR "/board/data/firmware_image.cpp", std::ios::binary);
    ASSERT_TRUE(in);
    std::ostringstream committed;
    committed << in.rdbuf();
    EXPECT_EQ(generated, committed.str());
}

// The arrow as pattern codes, rows 0 to 18; every pixel not listed is 0 and
// rows 19 to 31 are empty.
const char* const kArrow[19] = {
    "1",           "11",           "121",           "1221",       "12221",
    "122221",      "1222221",      "12222221",      "122222221",  "1222222221",
    "12222222221", "122222222221", "1221222111111", "12101221",   "110012221",
    "100001221",   "0000012221",   "0000001221",    "0000001111",
};

TEST(DefaultCursor, HeaderBytes) {
    const uint8_t expected[16] = {0x01, 0x38, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(brd_default_cursor[i], expected[i]) << "byte " << i;
}

TEST(DefaultCursor, ArrowRowsStoredTwiceWithTheThreeNibbles) {
    const uint8_t nibble_of_code[3] = {0x0, 0x5, 0xA};
    for (int row = 0; row < 32; ++row) {
        const std::string codes = row < 19 ? kArrow[row] : "";
        for (int copy = 0; copy < 2; ++copy) {
            const uint8_t* bytes = brd_default_cursor + 16 + 16 * (2 * row + copy);
            for (int px = 0; px < 32; ++px) {
                const int code = px < static_cast<int>(codes.size()) ? codes[px] - '0' : 0;
                const int nibble = px % 2 == 0 ? bytes[px / 2] >> 4 : bytes[px / 2] & 0x0F;
                EXPECT_EQ(nibble, nibble_of_code[code])
                    << "row " << row << " copy " << copy << " pixel " << px;
            }
        }
    }
}

} // namespace
