// libFuzzer target: arbitrary text as a key script (PC98_KEYS). A script is
// good exactly when each of its tokens is good on its own, and a bad one is
// reported under the variable's name.
#include "fuzz/fuzz_support.h"
#include "machine/keyboard.h"
#include "machine/testing.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto error = pc98::Keyboard::check_script(text);
    if (error) fuzz::require(error->rfind("PC98_KEYS: ", 0) == 0, "the message names PC98_KEYS");

    bool all_good = true;
    size_t i = 0;
    while (i < text.size()) {
        if (isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (pc98::Keyboard::check_script(text.substr(i, end - i))) all_good = false;
        i = end;
    }
    fuzz::require(all_good == !error, "a script is good when every token is");
    return 0;
}
