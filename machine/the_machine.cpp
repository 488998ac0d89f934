// The machine object: its devices built in order from the settings, each
// given the peers it uses.
#include "machine/the_machine.h"

#include "machine/bios.h"
#include "machine/cpu.h"
#include "machine/dos_console.h"
#include "machine/dos_files.h"
#include "machine/ems_manager.h"
#include "machine/settings.h"
#include "machine/trace.h"
#include "machine/veldra/live_board.h"

namespace pc98 {

Machine::Machine()
    : trace_(std::make_unique<Trace>()), cpu_(std::make_unique<Cpu>()),
      break_(std::make_unique<Break>()) {
    Settings empty;
    empty.ems = EmsVersion::None;
    empty.board_present = false;
    for (Part part : {Part::Bios, Part::Dos, Part::Ems}) build(part, empty);
}

Machine::~Machine() {
    // Last built, first taken down.
    veldra_.reset();
    ems_.reset();
    dos_console_.reset();
    dos_files_.reset();
    bios_.reset();
}

std::string Machine::build(Part part, const Settings& s) {
    std::string error;
    switch (part) {
    case Part::Trace:
        trace_->close();
        if (!s.trace_path.empty() && !trace_->open(s.trace_path, &error))
            return "PC98_TRACE: cannot write the trace file: " + error;
        trace_->set_detail(s.trace_detail);
        return {};
    case Part::Bios:
    case Part::Dos:
        dos_console_.reset();
        if (part == Part::Bios || !bios_) {
            bios_.reset();
            bios_ = std::make_unique<Bios>(*cpu_, *break_, *trace_);
        }
        if (part == Part::Dos || !dos_files_) {
            dos_files_.reset();
            dos_files_ = std::make_unique<DosFiles>(*trace_);
        }
        dos_console_ = std::make_unique<DosConsole>(*cpu_, *bios_, *dos_files_, *break_, *trace_);
        return {};
    case Part::Ems:
        ems_.reset();
        ems_ = std::make_unique<Ems>(s, *cpu_, *trace_, &error);
        return error;
    case Part::Board:
        veldra_.reset();
        veldra_ = Veldra::open(s);
        return {};
    }
    return {};
}

void Machine::power_off() {
    veldra_.reset();
    ems_->release_all();
    trace_->close();
}

Machine& machine() {
    // Made at first use and never destroyed: code that runs at the process's
    // exit (a signal's restore, a library's exit handler) may still look.
    static Machine* m = new Machine;
    return *m;
}

} // namespace pc98
