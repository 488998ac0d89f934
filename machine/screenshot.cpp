// The board's screen saved as a new PNG file: the name from the local time,
// made with O_EXCL so that two screenshots in one second, or a file of the
// same name, are never overwritten.
#include "machine/screenshot.h"

#include "machine/host/screen.h"
#include "machine/output_file.h"
#include "machine/veldra/png_file.h"

#include <unistd.h>

namespace pc98 {

std::optional<std::string> screenshot_save(const uint8_t* rgb, const std::string& dir, time_t when,
                                           std::string* error) {
    tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = (dir.empty() || dir == "." ? "" : dir + "/") + "miravu-" + stamp;
    // Enough names for any number of presses in one second.
    for (int n = 1; n <= 10000; ++n) {
        const std::string path = base + (n > 1 ? "-" + std::to_string(n) : "") + ".png";
        bool taken = false;
        FILE* f = output_create(path, &taken, error);
        if (taken) continue;
        if (!f) return std::nullopt;
        if (veldra::write_png(f, path, host::kScreenWidth, host::kScreenHeight, rgb, error))
            return path;
        unlink(path.c_str());
        return std::nullopt;
    }
    *error = base + ".png: every name up to -10000 is taken";
    return std::nullopt;
}

} // namespace pc98
