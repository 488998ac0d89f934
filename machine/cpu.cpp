// Software interrupts and far memory. An interrupt with no handler returns the
// registers unchanged, as an IRET stub would.
#include "machine/cpu.h"

namespace pc98 {

void Cpu::set_vector(int intno, uint16_t segment, InterruptHandler handler) {
    Vector& v = vectors_[static_cast<size_t>(intno & 0xFF)];
    v.segment = segment;
    v.handler = std::move(handler);
}

uint16_t Cpu::vector_segment(int intno) const {
    return vectors_[static_cast<size_t>(intno & 0xFF)].segment;
}

void Cpu::map_memory(uint16_t segment, size_t size, void* memory) {
    regions_[segment] = Region{size, static_cast<uint8_t*>(memory)};
}

void Cpu::unmap_memory(uint16_t segment) {
    regions_.erase(segment);
}

void Cpu::interrupt(int intno, REGS& regs, SREGS& seg) const {
    const Vector& v = vectors_[static_cast<size_t>(intno & 0xFF)];
    if (v.handler) v.handler(regs, seg);
}

void* Cpu::address(uint16_t segment, uint16_t offset) const {
    uint32_t linear = static_cast<uint32_t>(segment) * 16 + offset;
    auto it = regions_.upper_bound(segment);
    if (it == regions_.begin()) return nullptr;
    --it;
    uint32_t base = static_cast<uint32_t>(it->first) * 16;
    if (linear - base >= it->second.size) return nullptr;
    return it->second.memory + (linear - base);
}

} // namespace pc98
