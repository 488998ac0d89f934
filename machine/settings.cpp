// Parsing of the VELDRA_* and PC98_* environment variables, and of the file
// that keeps them for a user (machine.conf), which the environment overrides.
#include "machine/settings.h"

#include "machine/host/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc98 {

Settings& settings() {
    static Settings s = [] {
        Settings d;
        d.board_path = settings_default_board_path();
        return d;
    }();
    return s;
}

std::string settings_default_board_path() {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/veldra/board";
    return "/tmp/veldra-" + std::to_string(getuid()) + "/board";
}

namespace {

// A key script file and the settings file: at most 1 MiB each.
constexpr off_t kFileMax = 1 << 20;

// The variables, in the order they are read (see settings_variables).
constexpr SettingVariable kVariables[] = {
    {.name = "VELDRA_BOARD",
     .member = &Settings::board_present,
     .words = {{{"none", 0}}},
     .text = &Settings::board_path},
    {.name = "VELDRA_BASE", .member = &Settings::base, .number = SettingNumber{"", 0, 15}},
    {.name = "VELDRA_TIMING",
     .member = &Settings::timing,
     .words = {{{"instant", int(Timing::Instant)},
                {"retrace", int(Timing::Retrace)},
                {"auto", int(Timing::Auto)}}}},
    {.name = "VELDRA_FAULT",
     .member = &Settings::fault_busy,
     .words = {{{"busy", 1}, {"none", 0}}}},
    {.name = "PC98_EMS",
     .member = &Settings::ems,
     .words = {{{"4.0", int(EmsVersion::V40)},
                {"3.2", int(EmsVersion::V32)},
                {"none", int(EmsVersion::None)}}}},
    {.name = "PC98_EMS_PAGES",
     .member = &Settings::ems_pages,
     .number = SettingNumber{"", 0, 32767}},
    {.name = "PC98_EMS_FAULT",
     .member = &Settings::ems_map_after,
     .words = {{{"none", -1}}},
     .number = SettingNumber{"map-after:", 0, 1L << 30}},
    {.name = "PC98_KEYS",
     .member = &Settings::keys_scripted,
     .text = &Settings::keys,
     .file = "key script file"},
    {.name = "PC98_MONITOR",
     .member = &Settings::monitor,
     .words = {{{"auto", int(MonitorKind::Auto)},
                {"window", int(MonitorKind::Window)},
                {"terminal", int(MonitorKind::Terminal)},
                {"none", int(MonitorKind::None)}}}},
    {.name = "PC98_ASPECT",
     .member = &Settings::monitor_aspect_tall,
     .words = {{{"square", 0}, {"tall", 1}}}},
    {.name = "PC98_SCALE",
     .member = &Settings::monitor_scale_integer,
     .words = {{{"sharp", 0}, {"integer", 1}}}},
    {.name = "PC98_TRACE", .text = &Settings::trace_path},
    {.name = "PC98_NOTES", .member = &Settings::notes, .words = {{{"on", 1}, {"off", 0}}}},
    {.name = "PC98_TRACE_DETAIL",
     .member = &Settings::trace_detail,
     .words = {{{"all", 1}, {"none", 0}}}},
};

// A whole decimal number in [lo, hi], nothing else.
bool parse_number(const char* text, long lo, long hi, long& out) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

std::string bad(const char* name, const char* value, const char* expected) {
    return std::string(name) + ": bad value '" + settings_shown_value(value) + "' (expected " +
           expected + ")";
}

// A key script file or the settings file: a regular file of at most
// kFileMax bytes, read whole. It is opened without blocking (a FIFO would
// wait for a writer) and examined before it is read; a file that grows
// meanwhile is read no further than the limit. *missing, when given, is set
// instead of an error where no file of that name exists.
bool read_bounded_file(const char* path, std::string* text, std::string* error,
                       bool* missing = nullptr) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (missing && (errno == ENOENT || errno == ENOTDIR)) {
            *missing = true;
            return false;
        }
        *error = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        *error = std::string("cannot read: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
    } else if (st.st_size > kFileMax) {
        *error = "larger than 1 MiB";
    } else {
        text->clear();
        char buffer[4096];
        ok = true;
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = std::string("cannot read: ") + strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            text->append(buffer, static_cast<size_t>(n));
            if (text->size() > static_cast<size_t>(kFileMax)) {
                *error = "larger than 1 MiB";
                ok = false;
                break;
            }
        }
    }
    close(fd);
    return ok;
}

} // namespace

std::string settings_shown_value(std::string_view value) {
    constexpr size_t kShown = 60;
    bool cut = value.size() > kShown;
    if (cut) {
        size_t end = kShown;
        // Not inside a UTF-8 character: back to its first byte.
        while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
        value = value.substr(0, end);
    }
    std::string shown = host::printable(value);
    if (cut) shown += "...";
    return shown;
}

std::span<const SettingVariable> settings_variables() {
    return kVariables;
}

