// A freshly powered keyboard for in-process tests: the BIOS and DOS console
// installed, no terminal, and the key script (if any) taken from `script`.
// The host's break signals go back to their default afterwards so that the
// test runner stays interruptible.
#pragma once
#include "machine/bios.h"
#include "machine/testing.h"
#include "machine/cpu.h"
#include "machine/dos.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "machine/pump.h"
#include "machine/settings.h"
#include "machine/testing.h"
#include "machine/trace.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace keys_rig {

inline void power_on(std::optional<std::string> script = std::nullopt) {
    pc98::Settings& s = pc98::settings();
    s.keys_scripted = script.has_value();
    s.keys = script.value_or("");
    pc98::testing::machine().set_key_terminal(-1);
    pc98::testing::machine().pump().set_service(nullptr);
    pc98::testing::machine().pump().set_period(0);
    // The BIOS with its keyboard.
    ASSERT_EQ(pc98::testing::power_on(pc98::testing::Part::Bios), "");
}

inline void power_off() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    pc98::settings().keys_scripted = false;
    pc98::settings().keys.clear();
    pc98::testing::machine().set_key_terminal(-1);
    pc98::testing::machine().pump().set_service(nullptr);
    pc98::testing::machine().pump().set_period(0);
    pc98::testing::power_on(pc98::testing::Part::Keyboard);
}

inline REGS int18(uint8_t ah, uint8_t al = 0) {
    REGS r{};
    r.h.ah = ah;
    r.h.al = al;
    int86(0x18, &r, &r);
    return r;
}

inline uint8_t sense(int group) {
    return int18(0x04, static_cast<uint8_t>(group)).h.ah;
}
inline uint8_t shift_byte() {
    return int18(0x02).h.al;
}
inline bool buffer_has_key() {
    return int18(0x01).h.bh != 0;
}

// A trace file for the length of a test; lines() gives what was written.
class Trace {
  public:
    Trace() {
        char name[] = "/tmp/pc98-trace-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path_ = name;
        pc98::trace_open(path_);
    }
    ~Trace() {
        pc98::testing::machine().trace().close();
        unlink(path_.c_str());
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    std::string path_;
};

// A tap of a host key: press and release.
inline void tap(pc98::PcKey key, bool shift = false, bool ctrl = false) {
    pc98::testing::machine().keyboard().host_key(key, true, shift, ctrl);
    pc98::testing::machine().keyboard().host_key(key, false, shift, ctrl);
}

// A window's event as the machine's pump takes it: the action runs at the
// first service of the host once the delay has passed. The window is served
// 60 times a second, as the machine's own window is.
inline void window_event_after(std::chrono::milliseconds delay, void (*action)()) {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point due;
    static void (*pending)() = nullptr;
    due = Clock::now() + delay;
    pending = action;
    pc98::testing::machine().keyboard().set_window(true);
    pc98::testing::machine().pump().set_period(pc98::Pump::kServeIntervalNs);
    pc98::testing::machine().pump().set_service([] {
        if (pending && Clock::now() >= due) {
            auto a = pending;
            pending = nullptr;
            a();
        }
    });
}

} // namespace keys_rig
