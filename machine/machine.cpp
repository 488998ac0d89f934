// The machine object: its devices built in order from the settings, each
// given the peers it uses; start-up, the run of the program and shutdown.
#include "machine/machine.h"

#include "machine/bios.h"
#include "machine/console.h"
#include "machine/cpu.h"
#include "machine/dos.h"
#include "machine/dos_console.h"
#include "machine/dos_files.h"
#include "machine/ems.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/text.h"
#include "machine/keyboard.h"
#include "machine/monitor.h"
#include "machine/notes.h"
#include "machine/output_file.h"
#include "machine/io_bus.h"
#include "machine/program_files.h"
#include "machine/pump.h"
#include "machine/settings.h"
#include "machine/trace.h"
#include "machine/veldra/veldra.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pc98 {

Machine* running_machine = nullptr;

Machine::Machine()
    : pump_(std::make_unique<Pump>()), trace_(std::make_unique<Trace>(say_)),
      cpu_(std::make_unique<Cpu>()), break_(std::make_unique<Break>()),
      notes_(std::make_unique<Notes>()), console_(std::make_unique<Console>()) {
    make_running();
    // The bus ticks this machine's pump.
    bus_.set_pump(pump_.get());
    // Nothing taken from the host: no terminal, no signals.
    Settings empty;
    empty.ems = EmsVersion::None;
    empty.board_present = false;
    for (Part part : {Part::Bios, Part::Dos, Part::Ems}) make(part, empty);
    make_dos_console();
    make_keyboard(empty, -1, false);
    empty.monitor = MonitorKind::None;
    make_monitor(empty);
}

Machine::~Machine() {
    // Last built, first taken down.
    monitor_.reset();
    veldra_.reset();
    keyboard_.reset();
    ems_.reset();
    dos_console_.reset();
    dos_files_.reset();
    bios_.reset();
    if (running_machine == this) running_machine = nullptr;
}

void Machine::set_board_busy_read_ns(uint32_t ns) {
    board_busy_read_ns_ = ns;
    if (veldra_) veldra_->set_busy_read_ns(ns);
}

void Machine::make_running() {
    running_machine = this;
}

// What the machine's outputs keep off: the settings' board file and program
// files, whose DOS names are found as the console reaches the host.
KeptFiles Machine::kept_files(const Settings& s) const {
    return kept_files_of(s, console_->host().utf8_locale);
}

// One part afresh; what depends on it is made again by the caller.
std::string Machine::make(Part part, const Settings& s) {
    std::string error;
    switch (part) {
    case Part::Trace:
        trace_->close();
        if (!s.trace_path.empty() && !trace_->open(s.trace_path, kept_files(s), &error))
            return "PC98_TRACE: cannot write the trace file: " + error;
        trace_->set_detail(s.trace_detail);
        return {};
    case Part::Console:
        // The others hold it: it starts again where it is.
        console_->configure(console_host_of_process());
        return {};
    case Part::Bios:
        bios_.reset();
        bios_ = std::make_unique<Bios>(*cpu_, *break_, *console_, *trace_);
        return {};
    case Part::Dos:
        dos_files_.reset();
        dos_files_ = std::make_unique<DosFiles>(*console_, *trace_, *notes_);
        return {};
    case Part::Ems:
        ems_.reset();
        ems_ = std::make_unique<Ems>(s, *cpu_, *trace_, &error);
        return error;
    case Part::Keyboard:
        return make_keyboard(s, key_terminal_, true);
    case Part::Board: {
        veldra_.reset();
        veldra::Refusal refused = veldra::Refusal::None;
        veldra::DeviceOptions peers;
        peers.stop = break_.get();
        peers.trace = trace_.get();
        peers.pump = pump_.get();
        peers.busy_read_ns = board_busy_read_ns_;
        veldra_ = Veldra::open(s, bus_, peers, board_mapper_, say_, &refused);
        notes_->board_refused(refused);
        return {};
    }
    }
    return {};
}

std::string Machine::make_keyboard(const Settings& s, int key_terminal, bool break_signals) {
    // The terminal the old keyboard read is given back before the new one
    // takes it.
    keyboard_.reset();
    // SIGINT, SIGTERM and SIGHUP raise the break.
    if (break_signals)
        host::break_signals_install([](int sig) {
            if (running_machine) running_machine->stop().raise_from_signal(sig);
        });
    std::string error;
    // The script's snap: and status: look at whatever board the machine has
    // when they run (without one, the state file the settings name).
    KeyScriptBoard board;
    board.kept = kept_files(s);
    // with what the bus still holds for it.
    board.snapshot = [this, s, kept = board.kept](const std::string& png_path, std::string* why) {
        bus_.settle();
        return veldra_write_snapshot(veldra_.get(), s, kept, png_path, why);
    };
    board.status = [this, s] {
        bus_.settle();
        return veldra_status_text(veldra_.get(), s);
    };
    keyboard_ = std::make_unique<Keyboard>(s, key_terminal, *bios_, *break_, *pump_,
                                           std::move(board), &error);
    bios_->set_keys(keyboard_.get());
    // The machine's own keys in the terminal: the monitor's, whatever
    // monitor the machine has then.
    keyboard_->set_machine_keys([this](MachineKey key) {
        if (monitor_) monitor_->machine_key(key);
    });
    return error;
}

