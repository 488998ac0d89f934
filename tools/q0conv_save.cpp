// The --save-options, checked before libvips takes them: each NAME=VALUE
// (or NAME alone, a switch turned on) against the saver's own argument of
// that name, its numbers whole and in the argument's range, its switches
// and choices among their values; a colour profile (profile=FILE) a regular,
// readable file holding one. A name the saver does not take is libvips's to
// refuse, as q0conv tries the options on a pixel before any picture is read.
#include "tools/q0conv_save.h"

#include <vips/vips.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace q0conv {

namespace {

// libvips's own profiles, by their names in any case.
bool built_in_profile(const std::string& name) {
    for (const char* p : {"none", "srgb", "cmyk", "p3"})
        if (strcasecmp(name.c_str(), p) == 0) return true;
    return false;
}

// The largest colour profile taken: libvips reads it whole.
constexpr uint64_t kMaxProfile = 16 << 20;

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The profile's file, opened as an input is (never waiting on a FIFO,
// refused unless a regular file), holding an ICC profile: its header of 128
// bytes with its signature "acsp", and as many bytes as the header says.
// Its descriptor; a failure names the file.
int open_profile(const std::string& name) {
    Input in(name);
    unsigned char head[128];
    if (in.size() > kMaxProfile) fail(name, "larger than a colour profile q0conv takes (16 MiB)");
    if (in.size() < sizeof head || pread(in.fd(), head, sizeof head, 0) != ssize_t(sizeof head) ||
        memcmp(head + 36, "acsp", 4) != 0 || be32(head) < sizeof head || be32(head) > in.size())
        fail(name, "not a colour profile (an ICC profile)");
    int fd = dup(in.fd());
    if (fd < 0) fail(name, std::string("cannot be read: ") + strerror(errno));
    return fd;
}

std::string number_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// What is wrong with the value of the argument, if anything.
std::string bad_value(GParamSpec* argument, const std::string& value) {
    const GType type = G_PARAM_SPEC_VALUE_TYPE(argument);
    if (type == G_TYPE_BOOLEAN) {
        for (const char* v : {"", "true", "false", "yes", "no", "on", "off", "1", "0"})
            if (strcasecmp(value.c_str(), v) == 0) return "";
        return "takes true or false";
    }
    if (G_IS_PARAM_SPEC_ENUM(argument)) {
        GEnumClass* e = G_PARAM_SPEC_ENUM(argument)->enum_class;
        if (g_enum_get_value_by_nick(e, value.c_str()) ||
            g_enum_get_value_by_name(e, value.c_str()))
            return "";
        std::string names;
        for (guint i = 0; i < e->n_values; ++i)
            if (strcmp(e->values[i].value_nick, "last") != 0)
                names += (names.empty() ? "" : ", ") + std::string(e->values[i].value_nick);
        return "takes one of " + names;
    }
    int64_t lo = 0, hi = 0;
    if (G_IS_PARAM_SPEC_INT(argument)) {
        lo = G_PARAM_SPEC_INT(argument)->minimum, hi = G_PARAM_SPEC_INT(argument)->maximum;
    } else if (G_IS_PARAM_SPEC_UINT(argument)) {
        lo = G_PARAM_SPEC_UINT(argument)->minimum, hi = G_PARAM_SPEC_UINT(argument)->maximum;
    } else if (G_IS_PARAM_SPEC_DOUBLE(argument)) {
        const double dlo = G_PARAM_SPEC_DOUBLE(argument)->minimum;
        const double dhi = G_PARAM_SPEC_DOUBLE(argument)->maximum;
        char* end = nullptr;
        errno = 0;
        const double v = value.empty() ? NAN : strtod(value.c_str(), &end);
        if (!std::isfinite(v) || errno || *end) return "takes a number, not '" + shown(value) + "'";
        if (v < dlo || v > dhi)
            return shown(value) + " is out of range (" + number_text(dlo) + " to " +
                   number_text(dhi) + ")";
        return "";
    } else {
        return ""; // the rest (strings, lists) libvips reads itself
    }
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end || isspace(static_cast<unsigned char>(value[0])))
        return "takes a whole number, not '" + shown(value) + "'";
    if (errno == 0 && v >= lo && v <= hi) return "";
    return out_of_range(value, lo, hi);
}

} // namespace

SaveOptions::SaveOptions(const std::string& options, const char* saver, const fs::path& out) {
    const GType type = g_type_from_name(saver);
    if (!type && !options.empty())
        fail(out,
             "--save-options: the writer " + shown(saver) + " cannot be asked for its options");
    auto* saver_class = type ? static_cast<GObjectClass*>(g_type_class_ref(type)) : nullptr;
    try {
        for (size_t at = 0; at <= options.size() && !options.empty();) {
            size_t end = options.find(',', at);
            if (end == std::string::npos) end = options.size();
            std::string item = options.substr(at, end - at);
            at = end + 1;
            const size_t eq = item.find('=');
            const std::string name = item.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
            GParamSpec* argument =
                saver_class ? g_object_class_find_property(saver_class, name.c_str()) : nullptr;
            // A word without a value is taken by libvips as the next of
            // the saver's own arguments, the picture or the file it writes:
            // a name it would open. Only a switch is named alone, and only
            // values are given.
            if (!argument && eq == std::string::npos)
                fail(out, "--save-options " + shown(item) +
                              ": not an option (NAME=VALUE, or the NAME of a switch)");
            if (argument && (G_TYPE_IS_OBJECT(G_PARAM_SPEC_VALUE_TYPE(argument)) ||
                             G_TYPE_IS_INTERFACE(G_PARAM_SPEC_VALUE_TYPE(argument))))
                fail(out, "--save-options " + shown(name) + ": not an option q0conv passes on");
            if (argument && eq == std::string::npos &&
                G_PARAM_SPEC_VALUE_TYPE(argument) != G_TYPE_BOOLEAN)
                fail(out, "--save-options " + shown(name) + ": takes a value (NAME=VALUE)");
            if (argument && G_PARAM_SPEC_VALUE_TYPE(argument) == G_TYPE_STRING &&
                strcmp(argument->name, "profile") == 0 && !built_in_profile(value)) {
                if (profile_ >= 0) close(profile_);
                try {
                    profile_ = open_profile(value);
                } catch (const Failure& f) {
                    fail(out, "--save-options profile: " + f.message);
                }
                const std::string held = "/proc/self/fd/" + std::to_string(profile_);
                item = name + "=" + (access(held.c_str(), R_OK) == 0 ? held : value);
            } else if (argument) {
                if (std::string why = bad_value(argument, value); !why.empty())
                    fail(out, "--save-options " + shown(name) + ": " + why);
            }
            text_ += (text_.empty() ? "" : ",") + item;
        }
    } catch (...) {
        if (saver_class) g_type_class_unref(saver_class);
        if (profile_ >= 0) close(profile_);
        throw;
    }
    if (saver_class) g_type_class_unref(saver_class);
}

SaveOptions::~SaveOptions() {
    if (profile_ >= 0) close(profile_);
}

} // namespace q0conv
