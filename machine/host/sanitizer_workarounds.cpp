// The window's libraries under the leak checker (host/sanitizer_workarounds.h).
#include "machine/host/sanitizer_workarounds.h"

#if defined(__SANITIZE_ADDRESS__)
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>
#endif

namespace pc98::host {

#if defined(__SANITIZE_ADDRESS__)
// Mesa's GL drivers (the dri/ and gallium modules an OpenGL renderer loads)
// keep what they set up at load in their own static data, and are unloaded
// when SDL closes the display; the checker then finds that memory with no
// loaded module pointing to it and reports it as leaked from an unknown
// module, where no suppression can name it. Kept loaded to the end of the
// process, the driver still points to its memory.
void keep_gl_drivers_for_the_leak_checker() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const char* name = info->dlpi_name;
            if (name && (strstr(name, "/dri/") || strstr(name, "libgallium")))
                static_cast<std::vector<std::string>*>(found)->push_back(name);
            return 0;
        },
        &drivers);
    for (const std::string& d : drivers) dlopen(d.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// SDL's video start-up makes libdbus set up memory of its own that only
// libdbus's shutdown frees, which SDL never calls.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#else
void keep_gl_drivers_for_the_leak_checker() {}
#endif

} // namespace pc98::host
