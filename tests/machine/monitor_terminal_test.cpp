// The machine's own terminal monitor on a pseudo-terminal, in this process:
// the alternate screen follows the PC-98's text display, the program's text
// written meanwhile is held for the normal screen (beeps pass at once), and
// the keyboard's per-screen modes are set again on the alternate screen.
#include "board/board.h"
#include "machine/console.h"
#include "machine/testing.h"
#include "machine/machine.h"
#include "machine/host/terminal.h"
#include "machine/monitor.h"
#include "machine/settings.h"
#include "machine/testing.h"
#include "machine/veldra/veldra.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OwnTerminalMonitor : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "monitor-test-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        auto& s = pc98::settings();
        s = pc98::Settings{};
        s.board_path = (dir_ / "board").string();
        s.timing = pc98::Timing::Instant;
        ASSERT_EQ(pc98::testing::power_on(pc98::testing::Part::Board), "");
        ASSERT_EQ(brd_open(-1), BRD_OK);
        ASSERT_EQ(brd_set_display(1), BRD_OK);
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw); // the bytes as written
        tcsetattr(slave_, TCSANOW, &raw);
        setenv("TERM", "xterm-256color", 1);
    }
    void TearDown() override {
        pc98::testing::machine().monitor().terminal_stop();
        pc98::host::keys_close();
        pc98::testing::machine().console().set_text_display(true);
        pc98::testing::remove_board();
        brd_state = brd_state_initial;
        close(master_);
        close(slave_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Read the terminal until `text` has come (true) or 5 s have passed.
    bool read_until(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            read_for(20ms);
        }
        return true;
    }
    // Read what the terminal shows meanwhile, the machine's pump running as
    // a program's calls run it.
    void read_for(std::chrono::milliseconds ms) {
        pollfd p{master_, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < until) {
            pc98::testing::machine().monitor().serve();
            if (poll(&p, 1, 10) > 0) {
                char buf[65536];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) out_.append(buf, static_cast<size_t>(n));
            }
        }
    }

    fs::path dir_;
    int master_ = -1, slave_ = -1;
    std::string out_;
};

TEST_F(OwnTerminalMonitor, TheTextWrittenUnderThePictureComesBackWithTheNormalScreen) {
    // The keyboard's raw mode with the kitty protocol's flags, which the
    // terminal keeps per screen.
    ASSERT_TRUE(pc98::host::keys_open(slave_));
    pc98::host::keys_kitty_on();
    pc98::testing::machine().console().set_text_display(true);
    pc98::monitor_terminal_start(slave_);
    read_for(150ms);
    EXPECT_EQ(out_.find("\x1b[?1049h"), std::string::npos) << "the text display is on";
    EXPECT_FALSE(pc98::host::screen_hold_text("x")) << "nothing to hold for";

    pc98::testing::machine().console().set_text_display(false);
    ASSERT_TRUE(read_until("\x1b[?1049h\x1b[2J\x1b[>11u")) << "the keyboard's modes come along";
    ASSERT_TRUE(read_until("\x1b[0m")) << "the picture is drawn";

    const char text[] = "MESSAGE\r\n\a\x1b[?25h";
    ASSERT_TRUE(pc98::host::screen_hold_text({text, sizeof text - 1}));
    size_t mark = out_.size();
    read_for(150ms);
    std::string meanwhile = out_.substr(mark);
    EXPECT_NE(meanwhile.find('\a'), std::string::npos) << "a beep sounds at once";
    EXPECT_NE(meanwhile.find("\x1b[?25h"), std::string::npos) << "so does the cursor";
    EXPECT_EQ(meanwhile.find("MESSAGE"), std::string::npos) << "the text waits";

    pc98::testing::machine().console().set_text_display(true);
    ASSERT_TRUE(read_until("MESSAGE\r\n"));
    size_t pop = out_.rfind("\x1b[<u"), leave = out_.rfind("\x1b[?1049l"),
           message = out_.rfind("MESSAGE");
    ASSERT_NE(pop, std::string::npos);
    ASSERT_NE(leave, std::string::npos);
    EXPECT_LT(pop, leave) << "the modes are taken off on the alternate screen";
    EXPECT_LT(leave, message) << "the text comes on the normal screen";
    EXPECT_FALSE(pc98::host::screen_hold_text("x"));
}

TEST_F(OwnTerminalMonitor, TheMachinesShutdownGivesTheNormalScreenBackWithTheHeldText) {
    pc98::testing::machine().console().set_text_display(false);
    pc98::monitor_terminal_start(slave_);
    ASSERT_TRUE(read_until("\x1b[?1049h"));
    ASSERT_TRUE(pc98::host::screen_hold_text("LAST WORDS"));
    pc98::testing::machine().monitor().terminal_stop();
    read_for(100ms);
    size_t leave = out_.rfind("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos);
    EXPECT_NE(out_.find("LAST WORDS", leave), std::string::npos);
    EXPECT_FALSE(pc98::host::screen_hold_text("x"));
}

// The program's text screen is the alternate screen (it has cleared it): the
// picture shows over it and gives it back drawn afresh, with the text
// written meanwhile, without the normal screen showing in between.
TEST_F(OwnTerminalMonitor, ThePictureOverTheTextScreenGivesItBackWithItsText) {
    const pc98::ConsoleHost before = pc98::testing::machine().console().host();
    pc98::ConsoleHost terminal;
    terminal.to_utf8 = terminal.terminal = true;
    terminal.fd = slave_;
    pc98::testing::machine().console().configure(terminal);
    pc98::testing::machine().console().set_text_display(true);
    pc98::monitor_terminal_start(slave_);
    const std::string text = "\x1b*BANNER\r\n";
    pc98::testing::machine().console().write(text.data(), text.size());
    ASSERT_TRUE(read_until("BANNER"));

    pc98::testing::machine().console().set_text_display(false);
    const size_t shown = out_.size();
    read_for(150ms);
    ASSERT_NE(out_.find("\x1b[0m", shown), std::string::npos) << "the picture is drawn";
    pc98::testing::machine().console().write("UNDER\r\n", 7);
    read_for(100ms);
    EXPECT_EQ(out_.find("UNDER"), std::string::npos) << "the text waits under the picture";

    pc98::testing::machine().console().set_text_display(true);
    ASSERT_TRUE(read_until("UNDER"));
    EXPECT_EQ(out_.find("\x1b[?1049l"), std::string::npos) << "the normal screen never shows";
    EXPECT_EQ(out_.find("\x1b[?1049h", out_.find("\x1b[?1049h") + 1), std::string::npos);
    EXPECT_NE(out_.find("\x1b[H\x1b[2JBANNER\r\nUNDER\r\n", shown), std::string::npos)
        << "the text screen drawn afresh";
    pc98::testing::machine().monitor().terminal_stop();
    pc98::testing::machine().console().configure(before);
}

} // namespace
