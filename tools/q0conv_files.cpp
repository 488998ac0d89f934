// The files q0conv reads and writes, and how their names and numbers show.
#include "tools/q0conv_files.h"

#include "tools/q0conv_run.h"

#include <csignal>
#include <cstdio>

namespace q0conv {

// Bytes from 0x80 up pass through unchanged, so UTF-8 names stay readable; a newline becomes \x0a.
std::string shown(std::string_view s) {
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            // Holds the backslash, the x, two hex digits and the closing NUL.
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            r += esc;
        } else {
            r += char(c);
        }
    }
    return r;
}

std::string shown(const std::string& s) {
    return shown(std::string_view(s));
}

std::string shown(const char* s) {
    return shown(std::string_view(s));
}

std::string shown(const fs::path& p) {
    return shown(std::string_view(p.native()));
}

[[noreturn]] void fail(const fs::path& file, const std::string& what) {
    throw Failure{shown(file) + ": " + what};
}

bool plain_word(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Takes digits only, so a sign or a space gives NotANumber; *value is written only on Ok.
Number parse_number(std::string_view s, int64_t lo, int64_t hi, int64_t* value) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return Number::NotANumber;
    int64_t v = 0;
    bool over = false;
    for (char c : s) {
        // Tests before multiplying, so v cannot overflow: with hi 255, "256" reaches v = 25 and 25
        // > (255 - 6) / 10 = 24.
        if (v > (hi - (c - '0')) / 10) over = true;
        if (!over) v = v * 10 + (c - '0');
    }
    // v > hi still matters when hi is below 9: with hi 5, "9" passes the loop's test because -4 /
    // 10 is 0.
    if (over || v < lo || v > hi) return Number::OutOfRange;
    *value = v;
    return Number::Ok;
}

std::string out_of_range(std::string_view number, int64_t lo, int64_t hi) {
    return shown(number) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
           ")";
}

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino};
    // Only ENOENT means no file; any other error throws.
    if (errno == ENOENT) return std::nullopt;
    fail(path, std::string("cannot be examined: ") + strerror(errno));
}

namespace {

void on_fatal_signal(int sig) {
    for (auto& slot : temporaries)
        if (char* name = slot.load()) unlink(name);
    // The default action is restored and the signal unblocked, since it is blocked while its
    // handler runs; raise then ends the process by that signal, as its parent expects to see.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

} // namespace

void remove_temporaries_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal ignored from the start, as under nohup, stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace q0conv
