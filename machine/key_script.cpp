// The key script's text read token by token, separated by white space.
#include "machine/key_script.h"

#include "machine/settings.h"

#include <cctype>

namespace pc98 {

namespace {

using Token = KeyToken;

// Only digits pass, so a sign or an empty string is refused and *out is left as it was, which
// keeps parse_key's hold at -1. Nine digits at most give 999999999, which fits a 32-bit long.
bool whole_number(const std::string& s, long* out) {
    if (s.empty() || s.size() > 9) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

bool parse_key(std::string t, Token* out) {
    for (;;) {
        // Prefixes come off in either order. The size test wants something after the plus: CTRL++
        // leaves + as the key, while a bare CTRL+ is not stripped.
        if (t.size() > 6 && t.compare(0, 6, "SHIFT+") == 0) {
            out->shift = true;
            t.erase(0, 6);
        } else if (t.size() > 5 && t.compare(0, 5, "CTRL+") == 0) {
            out->ctrl = true;
            t.erase(0, 5);
        } else {
            break;
        }
    }
    long hold = -1;
    size_t star = t.rfind('*');
    // The last star counts, and only past the first character with a number after it: **3 is the
    // star held for 3 reads, and a lone * stays a key.
    if (star != std::string::npos && star > 0 && whole_number(t.substr(star + 1), &hold))
        t.erase(star);
    if (pc_key_by_name(t, &out->key)) {
    } else if (t.size() == 1) {
        bool shift = false;
        if (!pc_key_for_character(t[0], &out->key, &shift)) return false;
        out->shift = out->shift || shift;
    } else {
        return false;
    }
    bool cursor = out->key == PcKey::Up || out->key == PcKey::Down || out->key == PcKey::Left ||
                  out->key == PcKey::Right;
    // An explicit *0 wins over the cursor keys' default of 1, which lets a key-sense read see them
    // down.
    out->hold = hold >= 0 ? hold : cursor ? 1 : 0;
    return true;
}

} // namespace

std::optional<std::string> key_script_parse(const std::string& text,
                                            std::vector<KeyToken>& tokens) {
    long early = -1;
    size_t i = 0;
    while (i < text.size()) {
        if (isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string t = text.substr(i, end - i);
        i = end;
        Token tok;
        long n = 0;
        // The count is kept across actions until the next key: in "~5 wait:10 a" the a gets early
        // 5. Another ~N before that key replaces it.
        if (t.size() > 1 && t[0] == '~' && whole_number(t.substr(1), &n)) {
            early = n;
            continue;
        }
        if (t.compare(0, 5, "snap:") == 0 && t.size() > 5) {
            tok.kind = Token::Snap;
            tok.path = t.substr(5);
        } else if (t.compare(0, 7, "status:") == 0 && t.size() > 7) {
            tok.kind = Token::Status;
            tok.path = t.substr(7);
        } else if (t.compare(0, 5, "wait:") == 0 && whole_number(t.substr(5), &n)) {
            tok.kind = Token::Wait;
            tok.ms = n;
        } else if (t == "break") {
            tok.kind = Token::Break;
        } else if (parse_key(t, &tok)) {
            tok.early = early;
            early = -1;
        } else {
            // Tokens read before the unknown one stay appended.
            return "PC98_KEYS: unknown key script token '" + settings_shown_value(t) + "'";
        }
        tokens.push_back(tok);
    }
    return std::nullopt;
}

} // namespace pc98
