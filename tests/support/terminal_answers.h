// A terminal's answers to the machine's questions, as a test's terminal
// gives them: each round of questions ends with the device attributes'
// (ESC [c). A terminal that speaks the kitty keyboard protocol answers the
// query of its flags (ESC [?u) in the round as they stand at that point, 11 once the machine has
// pushed its own (ESC [>11u) and 0 before that or once they are popped
// (ESC [<u), as kitty does; every terminal then answers as a VT220 without
// sixel graphics.
#pragma once
#include <string>

namespace test_support {

// The answers to the rounds of questions in out from *asked on; *asked
// moves past them.
inline std::string terminal_answers(const std::string& out, size_t* asked, bool kitty) {
    std::string answers;
    for (size_t q; (q = out.find("\x1b[c", *asked)) != std::string::npos; *asked = q + 3) {
        if (kitty && out.find("\x1b[?u", *asked) < q) {
            const size_t pushed = out.rfind("\x1b[>11u", q), popped = out.rfind("\x1b[<u", q);
            const bool on =
                pushed != std::string::npos && (popped == std::string::npos || popped < pushed);
            answers += on ? "\x1b[?11u" : "\x1b[?0u";
        }
        answers += "\x1b[?62c";
    }
    return answers;
}

} // namespace test_support
