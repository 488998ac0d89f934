// A test device on the I/O bus for the board driver: it sits on every port
// of the sixteen board bases and on the wait port, records each access (port,
// width, direction, value, whether interrupts were masked) and answers reads
// from a per-port script, then from a per-port fallback, then as an open bus.
// Runs of identical accesses are kept as one entry with a repeat count, so a
// wait of 3,000,000 status reads is one entry.
#pragma once
#include "board/board.h"
#include "machine/ports.h"
#include "machine/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace board_test {

enum Dir : char { IN = 'R', OUT = 'W' };

struct Access {
    Dir dir;
    int width; // 8 or 16
    uint16_t port;
    uint16_t value;
    uint32_t times = 1;
    bool masked = false; // recorded, not compared

    bool operator==(const Access& o) const {
        return dir == o.dir && width == o.width && port == o.port && value == o.value &&
               times == o.times;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
    os << static_cast<char>(a.dir) << a.width << " " << std::hex << a.port << "=" << a.value
       << std::dec;
    if (a.times != 1) os << " x" << a.times;
    return os;
}

inline Access R16(uint16_t port, uint16_t value, uint32_t times = 1) {
    return {IN, 16, port, value, times};
}
inline Access R8(uint16_t port, uint16_t value, uint32_t times = 1) {
    return {IN, 8, port, value, times};
}
inline Access W16(uint16_t port, uint16_t value, uint32_t times = 1) {
    return {OUT, 16, port, value, times};
}
inline Access W8(uint16_t port, uint16_t value, uint32_t times = 1) {
    return {OUT, 8, port, value, times};
}

constexpr uint16_t kWaitPort = 0x5F;
constexpr uint16_t kLastPort = 0x0FF0; // one past the last base's block
constexpr uint16_t kBusy = 0xFFFF;

inline uint16_t base_of(int k) {
    return static_cast<uint16_t>(0x00D0 + 0x100 * k);
}

class ScriptedBus final : public pc98::IoDevice {
  public:
    ScriptedBus() : script_(kLastPort), next_(kLastPort, 0), fallback_(kLastPort, -1) {
        pc98::testing::machine().bus().attach(0x00D0, kLastPort - 0x00D0, this);
        pc98::testing::machine().bus().attach(kWaitPort, 1, this);
    }
    ~ScriptedBus() override { pc98::testing::machine().bus().detach(this); }

    // The next reads of port answer value, times times over.
    void answer(uint16_t port, uint16_t value, uint32_t times = 1) {
        if (times > 0) script_[port].push_back({value, times});
    }
    // What port answers once its script is used up.
    void fallback(uint16_t port, uint16_t value) { fallback_[port] = value; }

    std::vector<Access> trace;

    uint8_t in8(uint16_t port) override {
        const uint16_t v = static_cast<uint8_t>(next_read(port, 0xFF));
        record(IN, 8, port, v);
        return static_cast<uint8_t>(v);
    }
    uint16_t in16(uint16_t port) override {
        const uint16_t v = next_read(port, 0xFFFF);
        record(IN, 16, port, v);
        return v;
    }
    void out8(uint16_t port, uint8_t value) override { record(OUT, 8, port, value); }
    void out16(uint16_t port, uint16_t value) override { record(OUT, 16, port, value); }

  private:
    struct Answer {
        uint16_t value;
        uint32_t times;
    };
    std::vector<std::vector<Answer>> script_;
    std::vector<size_t> next_;
    std::vector<int32_t> fallback_;

    uint16_t next_read(uint16_t port, uint16_t open_bus) {
        if (port >= kLastPort) return open_bus;
        auto& s = script_[port];
        size_t& n = next_[port];
        if (n < s.size()) {
            const uint16_t v = s[n].value;
            if (--s[n].times == 0) ++n;
            return v;
        }
        return fallback_[port] >= 0 ? static_cast<uint16_t>(fallback_[port]) : open_bus;
    }

