// The page's keys by KeyboardEvent.code through the host-key table: the
// PC-98's keys at their places on a JIS keyboard, the keypad's digits as the
// digits (as in the window), and no PC-98 key for the machine's own keys.
#include "machine/host_keys.h"

#include <gtest/gtest.h>

namespace pc98 {
namespace {

TEST(HostKeys, PageCodesNameTheKeysAtTheirPlaces) {
    const struct {
        const char* code;
        std::optional<PcKey> key;
    } cases[] = {
        {"KeyA", PcKey::A},
        {"Digit0", PcKey::Digit0},
        {"BracketLeft", PcKey::At},
        {"BracketRight", PcKey::LBracket},
        {"Backslash", PcKey::RBracket},
        {"Quote", PcKey::Colon},
        {"Equal", PcKey::Caret},
        {"IntlYen", PcKey::Yen},
        {"PageDown", PcKey::RollUp},
        {"PageUp", PcKey::RollDown},
        {"Home", PcKey::HomeClr},
        {"Numpad4", PcKey::Digit4},
        {"NumpadEnter", PcKey::Return},
        {"Enter", PcKey::Return},
        {"Pause", PcKey::Stop},
        {"ShiftRight", PcKey::Shift},
        {"ControlLeft", PcKey::Ctrl},
        {"F10", PcKey::F10},
        // The machine's own keys and codes of no key.
        {"F12", std::nullopt},
        {"PrintScreen", std::nullopt},
        {"keya", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pc_key_of_dom_code(c.code), c.key);
    }
}

// The page's machine keys come through the machine's one table: Enter is
// full screen only with Alt (alone it is RETURN), and F11 stays the
// browser's.
TEST(HostKeys, PageMachineKeysNeedTheirModifiers) {
    struct Case {
        const char* code;
        int mods;
        std::optional<MachineKey> key;
    } cases[] = {
        {"F12", 0, MachineKey::FastForward},
        {"F12", kModShift, MachineKey::FastForward},
        {"PrintScreen", 0, MachineKey::Screenshot},
        {"Enter", kModAlt, MachineKey::FullScreen},
        {"NumpadEnter", kModAlt, MachineKey::FullScreen},
        {"Enter", 0, std::nullopt},
        {"Enter", kModCtrl, std::nullopt},
        {"F11", 0, std::nullopt},
        {"KeyA", kModAlt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(machine_key_of_dom_code(c.code, c.mods), c.key) << c.code << " " << c.mods;
}

} // namespace
} // namespace pc98
