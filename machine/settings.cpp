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

// The variables the machine reads, as the settings file may name them.
constexpr const char* kNames[] = {
    "VELDRA_BOARD",   "VELDRA_BASE",       "VELDRA_TIMING", "VELDRA_FAULT", "PC98_EMS",
    "PC98_EMS_PAGES", "PC98_EMS_FAULT",    "PC98_KEYS",     "PC98_MONITOR", "PC98_ASPECT",
    "PC98_TRACE",     "PC98_TRACE_DETAIL", "PC98_NOTES",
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

std::optional<std::string> settings_parse(Settings& s,
                                          const std::function<const char*(const char*)>& lookup) {
    // An empty value is the same as an unset variable.
    auto env = [&lookup](const char* name) -> const char* {
        const char* v = lookup(name);
        return v && *v ? v : nullptr;
    };
    Settings r;
    r.board_path = settings_default_board_path();
    if (const char* v = env("VELDRA_BOARD")) {
        if (strcmp(v, "none") == 0)
            r.board_present = false;
        else
            r.board_path = v;
    }
    if (const char* v = env("VELDRA_BASE")) {
        long n;
        if (!parse_number(v, 0, 15, n)) return bad("VELDRA_BASE", v, "0 to 15");
        r.base = static_cast<int>(n);
    }
    if (const char* v = env("VELDRA_TIMING")) {
        if (strcmp(v, "instant") == 0)
            r.timing = Timing::Instant;
        else if (strcmp(v, "retrace") == 0)
            r.timing = Timing::Retrace;
        else if (strcmp(v, "auto") == 0)
            r.timing = Timing::Auto;
        else
            return bad("VELDRA_TIMING", v, "instant, retrace or auto");
    }
    if (const char* v = env("VELDRA_FAULT")) {
        if (strcmp(v, "busy") == 0)
            r.fault_busy = true;
        else if (strcmp(v, "none") != 0)
            return bad("VELDRA_FAULT", v, "busy or none");
    }
    if (const char* v = env("PC98_EMS")) {
        if (strcmp(v, "4.0") == 0)
            r.ems = EmsVersion::V40;
        else if (strcmp(v, "3.2") == 0)
            r.ems = EmsVersion::V32;
        else if (strcmp(v, "none") == 0)
            r.ems = EmsVersion::None;
        else
            return bad("PC98_EMS", v, "4.0, 3.2 or none");
    }
    if (const char* v = env("PC98_EMS_PAGES")) {
        long n;
        if (!parse_number(v, 0, 32767, n)) return bad("PC98_EMS_PAGES", v, "0 to 32767");
        r.ems_pages = static_cast<int>(n);
    }
    if (const char* v = env("PC98_EMS_FAULT")) {
        long n;
        if (strncmp(v, "map-after:", 10) == 0 && parse_number(v + 10, 0, 1L << 30, n))
            r.ems_map_after = n;
        else if (strcmp(v, "none") != 0)
            return bad("PC98_EMS_FAULT", v, "map-after:N or none");
    }
    if (const char* v = env("PC98_KEYS")) {
        r.keys_scripted = true;
        if (v[0] == '@') {
            std::string error;
            if (!read_bounded_file(v + 1, &r.keys, &error))
                return "PC98_KEYS: key script file '" + settings_shown_value(v + 1) + "': " + error;
        } else {
            r.keys = v;
        }
    }
    if (const char* v = env("PC98_MONITOR")) {
        if (strcmp(v, "auto") == 0)
            r.monitor = MonitorKind::Auto;
        else if (strcmp(v, "window") == 0)
            r.monitor = MonitorKind::Window;
        else if (strcmp(v, "terminal") == 0)
            r.monitor = MonitorKind::Terminal;
        else if (strcmp(v, "none") == 0)
            r.monitor = MonitorKind::None;
        else
            return bad("PC98_MONITOR", v, "auto, window, terminal or none");
    }
    if (const char* v = env("PC98_ASPECT")) {
        if (strcmp(v, "square") == 0)
            r.monitor_aspect_tall = false;
        else if (strcmp(v, "tall") == 0)
            r.monitor_aspect_tall = true;
        else
            return bad("PC98_ASPECT", v, "square or tall");
    }
    if (const char* v = env("PC98_SCALE")) {
        if (strcmp(v, "sharp") == 0)
            r.monitor_scale_integer = false;
        else if (strcmp(v, "integer") == 0)
            r.monitor_scale_integer = true;
        else
            return bad("PC98_SCALE", v, "sharp or integer");
    }
    if (const char* v = env("PC98_TRACE")) {
        r.trace_path = v;
    }
    if (const char* v = env("PC98_NOTES")) {
        if (strcmp(v, "on") == 0)
            r.notes = true;
        else if (strcmp(v, "off") == 0)
            r.notes = false;
        else
            return bad("PC98_NOTES", v, "on or off");
    }
    if (const char* v = env("PC98_TRACE_DETAIL")) {
        if (strcmp(v, "all") == 0)
            r.trace_detail = true;
        else if (strcmp(v, "none") != 0 && *v)
            return bad("PC98_TRACE_DETAIL", v, "all or none");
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
        for (const char* n : kNames) known |= name == n;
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
