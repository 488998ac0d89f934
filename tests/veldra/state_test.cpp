// The board's state file: a fresh board made privately, the state carried
// from one process to the next, one driver at a time, and files that must not
// be used or that are damaged.
#include "board_rig.h"

#include "machine/testing.h"
#include "machine/veldra/state_file.h"
#include "tests/support/small_fs.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sched.h>
#include <sys/mount.h>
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

TEST_F(StateFile, FreshBoardIsMadePrivatelyWithAllItsBlocks) {
    path = dir / "run" / "board";
    pc98::settings().board_path = path.string();
    install();
    struct stat d, f;
    ASSERT_EQ(stat((dir / "run").c_str(), &d), 0);
    ASSERT_EQ(stat(path.c_str(), &f), 0);
    EXPECT_EQ(d.st_mode & 0777, 0700u);
    EXPECT_EQ(f.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(f.st_size), kStateSize);
    EXPECT_GE(static_cast<size_t>(f.st_blocks) * 512, kStateSize)
        << "allocated: no store into the frame can find the disk full later";

    // A board left sparse (as an older machine made them) gets its blocks
    // when it is next driven.
    pc98::testing::remove_board();
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 65536,
                        static_cast<off_t>(kStateSize) - 65536),
              0);
    close(fd);
    ASSERT_EQ(stat(path.c_str(), &f), 0);
    ASSERT_LT(static_cast<size_t>(f.st_blocks) * 512, kStateSize);
    install();
    ASSERT_EQ(stat(path.c_str(), &f), 0);
    EXPECT_GE(static_cast<size_t>(f.st_blocks) * 512, kStateSize);
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(regs().power, kCompatible);
    EXPECT_EQ(regs().starts, 0u);
}

TEST_F(StateFile, TheBoardOutlivesTheProcessThatDroveIt) {
    uint8_t row[3 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    int status = in_child([&] {
        if (pc98::testing::power_on(pc98::testing::Part::Board) != "" || brd_open(-1) != BRD_OK)
            return 1;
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
    pc98::testing::remove_board();
    install();
    EXPECT_EQ(pixel(1, 1)[0], 50);
    ASSERT_EQ(brd_open(-1), BRD_OK);
    EXPECT_EQ(pixel(1, 1)[2], 70);
    pc98::testing::remove_board();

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
    pc98::testing::power_on(pc98::testing::Part::Board);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pc98::veldra_live_state(), nullptr);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_EQ(brd_open(-1), BRD_ERR_NO_BOARD);

    board_file_close(holder);
    install();
    EXPECT_EQ(brd_open(-1), BRD_OK);
}

// A board driven again in the same process (the machine powered on again)
// finds its file as it is now: changed by another program, replaced by
// another file, or cut short, and beside another board driven at once.
TEST_F(StateFile, ABoardOpenedAgainFindsItsFileAsItIsNow) {
    constexpr size_t kPixel = offsetof(BoardState, frame_rgb);
    std::string message;
    bool reinit = false;
    auto open_board = [&](const fs::path& p, BoardFile& file) {
        return board_file_open(p.string(), 0, file, &message, &reinit);
    };
    BoardFile file;
    ASSERT_EQ(open_board(path, file), FileProblem::None) << message;
    file.state->frame_rgb[0] = 11;
    board_file_close(file);

    poke<uint8_t>(path, kPixel, 22); // another program, the same file
    ASSERT_EQ(open_board(path, file), FileProblem::None) << message;
    EXPECT_EQ(file.state->frame_rgb[0], 22);
    board_file_close(file);

    // Another file given the board's name.
    fs::path other = dir / "other";
    make_board_file(other);
    poke<uint8_t>(other, kPixel, 33);
    fs::rename(other, path);
    ASSERT_EQ(open_board(path, file), FileProblem::None) << message;
    EXPECT_EQ(file.state->frame_rgb[0], 33);

    // A second board driven beside it, then the first again.
    make_board_file(other);
    poke<uint8_t>(other, kPixel, 44);
    BoardFile second;
    ASSERT_EQ(open_board(other, second), FileProblem::None) << message;
    EXPECT_EQ(second.state->frame_rgb[0], 44);
    EXPECT_EQ(file.state->frame_rgb[0], 33);
    board_file_close(file);
    board_file_close(second);
    ASSERT_EQ(open_board(path, file), FileProblem::None) << message;
    EXPECT_EQ(file.state->frame_rgb[0], 33);
    board_file_close(file);

    // Cut short while nobody drives it: refused, not a bus error.
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(open_board(path, file), FileProblem::Unusable);
    EXPECT_NE(message.find("too short"), std::string::npos) << message;
}

TEST_F(StateFile, FilesThatMustNotBeUsedAreLeftAlone) {
    fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
    } cases[] = {
        {"tiny", [&] { std::ofstream(path) << "VELDRA"; }, "too short"},
        {"empty", [&] { std::ofstream{path}; }, "empty"},
        {"a user's text", [&] { std::ofstream(path) << std::string(5000, 't') << "\nthe end\n"; },
         "not a VELDRA board"},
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
        EXPECT_EQ(pc98::testing::power_on(pc98::testing::Part::Board), "");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pc98::veldra_live_state(), nullptr);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        if (fs::is_regular_file(path)) {
            EXPECT_TRUE(file_bytes(path) == before) << "unchanged";
        }
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(file_bytes(elsewhere) == target_before);
        }
        // Nor do the tools' read-only views use it, nor does a power cycle
        // lay a board over it.
        FileProblem problem;
        std::string message;
        EXPECT_EQ(BoardView::open(path.string(), &problem, &message), nullptr);
        EXPECT_EQ(problem, FileProblem::Unusable);
        EXPECT_EQ(board_file_reset(path.string(), 0, &message), FileProblem::Unusable);
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
        if (fs::is_regular_file(path)) {
            EXPECT_TRUE(file_bytes(path) == before) << "unchanged by the reset";
        }
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(file_bytes(elsewhere) == target_before);
        }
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
    pc98::testing::remove_board();

    // A power cycle takes a damaged board too.
    poke<uint16_t>(path, offsetof(BoardState, regs) + offsetof(Registers, zoom_x), 77);
    std::string message;
    EXPECT_EQ(board_file_reset(path.string(), 0, &message), FileProblem::None) << message;
    install();
    EXPECT_EQ(regs().zoom_x, 2);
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
    pc98::testing::machine().set_board_busy_read_ns(
        1000); // so that the wait lasts past the retrace
    EXPECT_EQ(brd_wait_ready(300), BRD_OK);

    pc98::testing::remove_board();
    fs::remove(path);
    EXPECT_TRUE(view->replaced());
}

