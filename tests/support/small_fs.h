// A small file system of the test's own, for what a full disk does: a tmpfs
// mounted in a mount namespace of the calling process alone (a user namespace
// too where the host gives no other way), so nothing outside the process sees
// it. Call it in a child process that is to see the mount.
#pragma once
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace test_support {

// A file system of `bytes` bytes mounted at `at` for this process alone.
// False when the host does not allow it.
inline bool mount_small_file_system(const std::filesystem::path& at, size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

} // namespace test_support
