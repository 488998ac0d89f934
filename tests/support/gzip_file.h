// Whole files through zlib: the recordings the tests compare with are kept
// gzip-compressed.
#pragma once
#include <filesystem>
#include <string>
#include <zlib.h>

namespace test_support {

// The file's bytes uncompressed; empty when it cannot be read.
inline std::string read_gzip(const std::filesystem::path& path) {
    std::string bytes;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[65536];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
    gzclose(f);
    return bytes;
}

inline bool write_gzip(const std::filesystem::path& path, const std::string& bytes) {
    gzFile f = gzopen(path.c_str(), "wb9");
    if (!f) return false;
    bool ok = gzwrite(f, bytes.data(), unsigned(bytes.size())) == int(bytes.size());
    return gzclose(f) == Z_OK && ok;
}

} // namespace test_support
