// Makes the VELDRA firmware image that ships with the driver and writes it as
// the C++ source board/data/firmware_image.cpp on standard output.
//
// The image is a run of load records (count byte, load address high byte
// first, count data bytes) for the board's processor, 111 records holding
// 24,665 bytes: 83 records of 255 bytes, 12 of 254 and 16 shorter ones (the
// shortest 2 bytes), laid out upwards from 0x2000 with a gap after some of
// them. Everything comes from one fixed seed, so the output never changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// xorshift32: small, and the same sequence on every compiler and library.
uint32_t rng_state = 0x5645'4C44u;

uint32_t next_random() {
    uint32_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}

// A value from lo to hi inclusive.
int random_between(int lo, int hi) {
    return lo + static_cast<int>(next_random() % static_cast<uint32_t>(hi - lo + 1));
}

constexpr int kRecords = 111;
constexpr int kFullRecords = 83; // 255 bytes
constexpr int kNearRecords = 12; // 254 bytes
constexpr int kShortRecords = kRecords - kFullRecords - kNearRecords;
constexpr int kDataBytes = 24665;
constexpr int kImageBytes = kDataBytes + 3 * kRecords;
constexpr int kFirstAddress = 0x2000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gen_firmware: %s\n", what);
    std::exit(1);
}

std::vector<int> record_counts() {
    // The short records: one of 2 bytes, the others drawn until the last one
    // that makes up the total lies in range.
    const int short_total = kDataBytes - 255 * kFullRecords - 254 * kNearRecords;
    std::vector<int> shorts;
    for (;;) {
        shorts.assign(1, 2);
        int sum = 2;
        for (int i = 1; i < kShortRecords - 1; ++i) {
            shorts.push_back(random_between(3, 60));
            sum += shorts.back();
        }
        const int last = short_total - sum;
        if (last >= 3 && last <= 253) {
            shorts.push_back(last);
            break;
        }
    }
    std::vector<int> counts;
    for (int i = 0; i < kFullRecords; ++i) counts.push_back(255);
    for (int i = 0; i < kNearRecords; ++i) counts.push_back(254);
    counts.insert(counts.end(), shorts.begin(), shorts.end());
    // Fisher-Yates shuffle into load order.
    for (int i = kRecords - 1; i > 0; --i) {
        const int j = random_between(0, i);
        const int t = counts[i];
        counts[i] = counts[j];
        counts[j] = t;
    }
    return counts;
}

std::vector<uint8_t> make_image() {
    std::vector<uint8_t> image;
    uint32_t address = kFirstAddress;
    for (int count : record_counts()) {
        if (address + count > 0x10000) fail("records run past the processor's memory");
        image.push_back(static_cast<uint8_t>(count));
        image.push_back(static_cast<uint8_t>(address >> 8));
        image.push_back(static_cast<uint8_t>(address & 0xFF));
        for (int i = 0; i < count; ++i) image.push_back(static_cast<uint8_t>(next_random() >> 24));
        address += count;
        // About one record in four is followed by a gap of up to 96 bytes.
        if (random_between(0, 3) == 0) address += random_between(1, 96);
    }
    if (static_cast<int>(image.size()) != kImageBytes) fail("image has the wrong length");
    return image;
}

} // namespace

int main() {
    const std::vector<uint8_t> image = make_image();
    std::printf("// The firmware of the VELDRA board's processor: load records of a count\n"
                "// byte, a load address (high byte first) and the data bytes.\n"
                "// Made by tools/gen_firmware; do not edit.\n"
                "#include \"board/board.h\"\n"
                "\n"
                "// clang-format off\n"
                "const uint8_t brd_firmware_image[BRD_FIRMWARE_SIZE] = {\n");
    for (size_t i = 0; i < image.size(); ++i) {
        if (i % 16 == 0) std::printf("   ");
        std::printf(" 0x%02X,", image[i]);
        if (i % 16 == 15 || i + 1 == image.size()) std::printf("\n");
    }
    std::printf("};\n// clang-format on\n");
    return 0;
}
