// A scratch folder for the tests that run the installer hundreds of times
// (the kill test, the fault-injection test). POSIX only.
//
// It lives in /dev/shm when that is a memory file system with room to spare
// (a kill ends the process, not the machine, so the page cache is what
// counts, and flushes to disk cost nothing there), else in the temporary
// folder. It is removed when the test ends. A test that CTest kills at its
// time limit cannot remove it, so each new scratch folder first removes the
// folders left by tests whose process is gone: the name ends in the owner's
// process id.
#pragma once

#ifndef _WIN32

#include "test_util.hpp"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorva::test {

inline constexpr std::string_view scratch_prefix = "zorva-scratch-";

// Removes every scratch folder in `parent` whose owner has ended.
inline void remove_orphaned_scratch_folders(const std::filesystem::path& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        const auto dash = name.rfind('-');
        if (!name.starts_with(scratch_prefix) || dash == std::string::npos) continue;
        pid_t owner = 0;
        const auto [end, error] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), owner);
        if (error != std::errc{} || end != name.data() + name.size() || owner <= 0) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// A new scratch folder; `name` tells the test's folders apart, `room` is the
// free space /dev/shm must have for the folder to be put there.
inline temp_folder scratch_folder(const std::string& name, std::uint64_t room) {
    std::filesystem::path parent = std::filesystem::temp_directory_path();
    struct statvfs shm {};
    if (::statvfs("/dev/shm", &shm) == 0 && std::uint64_t{shm.f_bavail} * shm.f_frsize >= room &&
        ::access("/dev/shm", W_OK) == 0)
        parent = "/dev/shm";
    remove_orphaned_scratch_folders(parent);
    return temp_folder(parent / (std::string(scratch_prefix) + name + "-" + std::to_string(::getpid())));
}

}  // namespace zorva::test

#endif
