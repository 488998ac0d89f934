// Software interrupts and far memory. An interrupt with no handler returns the
// registers unchanged, as an IRET stub would.
#include "machine/cpu.h"

#include <array>
#include <map>

namespace pc98 {
namespace {

struct Vector {
    uint16_t segment = 0;
    InterruptHandler handler;
};

std::array<Vector, 256>& vectors() {
    static std::array<Vector, 256> v;
    return v;
}

struct Region {
    size_t size;
    uint8_t* memory;
};

std::map<uint16_t, Region>& regions() {
    static std::map<uint16_t, Region> r;
    return r;
}

} // namespace

void cpu_set_vector(int intno, uint16_t segment, InterruptHandler handler) {
    auto& v = vectors()[static_cast<size_t>(intno & 0xFF)];
    v.segment = segment;
    v.handler = std::move(handler);
}

uint16_t cpu_vector_segment(int intno) { return vectors()[static_cast<size_t>(intno & 0xFF)].segment; }

void cpu_map_memory(uint16_t segment, size_t size, void* memory) {
    regions()[segment] = Region{size, static_cast<uint8_t*>(memory)};
}

void cpu_unmap_memory(uint16_t segment) { regions().erase(segment); }

} // namespace pc98

int int86x(int intno, REGS* in, REGS* out, SREGS* seg) {
    REGS regs = *in;
    SREGS local{};
    SREGS& s = seg ? *seg : local;
    auto& v = pc98::vectors()[static_cast<size_t>(intno & 0xFF)];
    if (v.handler) v.handler(regs, s);
    *out = regs;
    return out->x.ax;
}

int int86(int intno, REGS* in, REGS* out) { return int86x(intno, in, out, nullptr); }

void* mk_fp(uint16_t segment, uint16_t offset) {
    uint32_t linear = static_cast<uint32_t>(segment) * 16 + offset;
    auto& r = pc98::regions();
    auto it = r.upper_bound(segment);
    if (it == r.begin()) return nullptr;
    --it;
    uint32_t base = static_cast<uint32_t>(it->first) * 16;
    if (linear - base >= it->second.size) return nullptr;
    return it->second.memory + (linear - base);
}