std::string settings_expected(const SettingVariable& variable) {
    std::vector<std::string> taken;
    if (const auto& n = variable.number)
        taken.push_back(*n->prefix ? std::string(n->prefix) + "N"
                                   : std::to_string(n->lo) + " to " + std::to_string(n->hi));
    for (const SettingWord& word : variable.words)
        if (word.text) taken.push_back(word.text);
    std::string expected;
    for (size_t i = 0; i < taken.size(); ++i) {
        if (i > 0) expected += i + 1 == taken.size() ? " or " : ", ";
        expected += taken[i];
    }
    return expected;
}

namespace {

void set_member(Settings& s, const SettingMember& member, long value) {
    std::visit(
        [&](auto m) {
            if constexpr (!std::is_same_v<decltype(m), std::monostate>)
                s.*m = static_cast<std::remove_reference_t<decltype(s.*m)>>(value);
        },
        member);
}

// One variable's value into r; the message when it is bad.
std::optional<std::string> take(Settings& r, const SettingVariable& variable, const char* v) {
    for (const SettingWord& word : variable.words) {
        if (word.text && strcmp(v, word.text) == 0) {
            set_member(r, variable.member, word.value);
            return std::nullopt;
        }
    }
    if (const auto& n = variable.number) {
        const size_t prefix = strlen(n->prefix);
        long number;
        if (strncmp(v, n->prefix, prefix) == 0 && parse_number(v + prefix, n->lo, n->hi, number)) {
            set_member(r, variable.member, number);
            return std::nullopt;
        }
    }
    if (!variable.text) return bad(variable.name, v, settings_expected(variable).c_str());
    set_member(r, variable.member, 1);
    std::string& text = r.*variable.text;
    if (variable.file && v[0] == '@') {
        std::string error;
        if (!read_bounded_file(v + 1, &text, &error))
            return std::string(variable.name) + ": " + variable.file + " '" +
                   settings_shown_value(v + 1) + "': " + error;
    } else {
        text = v;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> settings_parse(Settings& s,
                                          const std::function<const char*(const char*)>& lookup) {
    Settings r;
    r.board_path = settings_default_board_path();
    for (const SettingVariable& variable : kVariables) {
        // An empty value is the same as an unset variable.
        const char* v = lookup(variable.name);
        if (!v || !*v) continue;
        if (auto error = take(r, variable, v)) return error;
    }
    s = r;
    return std::nullopt;
}

std::string settings_file_path(const std::function<const char*(const char*)>& env) {
    // A relative XDG_CONFIG_HOME is not one (the base directory rules).
    const char* config = env("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/miravu/machine.conf";
    const char* home = env("HOME");
    if (home && *home) return std::string(home) + "/.config/miravu/machine.conf";
    return {};
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

struct FileValue {
    std::string value;
    int line = 0;
};

// The settings file's lines: NAME=value, blank lines and # comments; CR LF
// taken as LF; blanks around the name and the value dropped, and one pair
// of quotes around the whole value. A later line of a name counts. Returns
// the message for the first bad line, "PATH:LINE: ...".
std::optional<std::string> parse_settings_file(const std::string& path, std::string_view text,
                                               std::map<std::string, FileValue>* values) {
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = settings_shown_value(path) + ":" + std::to_string(number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return where + "not NAME=value: '" + settings_shown_value(line) + "'";
        std::string_view name = trimmed(line.substr(0, eq));
        std::string_view value = trimmed(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        bool known = false;
        for (const SettingVariable& variable : kVariables) known |= name == variable.name;
        if (!known)
            return where + "unknown setting '" + settings_shown_value(name) +
                   "' (the machine's settings are VELDRA_* and PC98_*, as in the environment)";
        (*values)[std::string(name)] = FileValue{std::string(value), number};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> settings_load(Settings& out,
                                         const std::function<const char*(const char*)>& env) {
    std::map<std::string, FileValue> file;
    const std::string path = settings_file_path(env);
    if (!path.empty()) {
        std::string text, error;
        bool missing = false;
        if (!read_bounded_file(path.c_str(), &text, &error, &missing)) {
            if (!missing) return settings_shown_value(path) + ": " + error;
        } else if (auto bad = parse_settings_file(path, text, &file)) {
            return bad;
        }
    }
    // The environment first; a variable unset or empty there is the file's.
    auto lookup = [&](const char* name) -> const char* {
        const char* v = env(name);
        if (v && *v) return v;
        auto it = file.find(name);
        return it == file.end() ? nullptr : it->second.value.c_str();
    };
    auto error = settings_parse(out, lookup);
    if (!error) return error;
    // A bad value from the file: its place in the file before the message.
    for (const auto& [name, value] : file) {
        const char* v = env(name.c_str());
        if (error->rfind(name + ":", 0) == 0 && !(v && *v))
            return settings_shown_value(path) + ":" + std::to_string(value.line) + ": " + *error;
    }
    return error;
}

} // namespace pc98
