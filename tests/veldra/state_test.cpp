// The board's state file: a fresh board made privately, the state carried
// from one process to the next, one driver at a time, and files that must not
// be used or that are damaged.
#include "board_rig.h"

#include "machine/veldra/state_file.h"

#include <cstddef>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace pc98::veldra;
using rig::Board;
namespace fs = std::filesystem;

using StateFile = Board;

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run f in a child process; its exit status.
int in_child(const std::function<int()>& f) {
    pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void make_board_file(const fs::path& p) {
    std::string message;
    ASSERT_EQ(board_file_reset(p.string(), 0, &message), FileProblem::None) << message;
}

template <typename T> void poke(const fs::path& p, size_t offset, T value) {
    int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)),
              static_cast<ssize_t>(sizeof value));
    close(fd);
}

TEST_F(StateFile, FreshBoardIsMadePrivatelyAndSparsely) {
    path = dir / "run" / "board";
    pc98::settings().board_path = path.string();
    install();
    struct stat d, f;
    ASSERT_EQ(stat((dir / "run").c_str(), &d), 0);
    ASSERT_EQ(stat(path.c_str(), &f), 0);
    EXPECT_EQ(d.st_mode & 0777, 0700u);
    EXPECT_EQ(f.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(f.st_size), kStateSize);
    EXPECT_LT(f.st_blocks * 512, 1 << 20) << "the frame is not written until used";
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(regs().starts, 0u);
}

TEST_F(StateFile, TheBoardOutlivesTheProcessThatDroveIt) {
    uint8_t row[3 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    int status = in_child([&] {
        if (pc98::veldra_install() != "" || brd_open(-1) != BRD_OK) return 1;
        if (brd_set_display(1) || brd_set_origin(3, 4) || brd_set_zoom(4, 4)) return 2;
        if (brd_write_rows(row, 10, 20, 4, 1, BRD_FMT_3BYTE)) return 3;
        return 0; // ends without any shutdown
    });
    ASSERT_EQ(status, 0);
    install();
    EXPECT_EQ(regs().power, kRunning);
    EXPECT_EQ(regs().display_mode, 1);
    EXPECT_EQ(regs().origin_x, 3);
    EXPECT_EQ(regs().zoom_x, 4);
    EXPECT_EQ(std::vector<uint8_t>(pixel(10, 20), pixel(10, 20) + 12),
              std::vector<uint8_t>(row, row + 12));
    // Still running: answers commands at once.
    EXPECT_EQ(brd_set_display(0), BRD_OK);
}

TEST_F(StateFile, FramePixelsSurviveModesAndRunsUntilAPowerCycle) {
    install();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    uint8_t px[3] = {50, 60, 70};
    ASSERT_EQ(brd_write_rows(px, 1, 1, 1, 1, BRD_FMT_3BYTE), BRD_OK);
    ASSERT_EQ(brd_set_frame_width(1280), BRD_OK);
    ASSERT_EQ(brd_set_frame_width(640), BRD_OK);
    ASSERT_EQ(brd_reset_to_compatible(), BRD_OK);
    pc98::veldra_uninstall();
    install();
    EXPECT_EQ(pixel(1, 1)[0], 50);
    ASSERT_EQ(brd_open(-1), BRD_OK);
    EXPECT_EQ(pixel(1, 1)[2], 70);
    pc98::veldra_uninstall();

    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string message;
    ASSERT_EQ(board_file_reset(path.string(), 0, &message), FileProblem::None) << message;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "reset in place: watchers keep their view";
    install();
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(regs().starts, 0u);
    EXPECT_EQ(pixel(1, 1)[0], 0);
}

TEST_F(StateFile, OneDriverAtATime) {
    BoardFile holder;
    std::string message;
    bool reinit = false;
    ASSERT_EQ(board_file_open(path.string(), 0, holder, &message, &reinit), FileProblem::None);

    // Another program, while this one holds the board.
    int status = in_child([&] {
        BoardFile other;
        std::string m;
        bool r = false;
        if (board_file_open(path.string(), 0, other, &m, &r) != FileProblem::InUse) return 1;
        return m.find("in use") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(board_file_reset(path.string(), 0, &message), FileProblem::InUse);

    // The machine then has no board, and says why.
    testing::internal::CaptureStderr();
    pc98::veldra_install();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pc98::veldra_live_state(), nullptr);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_EQ(brd_open(-1), BRD_ERR_NO_BOARD);

    board_file_close(holder);
    install();
    EXPECT_EQ(brd_open(-1), BRD_OK);
}

TEST_F(StateFile, FilesThatMustNotBeUsedAreLeftAlone) {
    fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
    } cases[] = {
        {"tiny", [&] { std::ofstream(path) << "VELDRA"; }, "too short"},
        {"truncated",
         [&] {
             make_board_file(path);
             fs::resize_file(path, 8192);
         },
         "too short"},
        {"garbage",
         [&] {
             std::mt19937 random(1);
             std::string bytes(kStateSize, '\0');
             for (char& c : bytes) c = static_cast<char>(random());
             std::ofstream(path, std::ios::binary) << bytes;
         },
         "not a VELDRA board"},
        {"other layout",
         [&] {
             make_board_file(path);
             poke<uint32_t>(path, offsetof(Header, version), 99);
         },
         "layout version 99"},
        {"symbolic link",
         [&] {
             make_board_file(elsewhere);
             fs::create_symlink(elsewhere, path);
         },
         "symbolic link"},
        {"directory", [&] { fs::create_directory(path); }, "not a regular file"},
        {"pipe", [&] { mkfifo(path.c_str(), 0600); }, "not a regular file"},
        {"another user's",
         [&] {
             make_board_file(path);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
             }
         },
         "another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && geteuid() != 0) continue; // needs root
        c.make();
        std::string before = fs::is_regular_file(path) ? file_bytes(path) : "";
        std::string target_before = fs::exists(elsewhere) ? file_bytes(elsewhere) : "";
        testing::internal::CaptureStderr();
        EXPECT_EQ(pc98::veldra_install(), "");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pc98::veldra_live_state(), nullptr);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        if (fs::is_regular_file(path)) {
            EXPECT_TRUE(file_bytes(path) == before) << "unchanged";
        }
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(file_bytes(elsewhere) == target_before);
        }
        // Nor do the tools' read-only views use it.
        FileProblem problem;
        std::string message;
        EXPECT_EQ(BoardView::open(path.string(), &problem, &message), nullptr);
        EXPECT_EQ(problem, FileProblem::Unusable);
        std::error_code ec;
        fs::remove_all(path, ec);
        fs::remove(path, ec);
        fs::remove(elsewhere, ec);
    }
}