// The default directory is somewhere other users could have made something
// first; it is used only when it is the user's own, of mode 0700, and no link.
TEST_F(StateFile, DefaultDirectoryMustBeTheUsersPrivateOne) {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    std::string saved_value = saved ? saved : "";
    fs::path runtime = dir / "runtime", home = dir / "home", veldra = runtime / "veldra";
    fs::create_directories(runtime);
    fs::create_directories(home);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    path = pc98::settings_default_board_path();
    ASSERT_EQ(path, veldra / "board");
    pc98::settings().board_path = path.string();
    // A board and a text of the user's, in a directory of the user's.
    make_board_file(home / "board");
    std::ofstream(home / "notes") << "notes";
    std::string board_before = file_bytes(home / "board");

    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
        bool needs_root;
    } cases[] = {
        {"a link to the user's directory", [&] { fs::create_directory_symlink(home, veldra); },
         "a symbolic link", false},
        {"open to everyone",
         [&] {
             fs::create_directory(veldra);
             chmod(veldra.c_str(), 0777);
         },
         "of mode 0777", false},
        {"open to the group",
         [&] {
             fs::create_directory(veldra);
             chmod(veldra.c_str(), 0750);
         },
         "of mode 0750", false},
        {"another user's",
         [&] {
             fs::create_directory(veldra);
             chmod(veldra.c_str(), 0700);
             ASSERT_EQ(chown(veldra.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
        {"a file", [&] { std::ofstream(veldra) << "x"; }, "not a directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) continue;
        c.make();
        testing::internal::CaptureStderr();
        EXPECT_EQ(pc98::testing::power_on(pc98::testing::Part::Board), "");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pc98::veldra_live_state(), nullptr) << "the machine runs without a board";
        EXPECT_NE(err.find(veldra.string() + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        std::string message;
        EXPECT_EQ(board_file_reset(path.string(), 0, &message), FileProblem::Unusable);
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
        FileProblem problem;
        EXPECT_EQ(BoardView::open(path.string(), &problem, &message), nullptr);
        EXPECT_EQ(problem, FileProblem::Unusable);
        EXPECT_TRUE(file_bytes(home / "board") == board_before) << "the user's board untouched";
        EXPECT_EQ(file_bytes(home / "notes"), "notes");
        std::error_code ec;
        fs::remove(veldra, ec);
        fs::remove_all(veldra, ec);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 2)
        << "nothing made beside the user's files";

    // Missing, it is made private, and the board in it works.
    install();
    struct stat st;
    ASSERT_EQ(lstat(veldra.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(brd_open(-1), BRD_OK);
    pc98::testing::remove_board();
    if (saved)
        setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// A state file that VELDRA_BOARD names lies where its user put it: the way
// to its directory may pass through links, the file itself never does.
TEST_F(StateFile, NamedFileIsNeverReachedThroughALink) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "via");
    path = dir / "via" / "board";
    pc98::settings().board_path = path.string();
    install();
    EXPECT_EQ(brd_open(-1), BRD_OK);
    pc98::testing::remove_board();
    EXPECT_TRUE(fs::is_regular_file(dir / "real" / "board"));

    // The last name a link to a board: not used, though the board is good.
    fs::create_symlink(dir / "real" / "board", dir / "link");
    path = dir / "link";
    pc98::settings().board_path = path.string();
    testing::internal::CaptureStderr();
    pc98::testing::power_on(pc98::testing::Part::Board);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pc98::veldra_live_state(), nullptr);
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
}

using test_support::mount_small_file_system;

TEST_F(StateFile, FullDiskIsAMessageAtCreationAndLeavesNothing) {
    fs::path small = dir / "small";
    fs::create_directory(small);
    constexpr int kSkip = 77;
    int status = in_child([&] {
        if (!mount_small_file_system(small, 1 << 20)) return kSkip;
        pc98::settings().board_path = (small / "board").string();
        BoardFile file;
        std::string message;
        bool reinit = false;
        if (board_file_open((small / "board").string(), 0, file, &message, &reinit) !=
            FileProblem::System)
            return 1; // a board that a pixel write could kill later
        if (message.find(small.string() + "/board") == std::string::npos) return 2;
        if (message.find(strerror(ENOSPC)) == std::string::npos) return 3;
        if (fs::directory_iterator(small) != fs::directory_iterator()) return 4; // left behind
        // The machine says so and runs without a board.
        if (pc98::testing::power_on(pc98::testing::Part::Board) != "" ||
            pc98::veldra_live_state() != nullptr)
            return 5;
        if (board_file_reset((small / "board").string(), 0, &message) != FileProblem::System)
            return 6;
        if (fs::directory_iterator(small) != fs::directory_iterator()) return 7;
        return 0;
    });
    if (status == kSkip) GTEST_SKIP() << "no small file system can be mounted here";
    EXPECT_EQ(status, 0);
}

// Many first runs at once: drivers that make the board, and tools that look
// at it meanwhile. Each finds the board missing, whole, or in use; never a
// file it refuses; and one whole board is left, with nothing beside it.
TEST_F(StateFile, FirstRunsAtOnceFindNoBoardOrAWholeOne) {
    constexpr int kRounds = 20, kDrivers = 6, kWatchers = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove(path);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kDrivers + kWatchers; ++i) {
            bool driver = i < kDrivers;
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1); // all start together
                std::string message;
                if (driver) {
                    BoardFile file;
                    bool reinit = false;
                    FileProblem p = board_file_open(path.string(), 0, file, &message, &reinit);
                    board_file_close(file);
                    _exit(p == FileProblem::None || p == FileProblem::InUse ? 0 : 1);
                }
                for (int look = 0; look < 2000; ++look) {
                    FileProblem p = FileProblem::None;
                    auto view = BoardView::open(path.string(), &p, &message);
                    if (view) _exit(view->state().regs.power == kCompatible ? 0 : 2);
                    if (p != FileProblem::Missing) _exit(3);
                }
                _exit(0);
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        FileProblem problem;
        std::string message;
        EXPECT_NE(BoardView::open(path.string(), &problem, &message), nullptr) << message;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}

} // namespace
