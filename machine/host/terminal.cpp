// The host terminal: writing, its modes and screens, and giving them back.
#include "machine/host/terminal.h"

#include "machine/host/clock.h"
#include "machine/host/signals.h"

#include <cerrno>
#include <string>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace pc98::host {

namespace {
constexpr ConsoleSequence console_sequences[] = {
    {"\x1b[>5h", "\x1b[?25l", 1},         // cursor off
    {"\x1b[>5l", "\x1b[?25h", 0},         // cursor on
    {"\x1b[>1h", "", -1},                 // function-key line off: the host has none
    {"\x1b[>1l", "", -1},                 // function-key line on
    {"\x1b*", "\x1b[H\x1b[2J", -1, true}, // clear the screen, cursor home
};
} // namespace

const ConsoleSequence* match_console_sequence(std::string_view p, bool* partial) {
    *partial = false;
    for (const ConsoleSequence& s : console_sequences) {
        if (p.substr(0, s.pc98.size()) == s.pc98) return &s;
        if (p.size() < s.pc98.size() && s.pc98.substr(0, p.size()) == p) *partial = true;
    }
    return nullptr;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(w));
    }
}

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

TerminalSize terminal_size(int fd) {
    TerminalSize size;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.cols = ws.ws_col;
        size.rows = ws.ws_row;
        if (ws.ws_xpixel >= ws.ws_col && ws.ws_ypixel >= ws.ws_row) {
            size.cell_w = ws.ws_xpixel / ws.ws_col;
            size.cell_h = ws.ws_ypixel / ws.ws_row;
        }
    }
    return size;
}

namespace {

struct Keys {
    int fd = -1;
    termios saved{};
};
Keys keys;

// The cursor as the program left it: hidden on fd, or not.
struct Cursor {
    int fd = -1;
    bool hidden = false;
};
Cursor cursor;

// Modes the keyboard put on the terminal's normal screen, which the alternate
// screen needs too (a terminal keeps some per screen).
std::string modes_enter, modes_leave;

struct Screen {
    int fd = -1;
    bool on = false;      // the alternate screen is taken
    bool picture = false; // it shows the monitor's picture
    bool text = false;    // the program's text screen is on it (from its first clear)
    std::string kept;     // the text screen's text since the last clear
    std::string held;     // text waiting under a picture while the text screen is the normal one
    std::string messages; // the machine's messages to the terminal meanwhile, for the normal screen
    int messages_fd = -1;
    std::string graphics_end; // what the picture's graphics need ended with
};
Screen screen;

const char kEnter[] = "\x1b[?1049h\x1b[2J"; // alternate screen on, cleared
const char kLeave[] = "\x1b[0m\x1b[?1049l";
const char kClear[] = "\x1b[H\x1b[2J";

// What ends the picture's graphics comes first: a break can make the
// terminal driver drop queued output in the middle of an image's string,
// which would swallow what follows up to a string terminator.
std::string leave_sequence() {
    return screen.graphics_end + modes_leave + kLeave;
}

// What gives the alternate screen back, kept ready for a signal.
void screen_arm() {
    terminal_part_set(TerminalPart::Screen, screen.fd, leave_sequence());
}

// The alternate screen taken at fd, cleared, with the keyboard's modes.
void screen_take(int fd) {
    screen.fd = fd;
    // Kept ready before the screen is taken.
    screen_arm();
    screen.on = true;
    write_all(fd, kEnter + modes_enter);
}

// The alternate screen and everything on it given back (the normal screen
// shows).
void screen_drop() {
    terminal_part_forget(TerminalPart::Screen);
    screen.on = screen.picture = false;
    screen.graphics_end.clear();
}

// The text screen drawn afresh on the alternate screen.
void text_redraw() {
    write_all(screen.fd, std::string("\x1b[0m") + kClear + screen.kept);
}

// Text added to the text screen's: beeps are not kept (they sound once);
// past kTerminalTextKept the oldest lines go.
void text_keep(std::string_view bytes) {
    for (char c : bytes)
        if (c != '\a') screen.kept += c;
    if (screen.kept.size() > kTerminalTextKept) {
        size_t cut = screen.kept.size() - kTerminalTextKept;
        const size_t line = screen.kept.find('\n', cut);
        if (line != std::string::npos) {
            cut = line + 1;
        } else {
            while (cut < screen.kept.size() && (screen.kept[cut] & 0xC0) == 0x80) ++cut;
        }
        screen.kept.erase(0, cut);
    }
    terminal_text_keep(screen.kept);
}

} // namespace

