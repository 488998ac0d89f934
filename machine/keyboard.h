// Where the PC-98's keys come from: the key script (PC98_KEYS, read by
// machine/key_script.h), the host terminal (its bytes decoded by
// machine/terminal_keys.h) and the monitor's window. The BIOS and the
// DOS console ask here when the program reads, tests for or senses a key; the
// sources feed the keyboard device (machine/bios.h).
#pragma once
#include "machine/bios.h"
#include "machine/key_script.h"
#include "machine/output_file.h"
#include "machine/terminal_keys.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc98 {

class Break;
class Pump;
struct Settings;

// What the key script's snap: and status: actions ask of the machine's board
// (machine/veldra/veldra.h): its screen saved as a PNG (false with *error
// when it cannot be), and its status lines; and the files the status: file
// keeps off.
struct KeyScriptBoard {
    std::function<bool(const std::string& png_path, std::string* error)> snapshot;
    std::function<std::string()> status;
    KeptFiles kept;
};

// The key sources of one machine: the key script, the host terminal and the
// monitor's window, feeding the keyboard device (the BIOS) they are built
// with. The program's side (wait, test, sense, shift) is asked by the BIOS
// and the DOS console; the window's side by the monitor.
class Keyboard final : public KeySource {
  public:
    // The sources the settings give: the key script (PC98_KEYS), else the
    // terminal at terminal_fd (-1: none), put into raw mode here. The BIOS
    // asks it for keys (KeySource) once the machine sets it there. A script
    // with an unknown token leaves *error naming it. pump: the machine's
    // service, run while the program waits for, tests for or senses a key
    // (it takes in the terminal's keys through serve()), and its
    // fast-forward; board: the script's snap: and status: actions.
    Keyboard(const Settings& s, int terminal_fd, Bios& bios, Break& stop, Pump& pump,
             KeyScriptBoard board, std::string* error);
    // The terminal given back.
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // The program waits for a key: returns true once the key buffer holds
    // one, false when the break is pending instead (deliver it, then ask
    // again).
    bool wait() override;
    // A test for a waiting key: true when the key buffer holds one. Never waits.
    bool test() override;
    // A key-sense read of a key group (INT 18h 04h): the group's held keys.
    uint8_t sense(int group) override;
    // The shift byte (INT 18h 02h).
    uint8_t shift() override;

    // Serve the host's keyboard: take in what the terminal has sent (unless
    // the key script replaces the keyboard). Part of the machine's pump.
    void serve();

    // A key pressed (down; again while held: a repeat) or released in the
    // window, with the state of SHIFT and CTRL at that moment.
    void host_key(PcKey key, bool down, bool shift, bool ctrl = false);
    // The window was closed: the STOP key (the break).
    void stop();
    // Whether a window takes keys. When there is no key script and no
    // terminal is attached, the program then waits for the window's keys
    // instead of being given the break. A used-up script still ends in the
    // break without a terminal, window or not.
    void set_window(bool attached) { window_attached_ = attached; }
    // Where the machine's own keys typed in the terminal go (the monitor's
    // dispatcher): F12, Print Screen, Ctrl+F5.
    void set_machine_keys(std::function<void(MachineKey)> action) {
        machine_key_ = std::move(action);
    }

    // The terminal's modes given back (shutdown); the keyboard reads it no more.
    void close_terminal();

    // A key script's text (PC98_KEYS) read as the keyboard reads it: the
    // message naming its first unknown token, or nothing.
    static std::optional<std::string> check_script(const std::string& text);

    // One token of a key script.
    using Token = KeyToken;

  private:
    using Clock = std::chrono::steady_clock;
    struct Terminal {
        int fd = -1;            // where keys are read
        bool open = false;      // in raw mode
        bool lost = false;      // the terminal went away
        bool kitty = false;     // the kitty protocol's key events
        bool releases = false;  // ... with their releases: flags read back, or one seen
        unsigned continues = 0; // the job's continues seen (host/signals.h)
        TerminalDecoder decoder;
        std::array<Clock::time_point, 128> held_until{};
    };

    bool script_active() const;
    void release_held();
    void type_next();
    void run_actions();
    void open_terminal();
    void ask(std::string_view questions);
    void host_stroke(PcKey key, bool shift, bool ctrl);
    void key_stroke(const HostKeyEvent& e);
    void apply_event(const HostKeyEvent& e);
    void hold_for_a_while(PcKey key, bool down, Clock::time_point now);
    void press_key(PcKey key);
    void release_key(PcKey key);
    bool held_by_host(PcKey key) const;
    void group_read(int group);
    void release_all();
    void release_timed(Clock::time_point now, bool all);
    bool has_source() const;
    void no_keyboard_left();
    void release_for_break();
    void pump_terminal();
    int poll_timeout(int timeout_ms) const;

    Bios& bios_;
    Break& break_;
    Pump& pump_;
    KeyScriptBoard board_;
    std::vector<Token> script_;
    size_t script_next_ = 0;
    bool scripted_ = false;
    bool holding_ = false;
    Token held_;
    long reads_left_ = 0;
    long tests_without_key_ = 0;
    bool window_attached_ = false;
    bool no_keys_reported_ = false;
    std::function<void(MachineKey)> machine_key_;
    Terminal terminal_;
    // The host's keys pressed that no key sense of their group has read down
    // yet (SHIFT and CTRL aside), and those of them already released again,
    // held down until that read.
    std::array<bool, 128> unread_{};
    std::array<bool, 128> release_due_{};
};

} // namespace pc98
