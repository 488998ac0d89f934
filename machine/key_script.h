// The key script (PC98_KEYS) read into its tokens: keys by name or by the
// character they type, with SHIFT+/CTRL+ and a hold (*N), ~N for a key that
// comes early, and the actions snap:FILE, status:FILE, wait:MS and break.
// What the tokens do when typed is the keyboard's (machine/keyboard.h).
#pragma once
#include "machine/pc_keys.h"

#include <optional>
#include <string>
#include <vector>

namespace pc98 {

// One token of a key script: a key to type (with its shift keys, how long
// it is held, how early it may come), or an action before the next key.
struct KeyToken {
    enum Kind { Key, Snap, Status, Wait, Break } kind = Key;
    PcKey key = PcKey::Esc;
    bool shift = false, ctrl = false;
    long hold = 0;   // key-sense reads the key stays down after its stroke
    long early = -1; // ~N: tests without a key after which it comes early
    std::string path;
    long ms = 0;
};

// The tokens of a script's text appended to tokens: nothing, or the message
// naming its first unknown token.
std::optional<std::string> key_script_parse(const std::string& text, std::vector<KeyToken>& tokens);

} // namespace pc98
