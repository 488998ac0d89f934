// What the fuzz targets share: a check that ends the run with a message (an
// abort, which libFuzzer reports with its input), and a scratch directory for
// the files a target writes, made once per process and removed at its end:
// on the memory file system /dev/shm where there is one, so that a run
// costs no disk, else in the temporary directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzz {

inline void require(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz: check failed: %s\n", what);
    abort();
}

// Whether an input is one of the one in n a target picks for costly work,
// chosen by its bytes (an FNV-1a hash), so that it is picked alike when it
// is run again, alone.
inline bool one_in(uint32_t n, const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    return (hash ^ hash >> 16) % n == 0;
}

// A descriptor that must have opened.
inline int require_fd(int fd, const char* what) {
    require(fd >= 0, what);
    return fd;
}

inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::error_code error;
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK | X_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string pattern = base / "miravu-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        static std::string made = pattern;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

} // namespace fuzz
