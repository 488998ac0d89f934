// The files q0conv reads and writes, and how their names and numbers show
// in its messages: an input opened once as a regular file, an output written
// under a temporary name beside its final one (removed on failure and on
// every signal that ends the process; a .Q0 and its .FAL put in place
// together), files told apart by device and inode, numbers read with their
// range checked. (The .FAL beside a .Q0 is q0conv_q0.h's.)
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

// Ends the files of the run: removes every file being written, and leaves a
// .Q0 and its .FAL as they were before (a pair being put in place is never
// half done when this runs: it holds off the signals, and a call from
// another thread waits for it). Safe in a signal handler. The one way out of
// a run that a signal or a time limit ends.
void abandon_files();

// A line on standard error (with a line break of its own), the files of
// the run abandoned, and the process's end with the status. Safe in a
// signal handler.
[[noreturn]] void end_run(const char* line, int status);

// A file being written under a temporary name beside its final one; removed
// unless it was put in place.
class Pending {
  public:
    Pending(const fs::path& final_path, const std::string& suffix);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    int fd() const { return fd_; }
    const fs::path& final_path() const { return final_; }
    // Writes all of the bytes; errno on failure.
    bool write_all(const void* data, size_t size);
    // The reason a write failed, 0 when none did.
    int write_error() const { return write_error_; }
    [[noreturn]] void fail_write() const;
    void write(const std::string& bytes) {
        if (!write_all(bytes.data(), bytes.size())) fail_write();
    }
    // Closes the file, written whole.
    void finish();

    // The finished files put in place under their final names together:
    // when this returns every one is, and when it fails (a failure naming
    // the file) every final name holds what it held before.
    static void put_in_place(std::initializer_list<Pending*> files);

  private:
    fs::path final_;
    std::atomic<char*>* slot_ = nullptr;
    size_t letters_ = 0; // where the temporary name's random letters are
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

// A file's identity, from what stat gave of it.
inline FileId identity(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// The file at path by device and inode; nullopt when there is none; a path
// that cannot be examined is a failure naming it.
std::optional<FileId> file_id(const fs::path& path);

// An input file, open for reading. While it is open, a fault on a mapping
// of it (libvips maps some formats' files: another program that shortens
// the file takes the mapped pages from under it) ends the run with a message
// that it was cut short while being read, once guard_mapped_inputs has been
// called.
class Input {
  public:
    explicit Input(const fs::path& path);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }
    FileId id() const { return id_; }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    FileId id_;
    uint64_t size_ = 0;
    std::atomic<struct OpenInput*>* slot_ = nullptr; // for a fault on its mapping
};

// From here on, every signal that would end the process abandons the run's
// files first (abandon_files) and then ends it as the signal does (a signal
// ignored stays ignored); SIGXFSZ is ignored, so that a write beyond the
// file size limit fails (and is told as a failure); a fault on the mapping
// of an input is told as that input cut short while being read, status 1.
void remove_temporaries_on_signals();

// Whether a fault on a mapped input is told as the input cut short (else an
// input must not be mapped: another program could shorten it).
bool mapped_inputs_guarded();

} // namespace q0conv
