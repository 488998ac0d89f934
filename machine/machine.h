// The emulated PC-9801 as one object: one of each device, built in the order
// they depend on each other (pump, trace, console, BIOS, DOS, EMS, keyboard,
// board, monitor) from the settings at start, each given by constructor the
// peers it uses (the pump to those that make the program wait), and taken
// down at shutdown; the run of the program, and the shutdown
// that gives the host back what the machine took (terminal modes, the
// board's lock, the window). The machine owns its I/O bus. Only the
// program's calls (the port operations of machine/ports.h, int86, mk_fp, the
// dos_* operations of machine/entry_points.cpp) reach a machine through the
// running one (running_machine); every part is handed its peers.
#pragma once
#include "machine/io_bus.h"
#include "machine/say.h"

#include <memory>
#include <string>

namespace pc98 {

class Bios;
class Break;
class Console;
class Cpu;
class DosConsole;
class DosFiles;
class Ems;
class Keyboard;
class Monitor;
class Notes;
class Pump;
class Trace;
class Veldra;
struct KeptFiles;
struct Settings;
namespace veldra {
class StateMapper;
}

class Machine {
  public:
    // A machine switched on with nothing in it but its BIOS and DOS: no
    // trace, no expanded memory, no board. It is the running machine from
    // then on (make_running), until it is taken down or another is made.
    // It holds its bus: make it on the heap.
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The parts built afresh from the settings, each with what depends on it
    // (the DOS console with the BIOS and DOS's files, the keyboard with the
    // BIOS); the other parts stay.
    enum class Part { Trace, Console, Bios, Dos, Ems, Keyboard, Board };
    // Empty on success, else the message that stops the machine.
    std::string build(Part part, const Settings& s);
    // Every part built from the settings in the order they depend on each
    // other, the keyboard reading the terminal at key_terminal (-1: none),
    // and last the monitor the settings choose: empty on success, else the
    // message of the first part that fails.
    std::string start(const Settings& s, int key_terminal);
    // The terminal a keyboard built by build() reads (-1, the default: none).
    void set_key_terminal(int fd) { key_terminal_ = fd; }
    // Real time a busy status read of the board takes, in nanoseconds (1,000,
    // as on the real bus; tests and fuzzing set 0 so that waits on a board
    // that stays busy end at once): the board's now and those built later.
    void set_board_busy_read_ns(uint32_t ns);
    // How the boards built from now on map their state (nullptr, the
    // default: afresh; machine/veldra/state_file.h).
    void set_board_mapper(veldra::StateMapper* mapper) { board_mapper_ = mapper; }
    // The host given back and the machine off: the terminal's modes, the
    // console's held bytes and cursor, the board out, the program's expanded
    // memory freed, the trace closed.
    void power_off();

    // The machine the program's calls reach from now on (running_machine).
    void make_running();

    IoBus& bus() { return bus_; }
    Pump& pump() { return *pump_; }
    Trace& trace() { return *trace_; }
    Cpu& cpu() { return *cpu_; }
    Break& stop() { return *break_; }
    Console& console() { return *console_; }
    Bios& bios() { return *bios_; }
    DosFiles& dos_files() { return *dos_files_; }
    DosConsole& dos_console() { return *dos_console_; }
    Ems& ems() { return *ems_; }
    Keyboard& keyboard() { return *keyboard_; }
    Veldra* veldra() { return veldra_.get(); } // nullptr: no board in the machine
    Monitor& monitor() { return *monitor_; }
    Notes& notes() { return *notes_; }

    // The machine's service of its host, run from the program's calls
    // through its pump: the bus settled (the pixels it still holds for the
    // board are the board's before anything looks), then the terminal's
    // keys, the window's events and the monitors' pictures. Set as the
    // pump's service at start.
    void serve();

  private:
    std::string make(Part part, const Settings& s);
    std::string make_keyboard(const Settings& s, int key_terminal, bool break_signals);
    std::string make_monitor(const Settings& s);
    void make_dos_console();
    KeptFiles kept_files(const Settings& s) const;

    // First, so that the fields the program's port operations test at every
    // access lie a short way from the machine's address; taken down last,
    // after every device on it.
    IoBus bus_;
    // Where the parts say what the user should know (say.h): standard error.
    Say say_ = say_on_stderr;
    int key_terminal_ = -1;
    uint32_t board_busy_read_ns_ = 1000;
    veldra::StateMapper* board_mapper_ = nullptr;
    // In the order of building; each holds references to those before it.
    std::unique_ptr<Pump> pump_;
    std::unique_ptr<Trace> trace_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<Break> break_;
    std::unique_ptr<Notes> notes_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<Bios> bios_;
    std::unique_ptr<DosFiles> dos_files_;
    std::unique_ptr<DosConsole> dos_console_;
    std::unique_ptr<Ems> ems_;
    std::unique_ptr<Keyboard> keyboard_;
    std::unique_ptr<Veldra> veldra_;
    std::unique_ptr<Monitor> monitor_;
};

// The machine the program runs on: the one the program's calls (its port
// operations, int86, the dos_* operations) reach. Set by Machine::make_running
// (a machine made is running), cleared when that machine is taken down; null
// while none runs.
extern Machine* running_machine;

using ProgramMain = int (*)(int argc, char** argv);

// Parse the settings (a bad value: message on standard error, exit 125),
// start the machine, pass the command line to the program in Shift-JIS and
// run it. The program ends through dos_exit; a return from it is taken as
// dos_exit with its value.
[[noreturn]] void machine_run(int argc, char** argv, ProgramMain program);

// Give the host back what the running machine took: the shutdown actions
// (host/signals.h), then the machine powered off. Called by machine_run when
// the machine cannot start (dos_exit runs the shutdown actions, whose last
// is the power-off), and by tests.
void machine_shutdown();

} // namespace pc98
