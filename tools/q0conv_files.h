// The files q0conv reads and writes, and how their names and numbers show
// in its messages: an input opened once as a regular file, an output written
// under a temporary name beside its final one (removed on failure, and on
// SIGINT, SIGTERM and SIGHUP), files told apart by device and inode, numbers
// read with their range checked.
#pragma once
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace q0conv {

namespace fs = std::filesystem;

// A conversion that failed; the message names the file.
struct Failure {
    std::string message;
};

// A name or a library's text as it is shown in a message: control bytes
// escaped, so a file name cannot move the terminal's cursor or break the
// message's line.
std::string shown(std::string_view s);
std::string shown(const std::string& s);
std::string shown(const char* s);
std::string shown(const fs::path& p);

[[noreturn]] void fail(const fs::path& file, const std::string& what);

std::string lower(std::string s);

// Letters and digits only, at least one (a format's name, an extension).
bool plain_word(std::string_view s);

// A decimal number in lo..hi: its value, or what is wrong with it.
enum class Number { Ok, NotANumber, OutOfRange };
Number parse_number(std::string_view s, int64_t lo, int64_t hi, int64_t* value);
// "N is out of range (LO to HI)".
std::string out_of_range(std::string_view number, int64_t lo, int64_t hi);

// The names of the files being written, for the signal handler (which may
// only unlink): slots of strings allocated before they are filled in.
inline std::atomic<char*> temporaries[8];

// Removes the files being written; safe in a signal handler.
inline void remove_temporaries() {
    for (auto& slot : temporaries)
        if (char* name = slot.load()) unlink(name);
}

// A file being written under a temporary name beside its final one; removed
// unless it was put in place.
class Pending {
  public:
    Pending(const fs::path& final_path, const std::string& suffix) : final_(final_path) {
        // ".NAME.XXXXXX" and the suffix, NAME cut so that the whole is a
        // name the file system takes (255 bytes) whenever NAME is one.
        constexpr size_t kMaxName = 255;
        std::string tail = suffix.size() + 8 < kMaxName ? suffix : "";
        std::string base = final_.filename().string();
        base.resize(std::min(base.size(), kMaxName - 8 - tail.size()));
        std::string pattern = (final_.parent_path() / ("." + base + ".XXXXXX")).string() + tail;
        char* name = strdup(pattern.c_str());
        if (!name) throw std::bad_alloc();
        for (auto& s : temporaries) {
            char* none = nullptr;
            if (s.compare_exchange_strong(none, name)) {
                slot_ = &s;
                break;
            }
        }
        if (!slot_) {
            free(name);
            fail(final_, "too many files open for writing at once");
        }
        fd_ = mkstemps(name, static_cast<int>(tail.size()));
        if (fd_ < 0) {
            int e = errno;
            release();
            fail(final_, std::string("cannot write here: ") + strerror(e));
        }
        // mkstemps makes the file private; the result gets the usual mode.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    ~Pending() {
        if (fd_ >= 0) close(fd_);
        if (!done_ && slot_) unlink(slot_->load());
        release();
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    int fd() const { return fd_; }
    const fs::path& final_path() const { return final_; }
    // Writes all of the bytes; errno on failure.
    bool write_all(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_error_ = n < 0 ? errno : ENOSPC;
                return false;
            }
            p += n;
            size -= size_t(n);
        }
        return true;
    }
    // The reason a write failed, 0 when none did.
    int write_error() const { return write_error_; }
    void fail_write() const {
        fail(final_, std::string("cannot write: ") + strerror(write_error_));
    }
    void write(const std::string& bytes) {
        if (!write_all(bytes.data(), bytes.size())) fail_write();
    }
    void finish() {
        int r = close(fd_);
        fd_ = -1;
        if (r != 0) fail(final_, std::string("cannot write: ") + strerror(errno));
    }
    void put_in_place() {
        if (rename(slot_->load(), final_.c_str()) != 0)
            fail(final_, std::string("cannot write: ") + strerror(errno));
        done_ = true;
    }

  private:
    void release() {
        if (!slot_) return;
        free(slot_->exchange(nullptr));
        slot_ = nullptr;
    }
    fs::path final_;
    std::atomic<char*>* slot_ = nullptr;
    int fd_ = -1;
    int write_error_ = 0;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// Files: the inputs opened once, as regular files; outputs checked against
// them by device and inode.

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file at path by device and inode; nullopt when there is none; a path
// that cannot be examined is a failure naming it.
std::optional<FileId> file_id(const fs::path& path);

// An input file, open for reading.
class Input {
  public:
    explicit Input(const fs::path& path) {
        // Without blocking: a FIFO is refused below, never waited on.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT) fail(path, "no such file");
            fail(path, std::string("cannot be read: ") + strerror(errno));
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) fail(path, std::string("cannot be read: ") + strerror(errno));
        if (S_ISDIR(st.st_mode)) fail(path, "is a directory");
        if (!S_ISREG(st.st_mode))
            fail(path, "not a regular file (a pipe, a device or a socket is not read)");
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        id_ = FileId{st.st_dev, st.st_ino};
        size_ = uint64_t(st.st_size);
    }
    ~Input() {
        if (fd_ >= 0) close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }
    FileId id() const { return id_; }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    FileId id_;
    uint64_t size_ = 0;
};

} // namespace q0conv
