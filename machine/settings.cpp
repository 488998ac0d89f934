// Parsing of the VELDRA_* and PC98_* environment variables.
#include "machine/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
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
    return std::string(name) + ": bad value '" + value + "' (expected " + expected + ")";
}

} // namespace

std::optional<std::string> settings_parse(Settings& s,
                                          const std::function<const char*(const char*)>& env) {
    Settings r;
    r.board_path = settings_default_board_path();
    if (const char* v = env("VELDRA_BOARD")) {
        if (!*v) return bad("VELDRA_BOARD", v, "a path or none");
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
        else if (strcmp(v, "none") != 0 && *v)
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
        else if (strcmp(v, "none") != 0 && *v)
            return bad("PC98_EMS_FAULT", v, "map-after:N or none");
    }
    if (const char* v = env("PC98_KEYS")) {
        r.keys_scripted = true;
        if (v[0] == '@') {
            // Read whole; a file that opens but cannot be read (a directory)
            // is as unreadable as a missing one.
            FILE* in = fopen(v + 1, "rb");
            std::string text;
            bool failed = !in;
            if (in) {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
                failed = ferror(in) != 0;
                int saved = errno;
                fclose(in);
                errno = saved;
            }
            if (failed)
                return std::string("PC98_KEYS: cannot read key script file '") + (v + 1) +
                       "': " + strerror(errno);
            r.keys = text;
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
    if (const char* v = env("PC98_TRACE")) {
        if (!*v) return bad("PC98_TRACE", v, "a file path");
        r.trace_path = v;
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

} // namespace pc98
