// The PC-98 text console on the host: the program's output bytes reach the
// host's standard output, Shift-JIS converted to UTF-8 where the host reads
// UTF-8, and the PC-98 console sequences (cursor, function-key line, clear
// screen) turned into their host terminal equivalents (host/terminal.h) when
// standard output is a terminal. There the text screen is the terminal's
// alternate screen from the program's first clear on, and the normal screen
// comes back at the end with the text written after the last clear. Left out:
// the text screen's own cells (attributes, positioning, the function-key
// line's contents); the host terminal is the screen.
#include "machine/console.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <langinfo.h>

namespace pc98 {
namespace {

bool is_utf8_codeset(const char* codeset) {
    return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
}

} // namespace

ConsoleHost console_host_for(const std::function<const char*(const char*)>& env, bool terminal) {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = env(variable);
        if (v && *v) {
            name = v;
            break;
        }
    }
    bool c_locale = !name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
    bool utf8 = false;
    if (!c_locale) {
        locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
        if (loc) {
            utf8 = is_utf8_codeset(nl_langinfo_l(CODESET, loc));
            freelocale(loc);
        } else {
            c_locale = true; // an unknown locale falls back to C
        }
    }
    ConsoleHost h;
    h.utf8_locale = utf8;
    h.to_utf8 = utf8 || (c_locale && terminal);
    h.terminal = terminal;
    return h;
}

ConsoleHost console_host_of_process() {
    return console_host_for([](const char* n) { return getenv(n); }, host::is_terminal(1));
}

Console::Console() : host_(console_host_of_process()) {}

// What the cursor needs at the end, kept ready for a signal that ends the
// process.
void Console::set_cursor_hidden(bool hidden) {
    cursor_hidden_ = hidden;
    host::cursor_hidden(host_.fd, hidden);
}

void Console::configure(const ConsoleHost& h) {
    host_ = h;
    held_.clear();
    host::text_forget();
    set_cursor_hidden(false);
}

void Console::write(const void* bytes, size_t n) {
    if (beep_)
        for (size_t bells = std::count(static_cast<const char*>(bytes),
                                       static_cast<const char*>(bytes) + n, '\a');
             bells > 0; --bells)
            beep_();
    const ConsoleHost& h = host_;
    std::string data = held_;
    data.append(static_cast<const char*>(bytes), n);
    held_.clear();
    if (!h.to_utf8 && !h.terminal) {
        host::write_all(h.fd, data);
        return;
    }
    std::string out, text;
    auto flush_text = [&] {
        out += h.to_utf8 ? host::sjis_to_utf8(text) : text;
        text.clear();
    };
    std::string_view rest = data;
    while (!rest.empty()) {
        auto c = static_cast<unsigned char>(rest[0]);
        if (h.terminal && c == 0x1B) {
            bool partial;
            if (const host::ConsoleSequence* s = host::match_console_sequence(rest, &partial)) {
                flush_text();
                if (s->clear) {
                    // What came before goes to the text screen it was for.
                    put(out);
                    out.clear();
                    host::text_clear(h.fd);
                    rest.remove_prefix(s->pc98.size());
                    continue;
                }
                out += s->host;
                if (s->cursor >= 0) set_cursor_hidden(s->cursor == 1);
                rest.remove_prefix(s->pc98.size());
                continue;
            }
            if (partial) {
                held_ = std::string(rest);
                break;
            }
        } else if (h.to_utf8 && sjis_lead(c)) {
            if (rest.size() == 1) {
                held_.assign(1, rest[0]);
                break;
            }
            if (sjis_trail(static_cast<unsigned char>(rest[1]))) {
                text += rest.substr(0, 2);
                rest.remove_prefix(2);
                continue;
            }
        }
        text += rest[0];
        rest.remove_prefix(1);
    }
    flush_text();
    put(out);
}

void Console::put(std::string_view bytes) {
    if (host_.terminal)
        host::text_write(host_.fd, bytes);
    else
        host::write_all(host_.fd, bytes);
}

void Console::flush() {
    if (held_.empty()) return;
    put(held_);
    held_.clear();
}

void Console::finish() {
    flush();
    // The normal screen back, with the text written after the last clear.
    if (host_.terminal) host::text_give_back();
    if (cursor_hidden_ && host_.terminal) host::write_all(host_.fd, "\x1b[?25h");
    set_cursor_hidden(false);
}

} // namespace pc98
