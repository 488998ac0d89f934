// The CPU as the program sees it: software interrupts with a register record,
// in the style of a DOS C compiler's int86/int86x, and far pointers into the
// memory the machine owns (the EMS driver's device header, the EMS page
// frame).
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <map>

struct WORDREGS {
    uint16_t ax, bx, cx, dx, si, di, cflag;
};
struct BYTEREGS {
    uint8_t al, ah, bl, bh, cl, ch, dl, dh;
};
// As in the DOS compilers: h.al is the low byte of x.ax, and so on.
union REGS {
    WORDREGS x;
    BYTEREGS h;
};
// Segment registers; ds_dx is the host pointer that stands for DS:DX where a
// call passes a buffer of the program's (INT DCh's key definitions).
struct SREGS {
    uint16_t es, cs, ss, ds;
    void* ds_dx;
};

// Issue software interrupt intno. out may equal in. Returns out->x.ax.
int int86x(int intno, REGS* in, REGS* out, SREGS* seg);
int int86(int intno, REGS* in, REGS* out);

// Far pointer translation: the host address of segment:offset, or nullptr for
// memory the machine does not own.
void* mk_fp(uint16_t segment, uint16_t offset);

namespace pc98 {

using InterruptHandler = std::function<void(REGS& regs, SREGS& seg)>;

// The vector table and the memory map. Services (BIOS, DOS, EMS) set their
// handlers and map their memory here when the machine builds them.
class Cpu {
  public:
    // Set (or with an empty handler remove) the handler of a vector, with the
    // segment that the vector table gives for it (INT 21h function 35h).
    void set_vector(int intno, uint16_t segment, InterruptHandler handler);
    uint16_t vector_segment(int intno) const;

    // Make size bytes at host address memory appear at segment:0 onward. The
    // range is looked up by segment; ranges must not overlap.
    void map_memory(uint16_t segment, size_t size, void* memory);
    void unmap_memory(uint16_t segment);

    // The software interrupt: the vector's handler, or the registers
    // unchanged when it has none.
    void interrupt(int intno, REGS& regs, SREGS& seg) const;
    // The host address of segment:offset, or nullptr.
    void* address(uint16_t segment, uint16_t offset) const;

  private:
    struct Vector {
        uint16_t segment = 0;
        InterruptHandler handler;
    };
    struct Region {
        size_t size;
        uint8_t* memory;
    };
    std::array<Vector, 256> vectors_{};
    std::map<uint16_t, Region> regions_;
};

} // namespace pc98
