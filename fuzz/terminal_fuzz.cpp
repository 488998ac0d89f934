// libFuzzer target: what a terminal sends, in pieces at arbitrary times, into
// the terminal's key decoder, and the keys it makes into the keyboard device.
// The input is a run of records: a length byte (the piece's bytes follow), a
// byte of milliseconds that pass before the events are taken. Checked: an
// incomplete sequence is given up by its deadline; cut into pieces (with no
// give-up between them) the bytes decode as they do in one piece, with the
// same answers of the terminal's (the protocol's flags, the device
// attributes and their sixel graphics, the sixel image's size), the same
// releases seen and the same presses of the machine's own keys (F12, Print
// Screen, Ctrl+F5). Seeds and fuzz/terminal.dict hold the answers.
#include "fuzz/fuzz_support.h"
#include "machine/bios.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "machine/testing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using pc98::HostKeyEvent;
using pc98::TerminalDecoder;

namespace {

// The events into the keyboard device as the terminal's events drive it,
// then the key buffer read empty.
void type_events(const std::vector<HostKeyEvent>& events) {
    for (const HostKeyEvent& e : events) {
        fuzz::require(static_cast<int>(e.key) < 0x80, "a key number below 80h");
        bool down = e.type != HostKeyEvent::Release;
        pc98::testing::machine().bios().key_state(e.key, down);
        if (down) pc98::testing::machine().bios().key_stroke(e.key, e.shift, e.ctrl);
    }
    pc98::KeyEntry entry;
    while (pc98::testing::machine().bios().take_key(&entry)) {
    }
    for (int group = 0; group < 16; ++group) pc98::testing::machine().bios().group_state(group);
    pc98::testing::machine().bios().shift_byte();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh BIOS: its key buffer empty, no key held.
    fuzz::require(pc98::testing::power_on(pc98::testing::Part::Bios).empty(), "the BIOS powers on");

    TerminalDecoder pieces;
    auto now = TerminalDecoder::Clock::time_point{} + std::chrono::hours(1);
    const auto start = now;
    std::string all;
    std::vector<HostKeyEvent> events;
    bool gave_up = false;
    size_t i = 0;
    while (i < size) {
        size_t length = data[i++];
        size_t n = std::min(length, size - i);
        const char* bytes = reinterpret_cast<const char*>(data + i);
        i += n;
        int ms = i < size ? data[i++] : 0;
        pieces.feed(bytes, n, now);
        all.append(bytes, n);
        now += std::chrono::milliseconds(ms);
        TerminalDecoder::Clock::time_point deadline;
        bool was_waiting = pieces.waiting(&deadline);
        if (was_waiting && deadline <= now) gave_up = true;
        std::vector<HostKeyEvent> taken = pieces.take(now);
        fuzz::require(!(was_waiting && deadline <= now && pieces.waiting(nullptr)),
                      "an incomplete sequence is given up by its deadline");
        type_events(taken);
        events.insert(events.end(), taken.begin(), taken.end());
    }
    if (gave_up) return 0;

    TerminalDecoder whole;
    whole.feed(all.data(), all.size(), start);
    fuzz::require(whole.take(start) == events, "the same keys from the bytes in one piece");
    fuzz::require(whole.waiting(nullptr) == pieces.waiting(nullptr), "the same bytes left waiting");
    fuzz::require(
        whole.kitty_reply == pieces.kitty_reply && whole.kitty_flags == pieces.kitty_flags &&
            whole.device_reply == pieces.device_reply &&
            whole.device_sixel == pieces.device_sixel && whole.sixel_w == pieces.sixel_w &&
            whole.sixel_h == pieces.sixel_h && whole.release_seen == pieces.release_seen,
        "the same replies seen");
    fuzz::require(whole.machine_keys == pieces.machine_keys,
                  "the same presses of the machine's own keys");
    fuzz::require(!whole.device_sixel || whole.device_reply, "sixel only in device attributes");
    fuzz::require((whole.sixel_w > 0) == (whole.sixel_h > 0), "a sixel size of both or none");
    fuzz::require((whole.kitty_flags >= 0) == whole.kitty_reply, "flags only in the answer");
    // What is left is given up the same way.
    auto late = now + std::chrono::seconds(1);
    fuzz::require(whole.take(late) == pieces.take(late), "the same keys from the bytes left");
    return 0;
}
