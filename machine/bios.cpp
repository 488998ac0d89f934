// The PC-9801 keyboard device and the keyboard/display BIOS, INT 18h:
// 00h read a key (waits), 01h sense the key buffer (BH = 1 and AX = the
// entry when one waits, BH = 0 when empty), 02h the shift byte, 04h the key
// sense of a group (AL = group, AH = held keys), 0Ch/0Dh text display on and
// off, 40h/41h graphics display on and off; 03h (the keyboard interface's
// initialisation) does nothing here. The key buffer holds 16 entries
// like the real one. Left out: the CRT functions beyond display on/off, the
// typematic of a real keyboard (the key sources give repeats), kana and
// GRPH key data, and the high-resolution mode's raw key buffer.
#include "machine/bios.h"

#include "machine/console.h"
#include "machine/cpu.h"
#include "machine/dos_break.h"
#include "machine/trace.h"

#include <csignal>

namespace pc98 {
Bios::Bios(Cpu& cpu, Break& stop, Console& console, Trace& trace)
    : cpu_(cpu), break_(stop), console_(console), trace_(trace) {
    console_.set_text_display(true);
    cpu_.set_vector(0x18, 0xFD80, [this](REGS& r, SREGS&) { interrupt(r); });
}

Bios::~Bios() {
    cpu_.set_vector(0x18, 0, {});
}

void Bios::key_stroke(PcKey key, bool shift, bool ctrl) {
    if (key == PcKey::Stop) {
        break_.raise(SIGINT);
        return;
    }
    if (count_ == kBufferSize) return;
    buffer_[(head_ + count_) % kBufferSize] =
        KeyEntry{static_cast<uint8_t>(key), pc_key_character(key, shift, ctrl)};
    ++count_;
}

void Bios::key_state(PcKey key, bool down) {
    size_t k = static_cast<size_t>(key) & 0x7F;
    uint8_t bit = static_cast<uint8_t>(1u << (k & 7));
    if (down)
        down_[k >> 3] |= bit;
    else
        down_[k >> 3] &= static_cast<uint8_t>(~bit);
}

bool Bios::key_down(PcKey key) const {
    size_t k = static_cast<size_t>(key) & 0x7F;
    return (down_[k >> 3] >> (k & 7)) & 1;
}

bool Bios::peek_key(KeyEntry* entry) const {
    if (count_ == 0) return false;
    if (entry) *entry = buffer_[head_];
    return true;
}

bool Bios::take_key(KeyEntry* entry) {
    if (count_ == 0) return false;
    if (entry) *entry = buffer_[head_];
    head_ = (head_ + 1) % kBufferSize;
    --count_;
    return true;
}

uint8_t Bios::group_state(int group) const {
    return down_[static_cast<size_t>(group) & 15];
}

uint8_t Bios::shift_byte() const {
    // The shift keys are keys 70h-74h: group 14, in the shift byte's order.
    return static_cast<uint8_t>(group_state(14) & 0x1F);
}

void Bios::interrupt(REGS& r) {
    KeyEntry e{};
    switch (r.h.ah) {
    case 0x00: // read a key, waiting; AX = 0 when the break came instead
        while (wait_for_key() && !take_key(&e)) {
        }
        r.h.ah = e.code;
        r.h.al = e.character;
        if (trace_.detail()) trace_.line("int18 ah=00 -> ah=%02x al=%02x", r.h.ah, r.h.al);
        break;
    case 0x01: // sense the key buffer
        if (test_for_key() && peek_key(&e)) {
            r.h.ah = e.code;
            r.h.al = e.character;
            r.h.bh = 1;
            if (trace_.detail())
                trace_.line("int18 ah=01 -> bh=01 ah=%02x al=%02x", r.h.ah, r.h.al);
        } else {
            r.h.bh = 0;
            if (trace_.detail()) trace_.line("int18 ah=01 -> bh=00");
        }
        break;
    case 0x02:
        r.h.al = keys_ ? keys_->shift() : shift_byte();
        if (trace_.detail()) trace_.line("int18 ah=02 -> al=%02x", r.h.al);
        break;
    case 0x03: // keyboard interface initialisation: nothing to do here
        if (trace_.detail()) trace_.line("int18 ah=%02x", r.h.ah);
        break;
    case 0x04: {
        const uint8_t group = r.h.al;
        r.h.ah = keys_ ? keys_->sense(group) : group_state(group);
        if (trace_.detail()) trace_.line("int18 ah=04 al=%02x -> ah=%02x", group, r.h.ah);
        break;
    }
    case 0x0C:
    case 0x0D:
        trace_.line("int18 ah=%02x", r.h.ah);
        console_.set_text_display(r.h.ah == 0x0C);
        break;
    case 0x40:
    case 0x41:
        trace_.line("int18 ah=%02x", r.h.ah);
        graphics_on_ = r.h.ah == 0x40;
        break;
    default:
        break;
    }
}

} // namespace pc98