TEST_F(StateFile, DamagedBoardIsPoweredOnAfresh) {
    make_board_file(path);
    poke<uint16_t>(path, offsetof(BoardState, regs) + offsetof(Registers, power), 9);
    poke<uint8_t>(path, offsetof(BoardState, frame_rgb), 200);
    testing::internal::CaptureStderr();
    install();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(pixel(0, 0)[0], 0);
    EXPECT_EQ(brd_open(-1), BRD_OK);
}

TEST_F(StateFile, ViewSeesTheDriversChangesAndItsMonitorAnnouncement) {
    install(0, pc98::Timing::Auto);
    FileProblem problem;
    std::string message;
    auto view = BoardView::open(path.string(), &problem, &message);
    ASSERT_NE(view, nullptr) << message;
    uint64_t g0 = view->generation();
    ASSERT_EQ(brd_open(-1), BRD_OK);
    EXPECT_GT(view->generation(), g0);
    EXPECT_EQ(view->state().regs.power, kRunning);
    EXPECT_FALSE(view->replaced());

    // A watcher's announcement makes the driving board pace at the retrace.
    view->announce_monitor();
    ASSERT_EQ(brd_set_origin(1, 1), BRD_OK);
    EXPECT_EQ(brd_in16(0x00D6), 0xFFFF);
    pc98::veldra_set_busy_read_ns(1000); // so that the wait lasts past the retrace
    EXPECT_EQ(brd_wait_ready(300), BRD_OK);

    pc98::veldra_uninstall();
    fs::remove(path);
    EXPECT_TRUE(view->replaced());
}

} // namespace
