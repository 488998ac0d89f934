// The least work of "read the picture and place its rows", the yardstick of
// the program benchmark: reads a raw 24-bit picture in 30 KiB blocks and
// copies each row into a ring as large as the board's frame memory
// (1,551,360 bytes: 808 rows of 640 pixels, 404 of 1,280), row k into slot
// k modulo the rows the ring holds, as the loader places rows in the frame.
// Prints a checksum of the ring, so that the copies cannot be left out.
//
//   reference_reader WIDTH FILE
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    constexpr size_t BLOCK = 30 * 1024;
    constexpr size_t RING = 1551360;
    long width = argc == 3 ? strtol(argv[1], nullptr, 10) : 0;
    if (width <= 0 || size_t(width) * 3 > RING) {
        fprintf(stderr, "usage: reference_reader WIDTH FILE\n");
        return 2;
    }
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) {
        perror(argv[2]);
        return 1;
    }
    const size_t row_bytes = size_t(width) * 3;
    const size_t slots = RING / row_bytes;
    std::vector<uint8_t> ring(RING), block(BLOCK);
    size_t slot = 0, filled = 0; // the row being placed, and its bytes so far
    for (;;) {
        ssize_t n = read(fd, block.data(), BLOCK);
        if (n < 0) {
            perror(argv[2]);
            return 1;
        }
        if (n == 0) break;
        for (size_t at = 0; at < size_t(n);) {
            size_t part = std::min(row_bytes - filled, size_t(n) - at);
            memcpy(ring.data() + slot * row_bytes + filled, block.data() + at, part);
            at += part;
            filled += part;
            if (filled == row_bytes) {
                filled = 0;
                slot = slot + 1 == slots ? 0 : slot + 1;
            }
        }
    }
    close(fd);
    uint32_t sum = 0;
    for (size_t i = 0; i < RING; i += 4096) sum = sum * 31 + ring[i];
    printf("%08x\n", sum);
    return 0;
}