// The window's keys go to whatever keyboard the machine has then.
std::string Machine::make_monitor(const Settings& s) {
    monitor_.reset();
    MonitorKeys keys;
    keys.key = [this](PcKey key, bool down, bool shift, bool ctrl) {
        keyboard_->host_key(key, down, shift, ctrl);
    };
    keys.stop = [this] { keyboard_->stop(); };
    std::string error;
    // The monitor shows whatever board the machine has then.
    MonitorBoard board;
    board.state = [this]() -> const veldra::BoardState* {
        return veldra_ ? &veldra_->state() : nullptr;
    };
    board.announce = [this] { veldra_announce_monitor(veldra_.get()); };
    monitor_ =
        std::make_unique<Monitor>(s, *console_, *pump_, std::move(board), std::move(keys), &error);
    // The program's BEL: the beep of whatever monitor the machine has then.
    console_->set_beep([this] {
        if (monitor_) monitor_->backend().beep();
    });
    keyboard_->set_window(monitor_->window());
    return error;
}

std::string Machine::build(Part part, const Settings& s) {
    const bool bios = part == Part::Bios, dos = part == Part::Dos;
    if (bios || dos) dos_console_.reset();
    if (bios) keyboard_.reset(); // it holds the BIOS
    std::string error = make(part, s);
    if (bios || dos) make_dos_console();
    if (bios && error.empty()) error = make(Part::Keyboard, s);
    return error;
}

std::string Machine::start(const Settings& s, int key_terminal) {
    notes_->configure(s, console_->host().utf8_locale, 2);
    for (Part part : {Part::Trace, Part::Console, Part::Bios, Part::Dos}) {
        std::string error = make(part, s);
        if (!error.empty()) return error;
        if (part == Part::Trace)
            bus_.trace_accesses(s.trace_detail && trace_->enabled() ? trace_.get() : nullptr);
    }
    make_dos_console();
    // The key script may stop the machine before the board is taken.
    std::string error = make(Part::Ems, s);
    if (error.empty()) error = make_keyboard(s, key_terminal, true);
    if (error.empty()) error = make(Part::Board, s);
    if (error.empty()) error = make_monitor(s);
    return error;
}

void Machine::make_dos_console() {
    dos_console_.reset();
    dos_console_ =
        std::make_unique<DosConsole>(*cpu_, *bios_, *dos_files_, *break_, *trace_, *pump_, bus_);
}

void Machine::serve() {
    // The job was stopped and goes on: the terminal is the machine's again.
    host::take_again();
    // The bus settled first, so that what looks at the board sees every pixel
    // the program has sent it (when the service comes from the bus's own
    // tick, the bus holds nothing).
    bus_.settle();
    keyboard_->serve();
    monitor_->serve();
}

void Machine::power_off() {
    monitor_->close();
    // The alternate screen left (and its keyboard modes with it) before the
    // keyboard gives the normal screen's modes back.
    console_->finish();
    keyboard_->close_terminal();
    // The monitor's words for the user, on the terminal given back.
    for (const std::string& note : monitor_->take_notes()) say_(note);
    veldra_.reset();
    ems_->release_all();
    trace_->close();
}

void machine_shutdown() {
    host::run_shutdown();
    if (running_machine) running_machine->power_off();
}

namespace {

// The machine's devices and services started from settings(): empty on
// success, else the message that stops it.
std::string machine_start(Machine& m) {
    const Settings& s = settings();
    m.pump().set_service([&m] { m.serve(); });
    // From here on the machine changes the terminal: every signal that ends
    // the process gives it back first.
    host::fatal_signals_install();
    // Stopped (Ctrl-Z), the job gives the terminal back; continued, takes it again.
    host::stop_signals_install();
    // Last of the shutdown actions (dos_exit runs them): the machine powered
    // off, the terminal given back, its board out and its trace closed.
    host::at_shutdown([&m] { m.power_off(); });
    // The keyboard reads standard input when it is a terminal.
    return m.start(s, host::is_terminal(0) ? 0 : -1);
}

} // namespace

[[noreturn]] void machine_run(int argc, char** argv, ProgramMain program) {
    if (auto error = settings_load(settings(), [](const char* n) { return getenv(n); })) {
        fprintf(stderr, "%s\n", error->c_str());
        exit(125);
    }
    // The machine the program runs on. The program ends the process
    // (dos_exit), so the machine is never taken down: code that runs at the
    // process's exit (a signal's restore, a library's exit handler) may still
    // look at it.
    auto machine = std::make_unique<Machine>();
    // The command line as a DOS program receives it: in Shift-JIS. Under a
    // UTF-8 locale the host's arguments are converted; anything that cannot
    // be passes as it is. The program runs inside this call, so the strings
    // last as long as it does.
    std::vector<std::string> args;
    std::vector<char*> pointers;
    if (machine->console().host().utf8_locale) {
        for (int i = 0; i < argc; ++i) args.push_back(host::utf8_to_sjis(argv[i]));
        for (std::string& a : args) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        argv = pointers.data();
    }
    // The machine's outputs (the trace among them) keep off the files the
    // program is given.
    settings().program = program_files_of(argc, argv);
    std::string error = machine_start(*machine);
    if (!error.empty()) {
        fprintf(stderr, "%s\n", host::printable(error).c_str());
        machine_shutdown();
        exit(125);
    }
    machine->monitor().set_picture_name(host::text_for_display(settings().program.argument));
    dos_exit(program(argc, argv));
}

} // namespace pc98
