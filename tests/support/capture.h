// Helpers for tests that run program code in-process: the console's output
// caught in a pipe, the program's exit caught as an exception, and a scratch
// directory that is the current directory while it lives; and a strict
// Shift-JIS to UTF-8 conversion for comparing messages with their text.
#pragma once
#include "machine/console.h"
#include "machine/testing.h"
#include "machine/dos.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iconv.h>
#include <string>
#include <unistd.h>

namespace test_support {

// Shift-JIS (code page 932) to UTF-8, independent of the console's own
// converter: a byte that is not Shift-JIS makes it fail.
inline std::string strict_utf8(const std::string& sjis) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
    std::string out(sjis.size() * 3 + 1, '\0');
    char* in = const_cast<char*>(sjis.data());
    size_t in_left = sjis.size();
    char* dst = out.data();
    size_t out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "<not Shift-JIS>";
    out.resize(out.size() - out_left);
    return out;
}

// Console output goes into a pipe while this lives.
class ConsoleCapture {
  public:
    explicit ConsoleCapture(bool to_utf8 = false, bool terminal = false, bool utf8_locale = false) {
        if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) abort();
        pc98::ConsoleHost h;
        h.utf8_locale = utf8_locale;
        h.to_utf8 = to_utf8;
        h.terminal = terminal;
        h.fd = fds_[1];
        pc98::testing::machine().console().configure(h);
    }
    ~ConsoleCapture() {
        pc98::testing::machine().console().configure(
            pc98::console_host_for([](const char* n) { return getenv(n); }, isatty(1) == 1));
        close(fds_[0]);
        close(fds_[1]);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written since the last call.
    std::string take() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }

  private:
    int fds_[2];
};

// The program's exit, thrown by the exit hook in place of ending the process.
struct ProgramExit {
    int code;
};

class ExitCatcher {
  public:
    ExitCatcher() {
        pc98::testing::machine().dos_files().set_exit_hook(
            [](int code) { throw ProgramExit{code}; });
    }
    ~ExitCatcher() { pc98::testing::machine().dos_files().set_exit_hook(nullptr); }
    ExitCatcher(const ExitCatcher&) = delete;
    ExitCatcher& operator=(const ExitCatcher&) = delete;
};

// A fresh directory, made the current directory; removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = std::filesystem::temp_directory_path() / "miravu-test-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        path_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Write a file (directories made as needed), relative to the directory.
    void write(const std::string& name, const std::string& bytes) const {
        std::filesystem::path p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

  private:
    std::filesystem::path path_, previous_;
};

} // namespace test_support