// --- Keys ---------------------------------------------------------------------

namespace {
// The keyboard's raw mode made from the terminal's own: signals (Ctrl-C,
// and the terminal's suspend key, Ctrl-Z) stay.
void set_raw(int fd, const termios& mode) {
    termios raw = mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN); // ISIG stays
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
}
} // namespace

bool keys_open(int fd) {
    termios mode{};
    if (fd < 0 || tcgetattr(fd, &mode) != 0) return false;
    keys.fd = fd;
    keys.saved = mode;
    set_raw(fd, mode);
    terminal_part_set(TerminalPart::Keys, fd, "", &keys.saved);
    return true;
}

void keys_query(std::string_view questions, const std::function<void(const char*, size_t)>& feed,
                const std::function<bool()>& answered) {
    if (keys.fd < 0) return;
    write_all(keys.fd, questions);
    const uint64_t until = now_ns() + 200'000'000;
    while (!answered()) {
        const uint64_t now = now_ns();
        if (now >= until) break;
        pollfd p{keys.fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>((until - now + 999'999) / 1'000'000));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[256];
        ssize_t n = read(keys.fd, buffer, sizeof buffer);
        if (n <= 0) break;
        feed(buffer, static_cast<size_t>(n));
    }
}

namespace {
TerminalReplies replies;
} // namespace

void keys_set_replies(const TerminalReplies& r) {
    replies = r;
}

const TerminalReplies& keys_replies() {
    return replies;
}

void keys_kitty_on() {
    if (keys.fd < 0) return;
    // 1: disambiguate, 2: report press/repeat/release, 8: all keys as events
    write_all(keys.fd, "\x1b[>11u");
    // The terminal keeps these flags per screen: the alternate screen gets
    // them again while it shows.
    modes_enter = "\x1b[>11u";
    modes_leave = "\x1b[<u";
    terminal_part_set(TerminalPart::Keys, keys.fd, "\x1b[<u", &keys.saved);
}

ssize_t keys_read(char* buffer, size_t size) {
    for (;;) {
        pollfd p{keys.fd, POLLIN, 0};
        if (keys.fd < 0 || poll(&p, 1, 0) <= 0) return 0;
        ssize_t n = read(keys.fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n <= 0 ? -1 : n;
    }
}

void keys_close() {
    terminal_part_give_back(TerminalPart::Keys);
    keys.fd = -1;
    modes_enter.clear();
    modes_leave.clear();
}

// --- The alternate screen -------------------------------------------------------

void text_clear(int fd) {
    StopsHeld held;
    // A job continued takes its screen again before it writes there.
    take_again();
    const bool taken = !screen.on;
    if (taken) screen_take(fd); // cleared as it is taken
    screen.text = true;
    screen.kept.clear();
    terminal_text_keep({});
    if (!screen.picture) write_all(fd, taken ? "\x1b[H" : kClear);
}

void text_write(int fd, std::string_view bytes) {
    if (!screen.on) {
        write_all(fd, bytes);
        return;
    }
    // On the alternate screen the text is whole there or not at all: a stop
    // never cuts it so that its rest lands on the normal screen.
    StopsHeld held;
    take_again();
    if (screen_hold_text(bytes)) return;
    write_all(fd, bytes);
    if (screen.text) text_keep(bytes);
}

void text_give_back() {
    StopsHeld held;
    take_again();
    if (screen.on) write_all(screen.fd, leave_sequence());
    const int fd = screen.fd;
    const bool text = screen.text;
    screen_drop();
    write_all(fd, screen.held);
    if (text) write_all(fd, screen.kept);
    write_all(screen.messages_fd, screen.messages);
    screen.messages.clear();
    text_forget();
}

void text_message(int fd, std::string_view line) {
    write_all(fd, line);
    struct stat message {
    }, shown{};
    if (!screen.on || fstat(fd, &message) != 0 || fstat(screen.fd, &shown) != 0 ||
        !S_ISCHR(message.st_mode) || message.st_rdev != shown.st_rdev)
        return;
    screen.messages_fd = fd;
    if (screen.messages.size() < kTerminalTextKept) screen.messages += line;
}

void text_forget() {
    screen.text = false;
    screen.kept.clear();
    screen.held.clear();
    terminal_text_keep({});
    if (screen.on && !screen.picture) screen_drop();
}

void screen_enter(int fd, std::string_view graphics_end) {
    StopsHeld held;
    take_again();
    if (screen.picture) return;
    screen.graphics_end = graphics_end;
    screen.picture = true;
    if (!screen.on) {
        screen_take(fd);
        return;
    }
    // Over the text screen.
    screen_arm();
    write_all(screen.fd, "\x1b[2J");
}

void screen_leave() {
    StopsHeld held;
    take_again();
    if (!screen.picture) return;
    screen.picture = false;
    if (screen.text) {
        // The text screen under the picture shows again.
        write_all(screen.fd, screen.graphics_end);
        screen.graphics_end.clear();
        screen_arm();
        text_redraw();
        return;
    }
    write_all(screen.fd, leave_sequence());
    screen_drop();
    write_all(screen.fd, screen.held);
    screen.held.clear();
}

bool screen_shown() {
    return screen.picture;
}

void screen_write(std::string_view bytes) {
    if (!terminal_write_begin()) return;
    while (!bytes.empty()) {
        // A stop gives the normal screen back: the rest of the picture is not
        // for it (it is drawn afresh once the job goes on), nor is a picture
        // made while the stop came.
        StopsHeld held;
        if (!screen.picture || !terminal_part_armed(TerminalPart::Screen)) break;
        std::string_view piece = bytes.substr(0, 4096);
        write_all(screen.fd, piece);
        bytes.remove_prefix(piece.size());
    }
    terminal_write_end();
}

bool screen_hold_text(std::string_view rest) {
    if (!screen.picture) return false;
    // Beeps and the cursor's on and off act at once; the rest waits.
    static const std::string_view at_once[] = {"\a", "\x1b[?25l", "\x1b[?25h"};
    std::string waiting;
    while (!rest.empty()) {
        bool passed = false;
        for (std::string_view seq : at_once) {
            if (rest.substr(0, seq.size()) == seq) {
                write_all(screen.fd, seq);
                rest.remove_prefix(seq.size());
                passed = true;
                break;
            }
        }
        if (!passed) {
            waiting += rest[0];
            rest.remove_prefix(1);
        }
    }
    if (screen.text)
        text_keep(waiting);
    else
        screen.held += waiting;
    return true;
}

void cursor_hidden(int fd, bool hidden) {
    cursor = {fd, hidden};
    if (hidden)
        terminal_part_set(TerminalPart::Cursor, fd, "\x1b[?25h");
    else
        terminal_part_forget(TerminalPart::Cursor);
}

void give_back() {
    text_give_back();
    terminal_give_back();
    keys.fd = -1;
    cursor = {};
}

bool take_again() {
    if (!take_continued()) return false;
    StopsHeld held;
    if (keys.fd >= 0) {
        set_raw(keys.fd, keys.saved);
        if (!modes_enter.empty()) write_all(keys.fd, modes_enter);
        terminal_part_set(TerminalPart::Keys, keys.fd, modes_leave, &keys.saved);
    }
    if (cursor.hidden) {
        write_all(cursor.fd, "\x1b[?25l");
        terminal_part_set(TerminalPart::Cursor, cursor.fd, "\x1b[?25h");
    }
    // The normal screen shows. The text screen takes the alternate screen
    // again with its text; the monitor takes it again for its picture and
    // draws it afresh.
    if (screen.on) {
        const int fd = screen.fd;
        const bool text = screen.text;
        screen_drop();
        if (text) {
            screen_take(fd);
            text_redraw();
        }
    }
    return true;
}

} // namespace pc98::host
