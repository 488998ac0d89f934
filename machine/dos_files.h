// DOS's files by handle and as text streams, the program's output, and the
// exit (machine/dos_files.cpp), as the machine builds them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace pc98 {

class Console;
class Notes;
class Trace;

class DosFiles {
  public:
    // notes: told what the program opens, and written at the exit.
    DosFiles(Console& console, Trace& trace, Notes& notes)
        : console_(console), trace_(trace), notes_(notes) {}
    ~DosFiles() { close_all(); }
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;

    int16_t open(const char* name);
    int read(int16_t handle, void* buffer, uint16_t count);
    void close(int16_t handle);
    FILE* fopen(const char* name);
    // A line of a text stream, as dos_fgets (machine/dos.h) reads it.
    char* fgets(char* buffer, int n, FILE* stream);
    void fclose(FILE* stream);
    void close_all();
    // Console output as the program writes it.
    void output(const char* bytes, size_t n);
    [[noreturn]] void exit(int code);
    void set_exit_hook(std::function<void(int)> hook) { exit_hook_ = std::move(hook); }

  private:
    // The handle table, as FILES=20 gives it: handles 0-4 are the standard
    // devices, 5-19 are for the program's files.
    static constexpr int kFirstHandle = 5;
    static constexpr int kHandleCount = 20;
    struct OpenFile {
        int fd = -1;
        FILE* stream = nullptr; // set when the handle belongs to a text stream
    };
    int16_t open_file(const char* name, bool text);
    OpenFile* file_of(int16_t handle);
    static void close_slot(OpenFile& f);

    Console& console_;
    Trace& trace_;
    Notes& notes_;
    OpenFile files_[kHandleCount];
    std::function<void(int)> exit_hook_;
};

} // namespace pc98
