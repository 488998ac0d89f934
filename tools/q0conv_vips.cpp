// q0conv's picture layer as the run calls it (q0conv_layer.h): libvips
// started with its logs taken, and one conversion: the picture loaded
// within its budget, made what a .Q0 holds, shrunk to its box and written.
// What happens as it goes (progress, a library's warnings) is told through
// the run's Reports; the decoder's word that a picture was cut short is kept
// here.
#include "tools/q0conv_layer.h"
#include "tools/q0conv_limits.h"
#include "tools/q0conv_picture.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace q0conv {
namespace {

const Reports* reports = nullptr;
bool progress_wanted = false;
bool pad = false; // a picture cut short is converted
// The decoder of the picture being converted has said its data ended before
// its pixels did.
std::atomic<bool> cut_short{false};

// A library's warning (libvips's on a damaged but readable picture, GLib's),
// for the run to tell.
void on_log(const char*, GLogLevelFlags level, const char* message, void*) {
    if (message && says_cut_short(message)) cut_short = true;
    const int serious = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL;
    if (!reports || !(level & (serious | G_LOG_LEVEL_WARNING)))
        return; // libvips's information and debugging lines are not for users
    // Without the line break or spaces a library may end its text with
    // (libjpeg's), which would show as characters.
    std::string_view raw = message ? message : "";
    while (!raw.empty() && (raw.back() == ' ' || (raw.back() >= '\t' && raw.back() <= '\r')))
        raw.remove_suffix(1);
    // libvips's JPEG reader tells its error text as a warning: empty once
    // cleared, it says nothing.
    if (raw.empty()) return;
    reports->warning(shown(raw), (level & serious) != 0);
}

GLogWriterOutput on_structured_log(GLogLevelFlags level, const GLogField* fields, gsize n, void*) {
    for (gsize i = 0; i < n; ++i)
        if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            on_log(nullptr, level, static_cast<const char*>(fields[i].value), nullptr);
    return G_LOG_WRITER_HANDLED;
}

void on_eval(VipsImage*, VipsProgress* p, void*) {
    if (reports) reports->progress(p->percent);
}

bool start(std::string* reason, const Reports* r) {
    if (!start_libvips(reason)) return false;
    reports = r;
    g_log_set_default_handler(on_log, nullptr);
    g_log_set_writer_func(on_structured_log, nullptr, nullptr);
    return true;
}

int convert(const Conversion& c) {
    progress_wanted = c.progress;
    pad = c.load.pad;
    cut_short = false;
    try {
        vips::VImage image;
        try {
            Loaded loaded = is_q0(c.input)
                                ? load_q0(c.input, *c.in, c.load, c.width, c.height, c.to_q0)
                                : load_picture(c.input, *c.in, c.load, c.to_q0);
            image = fit(to_rgb8(loaded.image, c.background), loaded.width, loaded.height);
        } catch (const vips::VError&) {
            fail(c.input, "cannot be read: " + vips_reason());
        }
        if (c.to_q0)
            write_q0(image, c.output, c.input);
        else
            write_picture(image, c.output, c.extension, c.save_options, c.input);
        return image.width();
    } catch (const vips::VError&) {
        throw Failure{shown(c.input) + ": " + vips_reason()};
    }
}

void forget() {
    vips_error_clear();
}

void finish() {
    vips_shutdown();
    reports = nullptr;
}

const PictureLayer kLayer = {start, refuse_unwritten, convert, forget, finish};

} // namespace

void watch(vips::VImage& image) {
    if (!progress_wanted) return;
    vips_image_set_progress(image.get_image(), TRUE);
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(on_eval), nullptr);
}

void warn(const std::string& text) {
    if (reports) reports->warning(shown(text), false);
}

// libvips keeps a decoder's warnings in its error text as the picture is
// read, and tells them (and clears the text) when the reader is done with it.
bool input_cut_short() {
    if (pad) return false;
    if (!cut_short && says_cut_short(vips_error_text())) cut_short = true;
    return cut_short;
}

void refuse_cut_short(const fs::path& input) {
    if (input_cut_short())
        fail(input, "cut short: its data ends before its pixels do (--pad converts what it holds)");
}

} // namespace q0conv

extern "C" const q0conv::PictureLayer* q0conv_picture_layer() {
    return &q0conv::kLayer;
}