    void record(Dir dir, int width, uint16_t port, uint16_t value) {
        const bool masked = pc98::testing::machine().bus().interrupts_masked();
        if (!trace.empty()) {
            Access& last = trace.back();
            if (last.dir == dir && last.width == width && last.port == port &&
                last.value == value && last.masked == masked) {
                ++last.times;
                return;
            }
        }
        trace.push_back({dir, width, port, value, 1, masked});
    }
};

// An expected trace in the recorded form: adjacent identical accesses merged.
inline std::vector<Access> merged(const std::vector<Access>& in) {
    std::vector<Access> out;
    for (const Access& a : in) {
        if (!out.empty() && out.back().dir == a.dir && out.back().width == a.width &&
            out.back().port == a.port && out.back().value == a.value)
            out.back().times += a.times;
        else
            out.push_back(a);
    }
    return out;
}

inline void append(std::vector<Access>& to, const std::vector<Access>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The commands the driver sent, each as its command word followed by its
// parameter words, read from the writes to the command and parameter ports
// of base.
inline std::vector<std::vector<uint16_t>> commands_in(const std::vector<Access>& trace,
                                                      uint16_t base) {
    std::vector<std::vector<uint16_t>> out;
    for (const Access& a : trace) {
        if (a.dir != OUT || a.width != 16) continue;
        for (uint32_t i = 0; i < a.times; ++i) {
            if (a.port == base + BRD_PORT_COMMAND)
                out.push_back({a.value});
            else if (a.port == base + BRD_PORT_PARAM && !out.empty())
                out.back().push_back(a.value);
        }
    }
    return out;
}

// The accesses of one command sent through the channel to a ready board
// whose status reads ready.
inline std::vector<Access> command_trace(uint16_t base, uint16_t ready,
                                         std::vector<uint16_t> words) {
    std::vector<Access> t{R16(base + BRD_PORT_STATUS, ready),
                          W16(base + BRD_PORT_COMMAND, words[0])};
    for (size_t i = 1; i < words.size(); ++i) {
        t.push_back(R16(base + BRD_PORT_STATUS, ready));
        t.push_back(W16(base + BRD_PORT_PARAM, words[i]));
    }
    return t;
}

// Interrupts were masked from each command word the channel sent to its last
// parameter word and at no other access, at whichever base. Command words
// written directly (the start-up commands, unmasked) take no parameters on
// the parameter port.
inline void expect_masked_only_in_commands(const std::vector<Access>& trace) {
    const auto at = [](const Access& a, uint16_t offset) {
        return a.dir == OUT && a.width == 16 && (a.port & 0xF0FF) == 0x00D0 + offset;
    };
    uint32_t params_due = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        const Access& a = trace[i];
        const bool command_word = at(a, BRD_PORT_COMMAND);
        if (command_word && a.masked) {
            EXPECT_EQ(params_due, 0u) << "access " << i << ": " << a;
            params_due = a.value >> 8;
            continue;
        }
        if (command_word) {
            EXPECT_TRUE(a.value == BRD_CMD_COMPATIBLE || a.value == BRD_CMD_RUN ||
                        a.value == BRD_CMD_LOAD)
                << "access " << i << ": " << a << " written without masking";
            continue;
        }
        EXPECT_EQ(a.masked, params_due > 0) << "access " << i << ": " << a;
        if (at(a, BRD_PORT_PARAM) && params_due > 0)
            params_due -= a.times < params_due ? a.times : params_due;
        // A wait that ran out abandons the command's remaining parameters.
        if (a.dir == IN && a.value == kBusy && a.times == 3000000) params_due = 0;
    }
}

// The driver starts every test from its power-on settings.
class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        brd_state = brd_state_initial;
        brd_interrupts_on();
    }
    void TearDown() override {
        EXPECT_FALSE(pc98::testing::machine().bus().interrupts_masked())
            << "interrupts left masked";
        if (check_masking) expect_masked_only_in_commands(bus.trace);
    }
    ScriptedBus bus;
    bool check_masking = true; // off where the test itself masks interrupts
};

} // namespace board_test
