// The host terminal's byte stream as PC-98 keys: the decoder of what a
// terminal sends when its keys are typed (characters, the cursor and editing
// keys' sequences, the kitty keyboard protocol's key events). It reads bytes
// given to it and knows nothing of where they come from (machine/keyboard.h
// reads the terminal); the codes of the keys without a character it looks up
// in the host's key table (machine/host_keys.h). Left out: mouse reports,
// text beyond ASCII (ignored).
#pragma once
#include "machine/host/terminal.h"
#include "machine/host_keys.h"
#include "machine/pc_keys.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pc98 {

// A key as the host reports it: pressed, repeated while held, released,
// with the state of SHIFT and CTRL.
struct HostKeyEvent {
    enum Type : uint8_t { Press, Repeat, Release };
    Type type = Press;
    PcKey key = PcKey::Esc;
    bool shift = false;
    bool ctrl = false;
    bool operator==(const HostKeyEvent&) const = default;
};

// Decodes what a terminal sends: characters, CSI and SS3 sequences of the
// cursor and editing keys (xterm, rxvt, the Linux console) with modifiers,
// the kitty keyboard protocol's key events, and the terminal's replies to
// the machine's questions (the protocol's flags, the device attributes, the
// sixel image's size), which are not keys. A lone ESC becomes the ESC key
// once ESCAPE_DELAY has passed without the rest of a sequence.
class TerminalDecoder {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds ESCAPE_DELAY{50};
    // Longer than any key's sequence or any answer of a terminal's: a
    // sequence still open after this many bytes is dropped whole, to its end.
    static constexpr size_t kLongestSequence = 1024;

    void feed(const char* bytes, size_t n, Clock::time_point now);
    // The events complete by now.
    std::vector<HostKeyEvent> take(Clock::time_point now);
    // When an incomplete sequence waits: the time by which it is given up.
    bool waiting(Clock::time_point* deadline) const;

    bool kitty_reply = false;     // CSI ? flags u
    int kitty_flags = -1;         // the flags of the last such reply
    bool device_reply = false;    // CSI ? class ; features c (primary device attributes)
    bool device_sixel = false;    // ... with 4, sixel graphics, among the features
    int sixel_w = 0, sixel_h = 0; // CSI ? 2 ; 0 ; w ; h S: the sixel image's size
    bool release_seen = false;    // a key event of the kitty protocol's releases
    // What the answers said of the terminal's graphics.
    host::TerminalReplies replies() const { return {device_sixel, sixel_w, sixel_h}; }
    // The questions that follow the first answers (the device attributes',
    // with the protocol's flags where they were asked): the flags read back
    // once the machine has pushed its own, the sixel image's size where the
    // attributes name sixel graphics (a terminal without them is not asked:
    // an old one may take the question for a scroll), ended by the device
    // attributes again. Nothing when neither is wanted or the terminal did
    // not answer; else the answers are made ready for the new ones.
    std::string follow_up(bool flags_pushed);
    // The machine's own keys pressed (F12, Print Screen through the kitty
    // protocol, Ctrl+F5: machine/host_keys.h), not yet taken.
    std::vector<MachineKey> machine_keys;

  private:
    size_t parse(size_t at, bool give_up);
    void key(PcKey key, HostKeyEvent::Type type, bool shift, bool ctrl);
    void character(uint8_t c);
    void csi(const std::string& body, char final);
    void ss3(const std::string& body, char final);

    std::string pending_;
    Clock::time_point since_;
    // The rest of a sequence too long to be one is being dropped: its
    // parameter and intermediate bytes and its final byte.
    bool dropping_ = false;
    std::vector<HostKeyEvent> out_;
};

} // namespace pc98
