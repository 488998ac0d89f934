// The backend that shows nothing, the native host's sleeps every backend
// has unless it makes its own, and the one dispatcher of the machine keys
// (host/backend.h).
#include "machine/host/backend.h"

#include "machine/host/clock.h"
#include "machine/host/signals.h"

namespace pc98::host {

bool Backend::read_back(std::string&, int*, int*) {
    return false;
}

void Backend::nap_until(uint64_t until_ns) {
    host::nap_until(until_ns);
}

bool Backend::wait_input(int fd, int timeout_ms) {
    return host::wait_input(fd, timeout_ms);
}

void machine_key_dispatch(MachineKey key, Backend& backend, const MachineKeyActions& actions) {
    switch (key) {
    case MachineKey::FastForward:
        if (actions.fast_forward) actions.fast_forward();
        break;
    case MachineKey::Screenshot:
        if (actions.screenshot) backend.note(actions.screenshot());
        break;
    case MachineKey::Aspect:
        backend.toggle_aspect();
        break;
    case MachineKey::FullScreen:
        backend.toggle_full_screen();
        break;
    }
}

namespace {

class NoneBackend final : public Backend {
  public:
    const char* name() const override { return "none"; }
    bool serve(const BackendService&, bool* drew) override {
        if (drew) *drew = false;
        return true;
    }
    uint64_t period_ns() const override { return 0; }
    bool showing() const override { return false; }
};

} // namespace

std::unique_ptr<Backend> make_none_backend() {
    return std::make_unique<NoneBackend>();
}

} // namespace pc98::host
