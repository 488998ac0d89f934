// For the targets that run libvips (the q0conv ones): the leak sanitizer
// leaves GLib's per-thread slice cache alone. A libvips worker thread that
// has waited 15 seconds for work exits, and while it does, its cache (2,032
// bytes from g_malloc0) is held by nothing the sanitizer scans: a leak check
// that falls in that moment reported it, about once in five minutes of
// fuzzing. The report's stack ends at g_malloc0 (GLib keeps no frame
// pointers), so the suppression names that frame. GLib's object instances
// come from its slabs, not from g_malloc0, and q0conv's own allocations
// from the C++ allocator: their leaks are still reported.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:g_malloc0\n";
}
